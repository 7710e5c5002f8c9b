// What the tests of the command runner's spawn and supervisor share: a child's outputs read to
// their end, and its wait.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "spawn_disclaim/environment.hpp"
#include "spawn_disclaim/spawn.hpp"

namespace velmora::spawn::child_test {

struct Finished {
  std::string out;
  std::string err;
  int status = 0;
};

inline std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Reads both outputs to their end, then reaps the child (a plain one, or a run's supervisor).
template <class Child>
Finished finish(Child& child) {
  Finished f;
  f.out = read_all(child.stdout_read.get());
  f.err = read_all(child.stderr_read.get());
  EXPECT_EQ(::waitpid(child.pid, &f.status, 0), child.pid);
  return f;
}

inline SpawnOptions sh(std::string script) {
  return SpawnOptions{"/bin/sh", {"-c", std::move(script)}, "/", current_environment()};
}

// Waits until the child has ended, leaving it to be reaped.
inline bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

}  // namespace velmora::spawn::child_test
