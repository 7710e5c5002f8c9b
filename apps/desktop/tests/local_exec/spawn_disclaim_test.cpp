#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spawn_disclaim/contained_run.hpp"
#include "spawn_disclaim/environment.hpp"
#include "spawn_disclaim/login_shell.hpp"
#include "spawn_disclaim/spawn.hpp"
#include "spawn_disclaim/supervisor_protocol.hpp"
#include "spawn_disclaim/supervisor_slot.hpp"

namespace velmora::spawn {
namespace {

struct Finished {
  std::string out;
  std::string err;
  int status = 0;
};

std::string read_all(int fd) {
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

// Far beyond what any of these runs takes: a run that waits for it has hung.
Deadline in_a_minute() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(1);
}

// A run in a supervisor of its own (none was started ahead).
Result<ContainedRun> spawn_contained(const SpawnOptions& options) {
  SupervisorSlot slot;
  return slot.spawn_contained(options, in_a_minute());
}

SpawnOptions sh(std::string script) {
  return SpawnOptions{"/bin/sh", {"-c", std::move(script)}, "/", current_environment()};
}

Finished run(const SpawnOptions& options) {
  auto child = spawn_disclaimed(options);
  EXPECT_TRUE(child.ok()) << child.error().message;
  if (!child.ok()) return {};
  return finish(*child);
}

int count_open_fds() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(SpawnDisclaimed, StandardInputIsDevNullAtEndOfFile) {
  auto f = run(sh("readlink /proc/self/fd/0; if read line; then echo data; else echo eof; fi"));
  EXPECT_EQ(f.out, "/dev/null\neof\n");
}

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
  ASSERT_EQ(std::sscanf(f.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << f.out;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u);
}

TEST(SpawnDisclaimed, FailuresLeaveNoDescriptorAndNoChild) {
  int before = count_open_fds();
  auto nul_arg = spawn_disclaimed(SpawnOptions{"/bin/sh", {std::string("a\0b", 3)}, "/", {}});
  ASSERT_FALSE(nul_arg.ok());
  EXPECT_EQ(nul_arg.error().message, "NUL byte in an argument");

  auto nul_dir = spawn_disclaimed(SpawnOptions{"/bin/sh", {}, std::string("/t\0mp", 5), {}});
  ASSERT_FALSE(nul_dir.ok());
  EXPECT_EQ(nul_dir.error().message, "NUL byte in an argument");

  auto no_dir = spawn_disclaimed(SpawnOptions{"/bin/sh", {}, "/nonexistent-velmora", {}});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message, "No such file or directory (os error 2)");

  auto no_program = spawn_disclaimed(SpawnOptions{"/nonexistent-velmora/sh", {}, "/", {}});
  ASSERT_FALSE(no_program.ok());
  EXPECT_EQ(no_program.error().message, "No such file or directory (os error 2)");

  EXPECT_EQ(count_open_fds(), before);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child was left behind
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnContained, FailuresLeaveNoDescriptorAndNoChild) {
  int before = count_open_fds();
  for (const auto& options : {SpawnOptions{"/bin/sh", {}, "/nonexistent-velmora", {}},
                              SpawnOptions{"/nonexistent-velmora/sh", {}, "/", {}}}) {
    auto child = spawn_contained(options);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, "No such file or directory (os error 2)");
  }
  EXPECT_EQ(count_open_fds(), before);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The supervisor answers for the shell: its exit status, or a signal when the shell died of one.
TEST(SpawnContained, TheSupervisorEndsWithTheShellsStatus) {
  struct Case {
    const char* script;
    ChildState state;
    int status;
  };
  for (const Case& c :
       {Case{"exit 7", ChildState::Exited, 7}, Case{"kill -9 $$", ChildState::Signaled, 0}}) {
    auto child = spawn_contained(sh(c.script));
    ASSERT_TRUE(child.ok());
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    if (c.state == ChildState::Exited) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.script;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status)) << c.script;
    }
  }
}

