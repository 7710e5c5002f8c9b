#include "spawn_disclaim/supervisor_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "spawn_disclaim/supervisor_path.hpp"
#include "spawn_disclaim/supervisor_processes.hpp"
#include "spawn_disclaim/supervisor_protocol.hpp"

namespace velmora::spawn {

namespace {

// What a transfer on the supervisor's socket came to.
enum class Transfer { Done, Ended, Late, Failed };

// How often a wait on a supervisor that may have been stopped looks whether it has.
constexpr std::int64_t kStopCheckMs = 50;

// Waits until `fd` is ready for `events` or `deadline` passes. With a `watched` supervisor, one
// that is stopped meanwhile is continued, so that it can answer.
Transfer wait_ready(int fd, short events, Deadline deadline, pid_t watched = -1) {
  const std::int64_t slice_ms = watched > 0 ? kStopCheckMs : 60'000;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Transfer::Late;
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), slice_ms)));
    if (n < 0 && errno != EINTR) return Transfer::Failed;
    if (n > 0) return Transfer::Done;
    if (watched > 0) continue_if_stopped(watched);
  }
}

// Writes all of `data` by `deadline`. Ended when the supervisor's end is gone (it never read the
// whole command, so it started nothing).
Transfer send_all(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Transfer t = wait_ready(fd, POLLOUT, deadline); t != Transfer::Done) return t;
      continue;
    }
    if (n <= 0) return Transfer::Ended;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Transfer::Done;
}

// Reads one word of `size` bytes by `deadline`, continuing the `watched` supervisor if stopped.
Transfer read_word(int fd, void* word, std::size_t size, Deadline deadline, pid_t watched = -1) {
  auto* out = static_cast<char*>(word);
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Transfer t = wait_ready(fd, POLLIN, deadline, watched); t != Transfer::Done) return t;
      continue;
    }
    if (n < 0) return Transfer::Failed;
    if (n == 0) return Transfer::Ended;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Transfer::Done;
}

constexpr std::string_view kOtherVersion =
    "the command runner's supervisor is of another version than this program: install both from "
    "the same build";
constexpr std::string_view kNoGreeting =
    "the command runner's supervisor did not answer at its start: it may be of another version "
    "than this program: install both from the same build";
constexpr auto kGreetingTime = std::chrono::seconds(5);

// A supervisor that ended before it had the whole command: it started nothing.
std::optional<ContainedRun> ended_before_the_command() {
  return std::nullopt;
}

}  // namespace

Result<std::string> encode_command(const SpawnOptions& options) {
  std::string strings;
  auto add = [&strings](std::string_view text) {
    strings.append(text);
    strings.push_back('\0');
  };
  add(TRY(c_string_arg(options.directory)));
  add(TRY(c_string_arg(options.program)));
  for (const auto& arg : options.arguments) add(TRY(c_string_arg(arg)));
  std::uint32_t variables = 0;
  for (const auto& var : options.environment) {
    if (auto entry = env_entry(var.name, var.value)) {
      add(*entry);
      ++variables;
    }
  }
  if (strings.size() > protocol::kMaxCommandBytes) return os_error(E2BIG);
  protocol::CommandHeader header;
  header.arguments = static_cast<std::uint32_t>(options.arguments.size() + 1);
  header.variables = variables;
  header.bytes = static_cast<std::uint32_t>(strings.size());
  std::string message(reinterpret_cast<const char*>(&header), sizeof header);
  message += strings;
  return message;
}

