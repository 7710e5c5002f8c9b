/*
 * Tests for spawning a plain ("disclaimed") child and for the helpers around it. Most tests go
 * through `run`, which spawns, drains both outputs and reaps, and then compare the text the child
 * printed about itself from /proc or the shell. Failure tests compare the descriptor count and the
 * set of children before and after, so an error path that leaks a pipe or a process shows up. The
 * login-shell tests drive the choice through injected `can_run` and `user_shell` lambdas instead
 * of the real system.
 */
#include "spawn_disclaim/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.hpp"
#include "spawn_disclaim/environment.hpp"
#include "spawn_disclaim/login_shell.hpp"
#include "support/process_counts.hpp"

namespace velmora::spawn {
namespace {

using namespace child_test;
using velmora::testing::no_children_left;
using velmora::testing::open_descriptors;

// On a failed spawn the test is marked failed and a default-built Finished comes back, so callers
// compare against it instead of dereferencing an error result.
Finished run(const SpawnOptions& options) {
  auto child = spawn_disclaimed(options);
  EXPECT_TRUE(child.ok()) << child.error().message;
  if (!child.ok()) return {};
  return finish(*child);
}

TEST(SpawnDisclaimed, StandardInputIsDevNullAtEndOfFile) {
  auto f = run(sh("readlink /proc/self/fd/0; if read line; then echo data; else echo eof; fi"));
  EXPECT_EQ(f.out, "/dev/null\neof\n");
}

// `$$` is the shell's own pid, so the listing shows the shell's descriptor table and not the one
// ls opens to read the directory.
TEST(SpawnDisclaimed, OnlyStandardDescriptorsAreOpenInTheChild) {
  // Descriptors of the app without close-on-exec: a file and both ends of a pipe.
  int file = ::open("/dev/null", O_RDONLY);
  int fds[2];
  ASSERT_GE(file, 0);
  ASSERT_EQ(::pipe(fds), 0);
  auto f = run(sh("ls /proc/$$/fd"));
  EXPECT_EQ(f.out, "0\n1\n2\n");
  // The one descriptor the options hand on is the child's 3, and nothing else comes with it.
  auto given = make_pipe();
  ASSERT_TRUE(given.ok());
  SpawnOptions with_3 = sh("ls /proc/$$/fd; readlink /proc/$$/fd/3");
  with_3.descriptor_3 = given->write.get();
  struct stat pipe_stat {};
  ASSERT_EQ(::fstat(given->write.get(), &pipe_stat), 0);
  // readlink shows a pipe as `pipe:[inode]`, and fstat on the parent's write end gives that same
  // inode, so descriptor 3 is proven to be the given pipe and not some other inherited one.
  EXPECT_EQ(run(with_3).out, "0\n1\n2\n3\npipe:[" + std::to_string(pipe_stat.st_ino) + "]\n");
  ::close(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SpawnDisclaimed, OutputAndErrorGoToTheirOwnPipes) {
  auto f = run(sh("echo out; echo err >&2; exit 4"));
  EXPECT_EQ(f.out, "out\n");
  EXPECT_EQ(f.err, "err\n");
  ASSERT_TRUE(WIFEXITED(f.status));
  EXPECT_EQ(WEXITSTATUS(f.status), 4);
}

TEST(SpawnDisclaimed, ChildLeadsItsOwnProcessGroup) {
  // The background sleep inherits the shell's stdout and stderr, so the pipes stay open until it
  // dies too.
  auto child = spawn_disclaimed(sh("sleep 0.2 & wait"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_EQ(::getpgid(child->pid), child->pid);
  EXPECT_NE(::getpgid(child->pid), ::getpgrp());
  // A kill of the group reaches the shell and its background child, which holds the pipes.
  ASSERT_EQ(::killpg(child->pid, SIGKILL), 0);
  auto f = finish(*child);  // reading returns only once every writer is gone
  EXPECT_TRUE(WIFSIGNALED(f.status));
}

TEST(SpawnDisclaimed, WorkingDirectoryAndExplicitEnvironment) {
  // The value of B is three bytes, 'x', NUL, 'y'.
  SpawnOptions options{"/usr/bin/env", {}, "/tmp", {{"A", "1"}, {"B", std::string("x\0y", 3)}}};
  auto f = run(options);
  EXPECT_EQ(f.out, "A=1\n");  // the pair with a NUL byte is left out, the spawn goes on

  options = SpawnOptions{"/bin/pwd", {}, "/tmp", {}};
  EXPECT_EQ(run(options).out, "/tmp\n");
}

TEST(SpawnDisclaimed, ChildStartsWithDefaultSignalState) {
  // Spawned from a thread that blocks every signal, in a process that ignores SIGPIPE.
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  Finished f;
  // The mask is set only inside this thread, so the test's main thread keeps its own mask.
  std::thread spawner([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    f = run(SpawnOptions{"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, "/", {}});
  });
  spawner.join();
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // glibc keeps its two internal real-time signals (32, 33) ignored; the standard ones are free.
  unsigned long long blocked = 0, ignored = 0;
  // grep prints matching lines in file order, where SigBlk comes before SigIgn, and each field is
  // separated from its hex mask by a tab.
  ASSERT_EQ(std::sscanf(f.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << f.out;
  EXPECT_EQ(blocked, 0u);
  // Bit n-1 of the mask stands for signal n, so 0x7fffffff covers bits 0–30, that is, signals
  // 1–31, and leaves out 32 and 33.
  EXPECT_EQ(ignored & 0x7fffffffull, 0u);
}

TEST(SpawnDisclaimed, FailuresLeaveNoDescriptorAndNoChild) {
  // Any pipe opened for the spawn and not closed on an error path would raise this count.
  int before = open_descriptors();
  auto nul_arg = spawn_disclaimed(SpawnOptions{"/bin/sh", {std::string("a\0b", 3)}, "/", {}});
  ASSERT_FALSE(nul_arg.ok());
  EXPECT_EQ(nul_arg.error().message, "NUL byte in an argument");

  // A NUL in the working directory is refused with the same message as one in an argument.
  auto nul_dir = spawn_disclaimed(SpawnOptions{"/bin/sh", {}, std::string("/t\0mp", 5), {}});
  ASSERT_FALSE(nul_dir.ok());
  EXPECT_EQ(nul_dir.error().message, "NUL byte in an argument");

  auto no_dir = spawn_disclaimed(SpawnOptions{"/bin/sh", {}, "/nonexistent-velmora", {}});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message, "No such file or directory (os error 2)");

  // A missing program comes back as an error result with errno 2, not as a child that then exits,
  // as the check on children below confirms.
  auto no_program = spawn_disclaimed(SpawnOptions{"/nonexistent-velmora/sh", {}, "/", {}});
  ASSERT_FALSE(no_program.ok());
  EXPECT_EQ(no_program.error().message, "No such file or directory (os error 2)");

  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_children_left());
}

TEST(TryWaitChild, ReportsRunningExitSignalAndError) {
  auto child = spawn_disclaimed(sh("sleep 5"));
  ASSERT_TRUE(child.ok());
  // sleep 5 is still running here, so the non-blocking wait reports Running.
  auto running = try_wait_child(child->pid);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->state, ChildState::Running);
  ::kill(child->pid, SIGKILL);
  // ended_unreaped waits without reaping, so the next try_wait_child is the one that collects the
  // status.
  ASSERT_TRUE(ended_unreaped(child->pid));
  auto killed = try_wait_child(child->pid);
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->state, ChildState::Signaled);
  // The second call already reaped the pid, so waiting again fails with ECHILD, which is 10.
  auto again = try_wait_child(child->pid);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "No child processes (os error 10)");

  auto seven = spawn_disclaimed(sh("exit 7"));
  ASSERT_TRUE(seven.ok());
  ASSERT_TRUE(ended_unreaped(seven->pid));
  auto exited = try_wait_child(seven->pid);
  ASSERT_TRUE(exited.ok());
  EXPECT_EQ(exited->state, ChildState::Exited);
  EXPECT_EQ(exited->exit_status, 7);
}

TEST(MakePipe, BothEndsAreCloseOnExecAndAboveStandardDescriptors) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  for (int fd : {pipe->read.get(), pipe->write.get()}) {
    // Neither end may land on 0, 1 or 2, the numbers a child's standard streams occupy.
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

TEST(SpawnHelpers, EnvEntryAndCStringArg) {
  // Only the first '=' separates name from value, so a value may hold '='.
  EXPECT_EQ(env_entry("A", "b=c"), "A=b=c");
  EXPECT_EQ(env_entry("A", ""), "A=");
  EXPECT_EQ(env_entry("A", std::string("\0", 1)), std::nullopt);
  // A NUL in either the name or the value gives nullopt, while c_string_arg reports the same
  // problem as an error result.
  EXPECT_EQ(env_entry(std::string("A\0", 2), "x"), std::nullopt);
  EXPECT_EQ(c_string_arg("abc").value(), "abc");
  EXPECT_FALSE(c_string_arg(std::string("\0", 1)).ok());
}

// The choice of the login shell, over a system whose programs and password entry the case gives.
TEST(LoginShell, ZshFirstThenTheUsersShellThenSh) {
  struct Case {
    const char* name;
    std::vector<std::string> runnable;
    std::optional<std::string> user_shell;
    std::string chosen;
  };
  const Case cases[] = {
      {"zsh is there", {"/bin/zsh", "/bin/bash"}, "/bin/bash", "/bin/zsh"},
      {"no zsh: the user's shell", {"/bin/bash"}, "/bin/bash", "/bin/bash"},
      {"no zsh, the user's shell cannot run", {"/bin/sh"}, "/usr/bin/fish", "/bin/sh"},
      {"no zsh, a relative user's shell", {"bash", "/bin/sh"}, "bash", "/bin/sh"},
      {"no zsh, an empty shell field", {"/bin/sh"}, "", "/bin/sh"},
      {"no zsh, no password entry", {"/bin/sh"}, std::nullopt, "/bin/sh"},
  };
  // The "bash" case is runnable yet refused, so a user's shell must be an absolute path;
  // unrunnable, empty and absent entries all fall back to /bin/sh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool looked_up = false;
    auto can_run = [&c](const std::string& path) {
      return std::find(c.runnable.begin(), c.runnable.end(), path) != c.runnable.end();
    };
    auto user_shell = [&] {
      looked_up = true;
      return c.user_shell;
    };
    EXPECT_EQ(choose_login_shell(can_run, user_shell), c.chosen);
    // The password database is read only when zsh is missing.
    EXPECT_EQ(looked_up, !can_run("/bin/zsh"));
  }
}

// Whatever this machine has, the choice is a program that can be run.
TEST(LoginShell, IsAnAbsolutePathThatCanBeRun) {
  // Runs the real lookup on the test machine, with no injected system.
  const std::string shell = login_shell();
  ASSERT_TRUE(shell.starts_with('/')) << shell;
  EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
}

}  // namespace
}  // namespace velmora::spawn
