#include "local_exec/exec_run.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "local_exec/device.hpp"
#include "local_exec/exec_cwd.hpp"
#include "local_exec/output_capture.hpp"
#include "local_exec/utf8_lossy.hpp"
#include "platform/app_context.hpp"
#include "spawn_disclaim/environment.hpp"
#include "spawn_disclaim/login_shell.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxTimeLimitS = 600;
constexpr auto kPollInterval = 25ms;
constexpr int kKillPolls = 200;
constexpr auto kKillPollInterval = 10ms;
constexpr auto kCollectGrace = 2s;

std::uint64_t whole_ms(MonotonicClock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t whole_s(MonotonicClock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// How the login shell ended, as far as the run learned it.
struct LoginShellEnd {
  std::optional<int> exit_code;
  bool timed_out = false;
  bool ended = false;   // the supervisor reported the end or was reaped: nothing of the run is left
  bool reaped = false;  // false: the supervisor may still need reaping
};

void take_wait(const spawn::ChildWait& wait, LoginShellEnd& end) {
  end.ended = true;
  end.reaped = wait.reaped;
  if (wait.state == spawn::ChildState::Exited) end.exit_code = wait.exit_status;
}

// Polls the run's supervisor until the login shell has ended and the supervisor has swept away
// what the shell left, or until the time runs out; the supervisor's report (or its end) wakes the
// wait at once, and the checks still run at least every 25 ms. A supervisor that does not answer
// after the time-out is killed, with what is left of the run.
LoginShellEnd wait_for_login_shell(spawn::ContainedRun& run, MonotonicClock::time_point start,
                                   std::uint64_t limit_s) {
  LoginShellEnd end;
  for (;;) {
    auto wait = spawn::try_wait_contained(run);
    if (!wait.ok()) return end;  // no status; nothing left for us to reap
    if (wait->state != spawn::ChildState::Running) {
      take_wait(*wait, end);
      return end;
    }
    if (whole_s(MonotonicClock::now() - start) >= limit_s) break;
    spawn::wait_for_run_end(run, kPollInterval);
  }
  end.timed_out = true;
  spawn::end_contained(run);  // the login shell and everything it started are killed
  for (int i = 0; i < kKillPolls; ++i) {
    auto wait = spawn::try_wait_contained(run);
    if (!wait.ok()) return end;
    if (wait->state != spawn::ChildState::Running) {
      take_wait(*wait, end);
      // Killed by our request unless it exited in the meantime: either way its status stands.
      return end;
    }
    spawn::wait_for_run_end(run, kKillPollInterval);
  }
  spawn::kill_contained(run);  // reaped now, or in the background when it is stuck
  end.reaped = true;
  return end;
}

}  // namespace

std::uint64_t exec_time_limit_s(const ExecRequest& request) {
  std::uint64_t limit = request.timeout_s.value_or(kExecDefaultTimeoutS);
  if (limit == 0) return 1;
  if (limit > kMaxTimeLimitS) return kMaxTimeLimitS;
  return limit;
}

ExecResult run_command_job(const ExecRequest& request, const std::string& home,
                           spawn::SupervisorSlot& supervisors) {
  const auto start = MonotonicClock::now();
  const std::uint64_t limit_s = exec_time_limit_s(request);

  auto cwd = resolve_exec_cwd(request.cwd, home);
  if (!cwd.ok()) {
    return exec_failure_result(request.request_id, ExecOutcome::Refused, cwd.error().message);
  }
  spawn::SpawnOptions options{
      spawn::login_shell(), {"-lc", request.command}, *cwd, spawn::current_environment()};
  // Not even a supervisor stuck on a hung file system holds the run beyond its time limit.
  const spawn::Deadline time_limit = start + std::chrono::seconds(limit_s);
  auto run = supervisors.spawn_contained(options, time_limit);
  if (!run.ok()) {
    return exec_failure_result(request.request_id, ExecOutcome::Refused,
                               "could not start the shell: " + run.error().message);
  }
  const pid_t supervisor = run->pid;

  auto out_reader = OutputReader::start(std::move(run->stdout_read));
  auto err_reader = out_reader.ok() ? OutputReader::start(std::move(run->stderr_read))
                                    : Result<std::unique_ptr<OutputReader>>(out_reader.error());
  if (!err_reader.ok()) {
    // The login shell is already running: it must not outlive an answer that says it did not run.
    spawn::end_contained(*run);
    spawn::reap_supervisor(supervisor);
    return exec_failure_result(
        request.request_id, ExecOutcome::Refused,
        "could not start the shell: could not read its output: " + err_reader.error().message);
  }

  // The supervisor reports the end only after every process of the run is gone, so the pipes
  // have closed by then.
  LoginShellEnd end = wait_for_login_shell(*run, start, limit_s);
  if (!end.reaped && (end.ended || end.timed_out)) supervisors.reap_later(supervisor);

  const auto deadline = MonotonicClock::now() + kCollectGrace;
  CapturedOutput out = (*out_reader)->collect(deadline);
  CapturedOutput err = (*err_reader)->collect(deadline);

  ExecResult result;
  result.request_id = request.request_id;
  result.outcome = ExecOutcome::Ran;
  result.exit_code = end.exit_code;
  result.stdout_text = utf8_lossy(out.bytes);
  result.stderr_text = utf8_lossy(err.bytes);
  result.truncated = out.truncated || err.truncated;
  result.timed_out = end.timed_out;
  result.duration_ms = whole_ms(MonotonicClock::now() - start);
  return result;
}

asio::awaitable<Result<std::string>> local_exec_run(AppContext& app, json::Value args) {
  // Both arguments are read before any lock is taken or any grant is touched.
  auto request_arg = read_exec_request_argument("local_exec_run", args);
  if (!request_arg.ok()) co_return std::move(request_arg).error();
  auto grant_arg = read_argument(args, "local_exec_run", "grant", json::read_string);
  if (!grant_arg.ok()) co_return std::move(grant_arg).error();
  const ExecRequest& request = *request_arg;
  const std::string& grant = *grant_arg;
  LocalExec& local_exec = app.local_exec;
  AsyncMutex::Guard op = co_await local_exec.op_lock.lock();

  if (!local_exec.grants.redeem(grant, exec_approval_key(request), MonotonicClock::now())) {
    co_return write_exec_result(
        exec_failure_result(request.request_id, ExecOutcome::Refused, kNoMatchingApproval));
  }
  Policy policy = exec_status(local_exec).policy;
  if (auto refusal = check_exec_request(policy, request, now_ms())) {
    co_return write_exec_result(
        exec_failure_result(request.request_id, refusal->outcome, refusal->message));
  }
  std::string home = exec_home_directory();
  spawn::SupervisorSlot& supervisors = local_exec.supervisors;
  auto result = co_await blocking_then_answer(app.runtime.pool(), [&request, &home, &supervisors] {
    return run_command_job(request, home, supervisors);
  });
  if (!result.ok()) co_return std::move(result).error();
  co_return write_exec_result(*result);
}

}  // namespace velmora
