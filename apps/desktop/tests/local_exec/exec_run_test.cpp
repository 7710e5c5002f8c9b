#include "local_exec/exec_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "local_exec/output_capture.hpp"
#include "spawn_disclaim/spawn.hpp"
#include "support/process_counts.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

ExecRequest command_request(std::string command, std::optional<std::uint64_t> timeout_s = {}) {
  ExecRequest r;
  r.request_id = "apr_run";
  r.bot_name = "Ada";
  r.command = std::move(command);
  r.timeout_s = timeout_s;
  r.expires_at_ms = ~std::uint64_t{0};
  return r;
}

// A run as the app makes it: its supervisor started ahead (while the dialog was open).
ExecResult run_job(const ExecRequest& request, const std::string& home) {
  spawn::SupervisorSlot supervisors;
  supervisors.prepare();
  return run_command_job(request, home, supervisors);
}

ExecResult run(std::string command, std::optional<std::uint64_t> timeout_s = {},
               std::optional<std::string> cwd = {}) {
  auto r = command_request(std::move(command), timeout_s);
  r.cwd = std::move(cwd);
  return run_job(r, "/tmp");
}

// True once the process is gone or only a zombie waiting for its new parent.
bool process_is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() &&
         (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

TEST(RunCommandJob, ExitStatusAndOutput) {
  auto r = run("print out; print -u2 err; exit 3");
  EXPECT_EQ(r.request_id, "apr_run");
  EXPECT_EQ(r.outcome, ExecOutcome::Ran);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunCommandJob, EndedBySignalHasNoExitCode) {
  auto r = run("kill -9 $$");
  EXPECT_EQ(r.outcome, ExecOutcome::Ran);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunCommandJob, TimeOutKillsTheGroup) {
  auto r = run("print started; sleep 5", 1);
  EXPECT_EQ(r.outcome, ExecOutcome::Ran);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.stdout_text, "started\n");
  EXPECT_GE(r.duration_ms, 1000u);
  EXPECT_LT(r.duration_ms, 4000u);  // far below the 5 s of the sleep
}

TEST(RunCommandJob, BackgroundProcessDiesWithTheShell) {
  auto r = run("sleep 30 &\nprint $!");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.truncated);  // the pipes closed with the kill, no grace was waited out
  pid_t background = std::stoi(r.stdout_text);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_is_dead(background) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_is_dead(background));
}

// Every way a command can leave a process behind: a new session (with and without a fork), a
// new process group, a double fork, nohup, and a daemon that keeps standard output open. Each
// writes its pid to a file; once the run has answered, none of them may be alive.
struct Escape {
  const char* name;
  const char* command;  // $F is the pid file
};

const Escape kEscapes[] = {
    {"setsid", "setsid sleep 300 </dev/null >/dev/null 2>&1 & print $! >>$F"},
    {"setsid -f", "setsid -f sh -c 'echo $$ >>\"$0\"; exec sleep 300' $F </dev/null >/dev/null"},
    {"setpgrp",
     "perl -e 'setpgrp(0,0); open(F,\">>\",$ARGV[0]); print F \"$$\\n\"; close F; "
     "sleep 300' $F </dev/null >/dev/null &"},
    {"double fork", "( ( sleep 300 </dev/null >/dev/null & print $! >>$F ) & )"},
    {"nohup", "nohup sleep 300 </dev/null >/dev/null 2>&1 & print $! >>$F"},
    {"daemon holding stdout", "setsid -f sh -c 'echo $$ >>\"$0\"; exec sleep 300' $F"},
};

class Leftovers : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : pids()) ::kill(pid, SIGKILL);  // never leave them on a failure
  }
  std::string pid_file() const { return (m_dir / "pids").string(); }
  // Runs the escapes, then prints "early" and waits until every escape has written its pid.
  std::string command(const Escape& e, std::string_view tail) const {
    return "F='" + pid_file() + "'\nprint early\n" + e.command +
           "\nwhile [[ $(wc -l <$F 2>/dev/null) -lt 1 ]]; do sleep 0.02; done\n" +
           std::string(tail);
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(pid_file());
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  testing::TempDir m_tmp{"velmora-leftovers"};
  const fs::path m_dir = m_tmp.path();
};

