#include "local_exec/exec_run.hpp"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "local_app/text_rules.hpp"
#include "local_exec/device.hpp"
#include "platform/app_context.hpp"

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

// How the shell ended, as far as the run learned it.
struct ShellEnd {
  std::optional<int> exit_code;
  bool timed_out = false;
  bool ended = false;   // the supervisor reported the end or was reaped: nothing of the run is left
  bool reaped = false;  // false: the supervisor may still need reaping
};

void take_wait(const spawn::ChildWait& wait, ShellEnd& end) {
  end.ended = true;
  end.reaped = wait.reaped;
  if (wait.state == spawn::ChildState::Exited) end.exit_code = wait.exit_status;
}

// Polls the run's supervisor until the shell has ended and the supervisor has swept away what
// the shell left, or until the time runs out; the supervisor's report (or its end) wakes the wait
// at once, and the checks still run at least every 25 ms. A supervisor that does not answer after
// the time-out is killed, with what is left of the run.
ShellEnd wait_for_shell(spawn::SpawnedChild& child, MonotonicClock::time_point start,
                        std::uint64_t limit_s) {
  ShellEnd end;
  for (;;) {
    auto wait = spawn::try_wait_contained(child);
    if (!wait.ok()) return end;  // no status; nothing left for us to reap
    if (wait->state != spawn::ChildState::Running) {
      take_wait(*wait, end);
      return end;
    }
    if (whole_s(MonotonicClock::now() - start) >= limit_s) break;
    spawn::wait_for_child_end(child, kPollInterval);
  }
  end.timed_out = true;
  spawn::end_contained(child);  // the shell and everything it started are killed
  for (int i = 0; i < kKillPolls; ++i) {
    auto wait = spawn::try_wait_contained(child);
    if (!wait.ok()) return end;
    if (wait->state != spawn::ChildState::Running) {
      take_wait(*wait, end);
      // Killed by our request unless it exited in the meantime: either way its status stands.
      return end;
    }
    spawn::wait_for_child_end(child, kKillPollInterval);
  }
  spawn::kill_contained(child);  // reaped now, or in the background when it is stuck
  end.reaped = true;
  return end;
}

// A supervisor that outlived every wait is reaped in the background (it ends once its sweep
// is done), so that it leaves no zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { spawn::reap_child(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the zombie stays until the app ends; nothing else depends on it.
  }
}