// The children of the calling thread, as the kernel lists them.
std::vector<pid_t> children_of_this_thread() {
  std::ifstream list("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  std::vector<pid_t> pids;
  for (pid_t pid; list >> pid;) pids.push_back(pid);
  return pids;
}

// Waits until the child has ended, leaving it to be reaped.
bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

bool no_child_left() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The waiting supervisor gets everything of the run when the run comes, not when it starts: an
// empty argument, arguments that together exceed the socket's buffer (each one as large as the
// kernel takes), the environment and the directory.
TEST(SupervisorSlot, TheRunsCommandReachesTheWaitingSupervisor) {
  SupervisorSlot slot;
  slot.prepare();
  const std::string large(120'000, 'x');
  SpawnOptions options{
      "/bin/sh",
      {"-c", R"(printf '[%s] %s %s %s %s' "$1" "${#2}" "${#3}" "$VELMORA_RUN" "$PWD")", "sh", "",
       large, large + "y"},
      "/tmp",
      {{"VELMORA_RUN", "given at the run"}}};
  auto child = slot.spawn_contained(options, in_a_minute());
  ASSERT_TRUE(child.ok()) << child.error().message;
  auto f = finish(*child);
  EXPECT_EQ(f.out, "[] 120000 120001 given at the run /tmp");
  EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0);
  EXPECT_TRUE(no_child_left());
}

// The run's end is reported before the supervisor exits; closing the socket (the app going away)
// ends a run like its time-out.
TEST(SupervisorSlot, TheEndIsReportedAndTheSocketsEndEndsTheRun) {
  SupervisorSlot slot;
  slot.prepare();
  auto seven = slot.spawn_contained(sh("exit 7"), in_a_minute());
  ASSERT_TRUE(seven.ok());
  wait_for_run_end(*seven, std::chrono::seconds(10));
  auto ended = try_wait_contained(*seven);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->state, ChildState::Exited);
  EXPECT_EQ(ended->exit_status, 7);
  slot.reap_later(seven->pid);

  {
    // Its end is learned here by waitpid, so the run is over when the object goes.
    auto sleeper = spawn_contained(sh("sleep 30 & sleep 30"));
    ASSERT_TRUE(sleeper.ok());
    const auto start = std::chrono::steady_clock::now();
    sleeper->control.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(sleeper->pid, &status, 0), sleeper->pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(read_all(sleeper->stdout_read.get()), "");  // every writer is gone: no wait here
  }
  slot.release();
  EXPECT_TRUE(no_child_left());
}

// A waiting supervisor that someone killed is replaced; release() and a failed run leave neither a
// child nor a descriptor.
TEST(SupervisorSlot, AKilledSupervisorIsReplacedAndNothingIsLeft) {
  const int before = count_open_fds();
  {
    SupervisorSlot slot;
    slot.prepare();
    const auto waiting = children_of_this_thread();
    ASSERT_EQ(waiting.size(), 1u);
    ::kill(waiting[0], SIGKILL);
    ASSERT_TRUE(ended_unreaped(waiting[0]));
    {
      auto child = slot.spawn_contained(sh("echo replaced"), in_a_minute());
      ASSERT_TRUE(child.ok()) << child.error().message;
      EXPECT_NE(child->pid, waiting[0]);
      EXPECT_EQ(finish(*child).out, "replaced\n");
    }

    slot.prepare();
    auto no_dir = slot.spawn_contained(SpawnOptions{"/bin/sh", {}, "/nonexistent-velmora", {}},
                                       in_a_minute());
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().message, "No such file or directory (os error 2)");
    auto nul = slot.spawn_contained(SpawnOptions{"/bin/sh", {std::string("a\0b", 3)}, "/", {}},
                                    in_a_minute());
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().message, "NUL byte in an argument");

    slot.prepare();
    EXPECT_EQ(children_of_this_thread().size(), 1u);
    slot.release();
    EXPECT_TRUE(children_of_this_thread().empty());
    slot.prepare();  // the slot's end releases this one
  }
  EXPECT_EQ(count_open_fds(), before);
  EXPECT_TRUE(no_child_left());
}