Result<std::unique_ptr<WaitingSupervisor>> WaitingSupervisor::start() {
  const std::string& program = supervisor_program();
  if (program.empty()) return make_error("the command runner's supervisor program is missing");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return os_error(errno);
  Fd ours = TRY(above_standard(Fd(ends[0])));
  Fd theirs = TRY(above_standard(Fd(ends[1])));
  if (theirs.get() == 3) {  // it must not be the descriptor it becomes in the child
    int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 4);
    if (moved < 0) return os_error(errno);
    theirs.reset(moved);
  }
  auto child = TRY(
      spawn_disclaimed(SpawnOptions{program, {std::to_string(::getpid())}, "/", {}, theirs.get()}));
  register_supervisor(child.pid);
  auto waiting = std::make_unique<WaitingSupervisor>();
  waiting->m_pid = child.pid;
  waiting->m_control = std::move(ours);
  waiting->m_stdout_read = std::move(child.stdout_read);
  waiting->m_stderr_read = std::move(child.stderr_read);
  waiting->m_pidfd = std::move(child.pidfd);
  return waiting;
}

WaitingSupervisor::~WaitingSupervisor() {
  if (m_pid <= 0) return;
  m_control.reset();  // the end of its socket: it stops waiting
  ::kill(m_pid, SIGKILL);
  reap_supervisor(m_pid);
}

bool WaitingSupervisor::alive() {
  if (!supervisor_ended(m_pid)) return true;
  m_pid = -1;  // reaped, or not ours to reap any more
  return false;
}

Result<std::optional<ContainedRun>> WaitingSupervisor::hand_over(std::string_view command,
                                                                 Deadline deadline) {
  const int control = m_control.get();
  if (!m_greeted) {
    // A supervisor greets as soon as it runs: one started ahead has long done so, a new one does
    // within milliseconds. One that does not greet at all is of a build before the greeting.
    std::uint32_t version = 0;
    Transfer t =
        read_word(control, &version, sizeof version,
                  std::min(deadline, std::chrono::steady_clock::now() + kGreetingTime), m_pid);
    if (t == Transfer::Ended) return ended_before_the_command();
    if (t == Transfer::Failed) return os_error(errno);
    if (t == Transfer::Late) {
      kill_and_reap(std::exchange(m_pid, -1));
      return make_error(std::string(kNoGreeting));
    }
    if (version != protocol::kProtocolVersion) return make_error(std::string(kOtherVersion));
    m_greeted = true;
  }
  ContainedRun run;
  // From here on the command may run: what it leaves when someone kills the supervisor comes here.
  run.adoption = AdoptionHold::take();
  run.own_children = main_thread_children();
  Transfer t = send_all(control, command, deadline);
  int rc = 0;
  if (t == Transfer::Ended) return ended_before_the_command();
  // The command runs before the supervisor answers, and may stop it at once: a stopped
  // supervisor is continued here as during the run, in the wait above as well.
  if (t == Transfer::Done) t = read_word(control, &rc, sizeof rc, deadline, m_pid);
  // It had the whole command and ended without a word: the command may have started and killed
  // it at once. It is never sent again; the run's end is left to learn, and what is left of it
  // to sweep, as for any supervisor that dies.
  if (t == Transfer::Ended) t = Transfer::Done;
  if (t == Transfer::Late || t == Transfer::Failed) {
    // Stuck before it could answer, or its answer cannot be read: it may have started the
    // command, and nothing of what it started outlives this.
    const int read_error = errno;
    run.pid = std::exchange(m_pid, -1);
    kill_contained(run);
    if (t == Transfer::Failed) return os_error(read_error);
    return make_error("the command runner's supervisor did not start the shell in time");
  }
  if (rc == protocol::kVersionMismatch) return make_error(std::string(kOtherVersion));
  if (rc != 0) return os_error(rc);
  run.pid = std::exchange(m_pid, -1);
  run.stdout_read = std::move(m_stdout_read);
  run.stderr_read = std::move(m_stderr_read);
  run.pidfd = std::move(m_pidfd);
  run.control = std::move(m_control);
  return std::optional<ContainedRun>(std::move(run));
}

Result<ContainedRun> start_in_new_supervisor(std::string_view command, Deadline deadline) {
  auto waiting = TRY(WaitingSupervisor::start());
  auto run = TRY(waiting->hand_over(command, deadline));
  if (!run) return make_error("the command runner's supervisor ended at its start");
  return std::move(*run);
}

}  // namespace velmora::spawn
