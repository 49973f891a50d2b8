#pragma once
// Processes that keep processors busy beside a benchmark, as other programs on a shared
// machine do. Each one spins until it is ended, and ends by itself after a time limit or
// when the benchmark dies, so none outlives a run.
#include <sys/types.h>

#include <vector>

class busy_processes {
public:
    busy_processes(int count, int limit_seconds);
    ~busy_processes();
    busy_processes(const busy_processes &) = delete;
    busy_processes & operator=(const busy_processes &) = delete;

    int count() const { return int(pids_.size()); }

private:
    std::vector<pid_t> pids_;
};

// The load averages over 1, 5 and 15 minutes, as uptime prints them.
const char * load_averages();