// The zombies among the children of `parent`.
int zombie_children(pid_t parent) {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 4 >= line.size()) continue;
    char state = line[paren + 2];
    if (std::stol(line.substr(paren + 4)) == parent && state == 'Z') ++zombies;
  }
  return zombies;
}

// Orphans that end while the run goes on are reaped as they end: a loop of 300 background
// commands whose parents exit at once leaves no zombie behind under the supervisor.
TEST(SpawnContained, OrphansAreReapedWhileTheRunGoesOn) {
  auto child = spawn_contained(
      sh("for i in $(seq 300); do (/bin/true &); done; echo looped; exec sleep 30"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  char line[7] = {};
  ASSERT_EQ(::read(child->stdout_read.get(), line, 6), 6);
  EXPECT_STREQ(line, "looped");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int zombies = zombie_children(child->pid);
  while (zombies > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zombies = zombie_children(child->pid);
  }
  EXPECT_EQ(zombies, 0) << "zombies under the supervisor while the shell still runs";
  EXPECT_EQ(try_wait_contained(*child)->state, ChildState::Running);
  end_contained(*child);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

// The supervisor greets with its protocol's version and refuses a command of another version
// with an answer, rather than misreading it or waiting for more.
TEST(SupervisorProgram, RefusesACommandOfAnotherProtocolVersion) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Fd ours(ends[0]);
  Fd theirs(ends[1]);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3), 0);
  const std::string app = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(VELMORA_TEST_SUPERVISOR), const_cast<char*>(app.c_str()),
                  nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, VELMORA_TEST_SUPERVISOR, &actions, nullptr, argv, envp), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  theirs.reset();

  std::uint32_t version = 0;
  ASSERT_EQ(::read(ours.get(), &version, sizeof version), 4);
  EXPECT_EQ(version, protocol::kProtocolVersion);
  protocol::CommandHeader header;
  header.version = protocol::kProtocolVersion + 1;
  header.arguments = 1;
  header.bytes = 1 << 20;  // never sent: a supervisor that believed it would wait for ever
  ASSERT_EQ(::write(ours.get(), &header, sizeof header), static_cast<ssize_t>(sizeof header));
  int result = 0;
  ASSERT_EQ(::read(ours.get(), &result, sizeof result), static_cast<ssize_t>(sizeof result));
  EXPECT_EQ(result, protocol::kVersionMismatch);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

TEST(TryWaitChild, ReportsRunningExitSignalAndError) {
  auto child = spawn_disclaimed(sh("sleep 5"));
  ASSERT_TRUE(child.ok());
  auto running = try_wait_child(child->pid);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->state, ChildState::Running);
  ::kill(child->pid, SIGKILL);
  ASSERT_TRUE(ended_unreaped(child->pid));
  auto killed = try_wait_child(child->pid);
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->state, ChildState::Signaled);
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

TEST(WaitForRunEnd, WakesWhenTheRunEndsRatherThanAtTheTimeOut) {
  auto run = spawn_contained(sh("exit 0"));
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_TRUE(run->pidfd.valid());
  auto start = std::chrono::steady_clock::now();
  wait_for_run_end(*run, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto done = try_wait_contained(*run);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->state, ChildState::Exited);
  reap_supervisor(run->pid);
  EXPECT_TRUE(no_child_left());
}

TEST(MakePipe, BothEndsAreCloseOnExecAndAboveStandardDescriptors) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  for (int fd : {pipe->read.get(), pipe->write.get()}) {
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

TEST(SpawnHelpers, EnvEntryAndCStringArg) {
  EXPECT_EQ(env_entry("A", "b=c"), "A=b=c");
  EXPECT_EQ(env_entry("A", ""), "A=");
  EXPECT_EQ(env_entry("A", std::string("\0", 1)), std::nullopt);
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
  const std::string shell = login_shell();
  ASSERT_TRUE(shell.starts_with('/')) << shell;
  EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
}

}  // namespace
}  // namespace velmora::spawn