// One output pipe's reader thread. Its result arrives through the future; a byte written to the
// stop pipe makes it hand over what it has read so far, so that no reader outlives its run even
// when someone outside the run holds the pipe open.
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> start(spawn::UniqueFd fd) {
    auto stop = spawn::make_pipe();
    if (!stop.ok()) return stop.error();
    auto reader = std::make_unique<Reader>(std::move(stop->write));
    std::promise<CapturedOutput> promise;
    reader->m_result = promise.get_future();
    try {
      reader->m_thread = std::thread([fd = std::move(fd), stop_read = std::move(stop->read),
                                      promise = std::move(promise)]() mutable {
        // The pipe is closed before the result is handed over, so a finished run holds no
        // descriptor.
        promise.set_value(read_output(std::move(fd), stop_read.get()));
      });
    } catch (const std::system_error& e) {
      return os_error(e.code().value());
    }
    return reader;
  }

  explicit Reader(spawn::UniqueFd stop_write) : m_stop(std::move(stop_write)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (m_thread.joinable()) {
      stop();
      m_thread.join();
    }
  }

  // What was read by `deadline`; a stream still open then is cut there and counts as truncated.
  CapturedOutput collect(MonotonicClock::time_point deadline) {
    bool late = m_result.wait_until(deadline) != std::future_status::ready;
    if (late) stop();
    CapturedOutput out;
    try {
      out = m_result.get();
    } catch (const std::future_error&) {
      out = {"", true};  // the reader ended without sending
    }
    m_thread.join();
    if (late) out.truncated = true;
    return out;
  }

 private:
  void stop() {
    char byte = 0;
    while (::write(m_stop.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

  spawn::UniqueFd m_stop;
  std::future<CapturedOutput> m_result;
  std::thread m_thread;
};

std::string trimmed_copy(std::string_view text) {
  return std::string(trim_white_space(text));
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a ill-formed UTF-8 sequence's second byte must lie, by its lead byte; 0 for a byte that
// cannot lead.
struct LeadRule {
  int length;
  unsigned char low;
  unsigned char high;
};

LeadRule lead_rule(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string write_exec_result(const ExecResult& result) {
  json::Writer w;
  w.begin_object();
  w.key("requestId").string(result.request_id);
  write_exec_outcome(w, result.outcome);
  w.key("exitCode");
  if (result.exit_code) {
    w.number_signed(*result.exit_code);
  } else {
    w.null();
  }
  w.key("stdout").string(result.stdout_text);
  w.key("stderr").string(result.stderr_text);
  w.key("truncated").boolean(result.truncated);
  w.key("timedOut").boolean(result.timed_out);
  w.key("durationMs").number(result.duration_ms);
  w.end_object();
  return w.take();
}

ExecResult exec_failure_result(std::string_view request_id, ExecOutcome outcome,
                               std::string_view message) {
  ExecResult r;
  r.request_id = std::string(request_id);
  r.outcome = outcome;
  r.stderr_text = std::string(message);
  return r;
}

std::uint64_t exec_time_limit_s(const ExecRequest& request) {
  std::uint64_t limit = request.timeout_s.value_or(kExecDefaultTimeoutS);
  if (limit == 0) return 1;
  if (limit > kMaxTimeLimitS) return kMaxTimeLimitS;
  return limit;
}

CapturedOutput read_output(spawn::UniqueFd fd, int stop_fd) {
  CapturedOutput out;
  out.bytes.reserve(kOutputKeepBytes);
  char piece[kOutputReadBytes];
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};  // a negative fd is skipped
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // asked to hand over now
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t got = static_cast<std::size_t>(n);
    std::size_t room = kOutputKeepBytes - out.bytes.size();
    if (got > room) out.truncated = true;
    out.bytes.append(piece, std::min(got, room));
  }
  return out;  // the pipe closes with `fd`
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    LeadRule rule = lead_rule(b);
    std::size_t j = i + 1;
    bool whole = rule.length > 0;
    for (int k = 1; whole && k < rule.length; ++k, ++j) {
      if (j >= bytes.size()) {
        whole = false;
        break;
      }
      auto c = static_cast<unsigned char>(bytes[j]);
      unsigned char low = k == 1 ? rule.low : 0x80;
      unsigned char high = k == 1 ? rule.high : 0xBF;
      if (c < low || c > high) whole = false;
      if (!whole) break;
    }
    if (whole) {
      text.append(bytes.substr(i, j - i));
    } else {
      text.append(kReplacement);  // one replacement for the longest valid beginning
    }
    i = j;
  }
  return text;
}

Result<std::string> resolve_exec_cwd(const std::optional<std::string>& cwd,
                                     const std::string& home) {
  if (!cwd) return home;
  std::string t = trimmed_copy(*cwd);
  if (t.empty()) return home;
  std::string path;
  if (t == "~") {
    path = home;
  } else if (t.starts_with("~/")) {
    path = home;
    if (!path.ends_with('/')) path.push_back('/');
    path.append(t, 2);
  } else {
    path = t;
  }
  if (!path.starts_with('/')) {
    return make_error("the working directory " + t + " is not an absolute path");
  }
  if (path.find('\0') != std::string::npos || !is_directory(path)) {
    return make_error("the working directory " + t + " does not exist");
  }
  return path;
}

ExecResult run_command_job(const ExecRequest& request, const std::string& home,
                           spawn::SupervisorSlot* supervisors) {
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
  auto child = supervisors ? supervisors->spawn_contained(options, time_limit)
                           : spawn::spawn_contained(options, time_limit);
  if (!child.ok()) {
    return exec_failure_result(request.request_id, ExecOutcome::Refused,
                               "could not start the shell: " + child.error().message);
  }
  const pid_t pid = child->pid;

  auto out_reader = Reader::start(std::move(child->stdout_read));
  auto err_reader = out_reader.ok() ? Reader::start(std::move(child->stderr_read))
                                    : Result<std::unique_ptr<Reader>>(out_reader.error());
  if (!err_reader.ok()) {
    // The shell is already running: it must not outlive an answer that says it did not run.
    spawn::end_contained(*child);
    spawn::reap_child(pid);
    return exec_failure_result(
        request.request_id, ExecOutcome::Refused,
        "could not start the shell: could not read its output: " + err_reader.error().message);
  }

  // The supervisor reports the end only after every process of the run is gone, so the pipes
  // have closed by then.
  ShellEnd end = wait_for_shell(*child, start, limit_s);
  if (!end.reaped && (end.ended || end.timed_out)) {
    if (supervisors) {
      supervisors->reap_later(pid);
    } else if (end.ended) {
      spawn::reap_child(pid);  // it is exiting now
    } else {
      reap_in_background(pid);
    }
  }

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

std::string exec_home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

namespace {

Result<std::string> read_grant_argument(const json::Value& args) {
  const json::Value* grant = args.is_object() ? args.find("grant") : nullptr;
  if (!grant) return invalid_args("local_exec_run", "grant", "missing required key grant");
  auto text = json::read_string(*grant);
  if (!text.ok()) return invalid_args("local_exec_run", "grant", text.error().message);
  return text;
}

}  // namespace

asio::awaitable<Result<std::string>> local_exec_run(AppContext& app, json::Value args) {
  // Both arguments are read before any lock is taken or any grant is touched. (No CO_TRY here:
  // GCC 12 cannot compile a statement expression that holds a co_return.)
  auto request_arg = read_exec_request_argument("local_exec_run", args);
  if (!request_arg.ok()) co_return std::move(request_arg).error();
  auto grant_arg = read_grant_argument(args);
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
    return run_command_job(request, home, &supervisors);
  });
  if (!result.ok()) co_return std::move(result).error();
  co_return write_exec_result(*result);
}

}  // namespace velmora