TEST_F(Leftovers, NothingOutlivesTheRun) {
  for (const Escape& e : kEscapes) {
    SCOPED_TRACE(e.name);
    fs::remove(pid_file());
    auto r = run(command(e, "exit 4"));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.stdout_text, "early\n");  // already read: never lost to a process left behind
    EXPECT_FALSE(r.truncated);
    EXPECT_LT(r.duration_ms, 2000u);  // no grace was waited out
    auto left = pids();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(process_is_dead(left[0])) << left[0];
  }
}

TEST_F(Leftovers, NothingOutlivesATimeOut) {
  for (const Escape& e : kEscapes) {
    SCOPED_TRACE(e.name);
    fs::remove(pid_file());
    auto r = run(command(e, "sleep 30"), 1);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, std::nullopt);
    EXPECT_EQ(r.stdout_text, "early\n");
    EXPECT_LT(r.duration_ms, 3500u);
    auto left = pids();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(process_is_dead(left[0])) << left[0];
  }
}

// The command turns on its own supervisor ($PPID of the shell): it kills it, or stops it, with an
// escape in the background. Nothing of the run may outlive the answer, the shell included, and
// the answer tells what is known: a stopped supervisor is continued and answers the shell's real
// status; a killed one leaves the end unknown (no exit code), and no time-out either.
TEST_F(Leftovers, NothingOutlivesASupervisorTheCommandKillsOrStops) {
  struct Attack {
    const char* signal;
    std::optional<int> exit_code;
  };
  const std::string shell_file = (m_dir / "shell").string();
  for (const Attack& a : {Attack{"KILL", std::nullopt}, Attack{"STOP", 5}}) {
    for (const Escape& e : kEscapes) {
      SCOPED_TRACE(std::string(a.signal) + " with " + e.name);
      fs::remove(pid_file());
      fs::remove(shell_file);
      auto r = run(command(e, "print $$ >'" + shell_file + "'\nkill -" + a.signal +
                                  " $PPID\nsleep 0.2\nexit 5"),
                   20);
      EXPECT_EQ(r.exit_code, a.exit_code);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.stdout_text, "early\n");
      EXPECT_LT(r.duration_ms, 10'000u);  // far below the time limit
      auto left = pids();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(process_is_dead(left[0])) << left[0];
      std::ifstream shell_in(shell_file);
      pid_t shell = 0;
      ASSERT_TRUE(shell_in >> shell);
      EXPECT_TRUE(process_is_dead(shell)) << shell;
    }
  }
}

// A command that kills its supervisor at once, maybe before the supervisor could say that it
// started the shell: the command never runs a second time, nor outlives the answer.
TEST_F(Leftovers, ACommandThatKillsItsSupervisorAtOnceRunsOnce) {
  for (int i = 0; i < 5; ++i) {
    auto r = run(
        "print ran >>" + pid_file() + "; kill -KILL $PPID; sleep 0.3; print tail >>" + pid_file(),
        20);
    EXPECT_EQ(r.exit_code, std::nullopt);
    EXPECT_FALSE(r.timed_out);
  }
  std::ifstream in(pid_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "ran\nran\nran\nran\nran\n");
}

// A supervisor that does not answer whether it started the shell (here: stopped while it waits
// for the command, as one stuck on a hung file system would be) holds the run no longer than its
// time limit, and the run is refused without a process left.
TEST(RunCommandJob, ASupervisorThatDoesNotAnswerEndsTheRunAtItsTimeLimit) {
  const int before = testing::open_descriptors();
  spawn::SupervisorSlot supervisors;
  supervisors.prepare();
  pid_t waiting = 0;
  ASSERT_TRUE(std::ifstream("/proc/self/task/" + std::to_string(::gettid()) + "/children") >>
              waiting);
  // Once it reads its socket (system call 0 on descriptor 3) it has greeted and waits.
  auto waits_for_command = [waiting] {
    std::string call;
    std::getline(std::ifstream("/proc/" + std::to_string(waiting) + "/syscall"), call);
    return call.starts_with("0 0x3 ");
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waits_for_command() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waits_for_command()) << "the supervisor never waited for its command";
  // Stuck as on a hung file system, where no signal but a kill moves it: held in a tracing stop,
  // which only its tracer ends (a plain stop would be continued, as a command may stop it).
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, waiting, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, waiting, nullptr, nullptr), 0) << std::strerror(errno);
  auto r = run_command_job(command_request("print ran", 1), "/tmp", supervisors);
  EXPECT_EQ(r.outcome, ExecOutcome::Refused);
  EXPECT_EQ(r.stderr_text,
            "could not start the shell: the command runner's supervisor did not start the shell "
            "in time");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_TRUE(process_is_dead(waiting));
  supervisors.release();
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child was left behind
  EXPECT_EQ(testing::open_descriptors(), before);
}

