/*
 * Forks children that spin until the destructor kills and reaps them, and formats the system's
 * load averages.
 */
#include "busy_processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

busy_processes::busy_processes(int count, int limit_seconds) {
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(unsigned(limit_seconds));  // SIGALRM ends it
            volatile unsigned long x = 1;
            for (;;) x = x * 6364136223846793005ul + 1;
        }
        // A failed fork is skipped, so count() can be below the number asked for.
        if (pid > 0) pids_.push_back(pid);
    }
}

busy_processes::~busy_processes() {
    // All are killed before the first wait, so none spins on meanwhile.
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

// The next call on the same thread overwrites the text, so copy it to keep it; empty if
// unreadable.
const char * load_averages() {
    static thread_local char out[64];
    out[0] = 0;
    if (FILE * f = std::fopen("/proc/loadavg", "r")) {
        double a = 0, b = 0, c = 0;
        if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3) std::snprintf(out, sizeof out, "%.2f, %.2f, %.2f", a, b, c);
        std::fclose(f);
    }
    return out;
}
