// The process ids of a /proc/PID/task/TID/children list, as the kernel writes it (decimal ids
// separated by spaces). Plain C++ on the C library only: the run's supervisor reads it too.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::spawn {

// Reads the list from `fd` to its end and calls `on_pid` with each id in it.
template <class OnPid>
void for_each_listed_pid(int fd, OnPid on_pid) {
  char buf[1024];
  long pid = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else {
        if (pid > 0) on_pid(static_cast<pid_t>(pid));
        pid = 0;
      }
    }
  }
  if (pid > 0) on_pid(static_cast<pid_t>(pid));
}

}  // namespace velmora::spawn