// A process that keeps the pipe open from outside the run: once asked, the reader hands over
// what it has read and ends, instead of waiting for an end of file that never comes.
TEST(ReadOutput, HandsOverWhatItReadWhenAsked) {
  auto out = spawn::make_pipe();
  auto stop = spawn::make_pipe();
  ASSERT_TRUE(out.ok() && stop.ok());
  ASSERT_EQ(::write(out->write.get(), "early\n", 6), 6);
  std::promise<CapturedOutput> result;
  std::thread reader(
      [&] { result.set_value(read_output(std::move(out->read), stop->read.get())); });
  auto future = result.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_EQ(::write(stop->write.get(), "x", 1), 1);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get().bytes, "early\n");
  reader.join();
}

TEST(RunCommandJob, OutputIsCappedPerStream) {
  struct Case {
    std::string command;
    std::size_t out_size;
    std::size_t err_size;
    bool truncated;
  };
  const Case cases[] = {
      {"head -c 20000 /dev/zero | tr '\\0' a", 16384, 0, true},
      {"head -c 16384 /dev/zero | tr '\\0' a", 16384, 0, false},
      {"head -c 16385 /dev/zero | tr '\\0' a >&2", 0, 16384, true},
      // Far more than a pipe holds: the reader drains it, so the command ends by itself.
      {"head -c 50000000 /dev/zero; print -u2 done", 16384, 5, true},
  };
  for (const auto& c : cases) {
    auto r = run(c.command, 30);
    EXPECT_EQ(r.exit_code, 0) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
    EXPECT_EQ(r.stdout_text.size(), c.out_size) << c.command;
    EXPECT_EQ(r.stderr_text.size(), c.err_size) << c.command;
    EXPECT_EQ(r.truncated, c.truncated) << c.command;
  }
  EXPECT_EQ(run("head -c 20000 /dev/zero | tr '\\0' a").stdout_text, std::string(16384, 'a'));
}

TEST(RunCommandJob, InvalidUtf8BecomesReplacementCharacter) {
  auto r = run("printf 'a\\377b\\342\\202'");
  EXPECT_EQ(r.stdout_text, "a\uFFFDb\uFFFD");
}

TEST(RunCommandJob, StandardInputIsAtEndOfFile) {
  auto r = run("cat; print done", 10);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "done\n");
}

TEST(RunCommandJob, NoDescriptorOfTheAppLeaksIntoTheCommand) {
  // A file and a pipe of the app, open without close-on-exec.
  const testing::TempDir dir("velmora-leak");
  const fs::path marker = dir.path() / "marker";
  int file = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
  int fds[2];
  ASSERT_GE(file, 0);
  ASSERT_EQ(::pipe(fds), 0);
  struct stat pipe_stat {};
  ASSERT_EQ(::fstat(fds[0], &pipe_stat), 0);
  auto r = run("for f in /proc/$$/fd/*; do print -r -- ${f:t} $(readlink $f); done");
  EXPECT_EQ(r.stdout_text.find(marker.string()), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("pipe:[" + std::to_string(pipe_stat.st_ino) + "]"),
            std::string::npos)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("0 /dev/null"), std::string::npos) << r.stdout_text;
  ::close(file);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RunCommandJob, TheWholeEnvironmentReachesTheCommand) {
  ::setenv("VELMORA_EXEC_TEST", "value with spaces", 1);
  auto r = run("print -r -- $VELMORA_EXEC_TEST");
  ::unsetenv("VELMORA_EXEC_TEST");
  EXPECT_EQ(r.stdout_text, "value with spaces\n");
}

