// The run's supervisor, as the app uses it: started ahead or for the run, handed the command,
// and answering for everything the command starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.hpp"
#include "spawn_disclaim/contained_run.hpp"
#include "spawn_disclaim/supervisor_protocol.hpp"
#include "spawn_disclaim/supervisor_slot.hpp"
#include "support/process_counts.hpp"

namespace velmora::spawn {
namespace {

using namespace child_test;
using velmora::testing::no_children_left;
using velmora::testing::open_descriptors;

// Far beyond what any of these runs takes: a run that waits for it has hung.
Deadline in_a_minute() {
  return std::chrono::steady_clock::now() + std::chrono::minutes(1);
}

// A run in a supervisor of its own (none was started ahead).
Result<ContainedRun> spawn_contained(const SpawnOptions& options) {
  SupervisorSlot slot;
  return slot.spawn_contained(options, in_a_minute());
}

// The children of the calling thread, as the kernel lists them.
std::vector<pid_t> children_of_this_thread() {
  std::ifstream list("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  std::vector<pid_t> pids;
  for (pid_t pid; list >> pid;) pids.push_back(pid);
  return pids;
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

TEST(SpawnContained, FailuresLeaveNoDescriptorAndNoChild) {
  int before = open_descriptors();
  for (const auto& options : {SpawnOptions{"/bin/sh", {}, "/nonexistent-velmora", {}},
                              SpawnOptions{"/nonexistent-velmora/sh", {}, "/", {}}}) {
    auto child = spawn_contained(options);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, "No such file or directory (os error 2)");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_children_left());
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
  EXPECT_TRUE(no_children_left());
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
  EXPECT_TRUE(no_children_left());
}

// A waiting supervisor that someone killed is replaced; release() and a failed run leave neither a
// child nor a descriptor.
TEST(SupervisorSlot, AKilledSupervisorIsReplacedAndNothingIsLeft) {
  const int before = open_descriptors();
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
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_children_left());
}

// A supervisor stopped before it answers (a command may stop it at once; this one was stopped
// while it waited) is continued: the run starts and ends with the command's status, in the run's
// time rather than at its limit.
TEST(SupervisorSlot, AStoppedSupervisorIsContinuedAndStartsTheRun) {
  SupervisorSlot slot;
  slot.prepare();
  const auto waiting = children_of_this_thread();
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_EQ(::kill(waiting[0], SIGSTOP), 0);
  auto child = slot.spawn_contained(sh("echo went on; exit 6"),
                                    std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_EQ(child->pid, waiting[0]);
  auto f = finish(*child);
  EXPECT_EQ(f.out, "went on\n");
  EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 6);
  EXPECT_TRUE(no_children_left());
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
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace velmora::spawn
