#pragma once
// Runs a check in a forked child under a deadline and, where the build allows it, a limit on
// the memory it may map, so a check that would hang or exhaust memory fails instead of
// stalling or starving the whole suite. The check returns the child's exit code (0: passed).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace ov::testing {

// AddressSanitizer maps terabytes of shadow memory, so an address-space limit cannot apply.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

struct ChildEnd {
  bool exited = false;  // false: ended by a signal (SIGALRM when the deadline passed)
  int code = -1;        // the exit code, or the signal
  bool passed() const { return exited && code == 0; }
};

// The address space this process maps now, in bytes.
inline std::uint64_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// extraBytes > 0: the child may map that much beyond what it inherits (ignored under
// AddressSanitizer). An exception out of the check ends the child with code 98.
inline ChildEnd runInChild(const std::function<int()>& check, unsigned seconds, std::uint64_t extraBytes = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    if (extraBytes && !kAddressSanitizer) {
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = mappedBytes() + extraBytes;
      ::setrlimit(RLIMIT_AS, &limit);
    }
    int code = 98;
    try {
      code = check();
    } catch (...) {
    }
    ::_exit(code);
  }
  ChildEnd end;
  if (pid < 0) return end;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return end;
}

}  // namespace ov::testing