TEST(RunCommandJob, WorkingDirectory) {
  const testing::TempDir home_dir("velmora-home");
  const fs::path& home = home_dir.path();
  fs::create_directories(home / "src");
  std::ofstream(home / "file").put('x');
  struct Case {
    std::optional<std::string> cwd;
    std::string expected;  // the directory printed, or the refusal
  };
  const Case cases[] = {
      {std::nullopt, home.string()},
      {"", home.string()},
      {"  \t", home.string()},
      {"~", home.string()},
      {"~/src", (home / "src").string()},
      {" /tmp ", "/tmp"},
      {"src", "the working directory src is not an absolute path"},
      {"~src", "the working directory ~src is not an absolute path"},
      {"/nonexistent", "the working directory /nonexistent does not exist"},
      {" /nonexistent ", "the working directory /nonexistent does not exist"},
      {"~/missing", "the working directory ~/missing does not exist"},
      {(home / "file").string(),
       "the working directory " + (home / "file").string() + " does not exist"},
  };
  for (const auto& c : cases) {
    auto r = command_request("pwd -P");
    r.cwd = c.cwd;
    auto result = run_job(r, home.string());
    if (result.outcome == ExecOutcome::Ran) {
      EXPECT_EQ(result.stdout_text, fs::canonical(c.expected).string() + "\n");
    } else {
      EXPECT_EQ(result.outcome, ExecOutcome::Refused);
      EXPECT_EQ(result.stderr_text, c.expected);
      EXPECT_EQ(result.exit_code, std::nullopt);
      EXPECT_EQ(result.duration_ms, 0u);
    }
  }
}

TEST(RunCommandJob, ThousandRunsLeaveNoZombieAndNoDescriptor) {
  // One slot for all of them, as in the app: each run takes the supervisor started for it and
  // leaves its own to be reaped later.
  spawn::SupervisorSlot supervisors;
  const ExecRequest request = command_request("true");
  auto run_true = [&] {
    supervisors.prepare();
    return run_command_job(request, "/tmp", supervisors);
  };
  run_true();  // let the first run's one-time set-up settle
  int before = testing::open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    auto r = run_true();
    ASSERT_EQ(r.exit_code, 0) << i;
  }
  EXPECT_EQ(testing::open_descriptors(), before);
  supervisors.release();
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// However the run gets its supervisor — started ahead, started by the run itself (none waiting), or
// started ahead by a thread that has ended since (which must not end it) — the answer is the same,
// and nothing is left behind.
TEST(RunCommandJob, EveryWayToGetASupervisorAnswersAlike) {
  struct Way {
    const char* name;
    std::function<ExecResult(const ExecRequest&)> run;
  };
  spawn::SupervisorSlot slot;
  const Way ways[] = {
      {"started ahead",
       [&](const ExecRequest& r) {
         slot.prepare();
         return run_command_job(r, "/tmp", slot);
       }},
      {"none waiting", [&](const ExecRequest& r) { return run_command_job(r, "/tmp", slot); }},
      {"started by a thread that has ended",
       [&](const ExecRequest& r) {
         std::thread([&] { slot.prepare(); }).join();
         return run_command_job(r, "/tmp", slot);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto r = way.run(command_request("print -r -- \"$PWD\"; print -u2 err; exit 3", 5));
    EXPECT_EQ(r.outcome, ExecOutcome::Ran);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.stdout_text, "/tmp\n");
    EXPECT_EQ(r.stderr_text, "err\n");
    EXPECT_FALSE(r.timed_out);
    auto killed = way.run(command_request("kill -9 $$"));
    EXPECT_EQ(killed.outcome, ExecOutcome::Ran);
    EXPECT_EQ(killed.exit_code, std::nullopt);
  }
  slot.release();
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ExecTimeLimit, DefaultsAndBounds) {
  EXPECT_EQ(exec_time_limit_s(command_request("x")), 60u);
  EXPECT_EQ(exec_time_limit_s(command_request("x", 0)), 1u);
  EXPECT_EQ(exec_time_limit_s(command_request("x", 1)), 1u);
  EXPECT_EQ(exec_time_limit_s(command_request("x", 600)), 600u);
  EXPECT_EQ(exec_time_limit_s(command_request("x", 1000)), 600u);
  EXPECT_EQ(exec_time_limit_s(command_request("x", ~std::uint64_t{0})), 600u);
}

}  // namespace
}  // namespace velmora
