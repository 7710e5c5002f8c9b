// What a long-running process must not accumulate: open descriptors, threads and unreaped
// children. Counted from /proc/self and waitpid, for the tests that repeat a command many times.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

namespace velmora::testing {

inline int count_entries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Open descriptors of this process (the iterator's own descriptor is counted every time).
inline int open_descriptors() {
  return count_entries("/proc/self/fd");
}

// Threads of this process.
inline int live_threads() {
  return count_entries("/proc/self/task");
}

// True when this process has no child at all, ended or running: nothing was left unreaped.
inline bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace velmora::testing
