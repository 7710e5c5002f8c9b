#include "spawn_disclaim/contained_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

namespace velmora::spawn {

namespace {

// The supervisor's report of the run's end, when it has made it.
std::optional<ChildWait> take_report(const ContainedRun& run) {
  int status = 0;
  ssize_t n;
  do {
    n = ::recv(run.control.get(), &status, sizeof status, MSG_DONTWAIT | MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof status) ||
      ::recv(run.control.get(), &status, sizeof status, MSG_DONTWAIT) != n)
    return std::nullopt;
  if (WIFEXITED(status)) return ChildWait{ChildState::Exited, WEXITSTATUS(status), false};
  return ChildWait{ChildState::Signaled, 0, false};
}

}  // namespace

Result<ChildWait> try_wait_contained(ContainedRun& run) {
  if (auto report = take_report(run)) {
    run.adoption = AdoptionHold();  // nothing of the run is left to adopt
    return *report;
  }
  // Listed before the supervisor is seen alive: nothing of the run can be among them.
  std::vector<pid_t> listed = main_thread_children();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(run.pid, &status, WNOHANG | WUNTRACED);
  } while (got < 0 && errno == EINTR);
  if (got == 0 || (got == run.pid && WIFSTOPPED(status))) {
    if (got != 0) ::kill(run.pid, SIGCONT);  // someone stopped it: the run goes on
    run.own_children = std::move(listed);
    return ChildWait{};
  }
  if (got != run.pid) return os_error(got < 0 ? errno : ECHILD);
  forget_supervisor(run.pid);
  // A report made before it ended is there to read now.
  auto report = take_report(run);
  if (!report) {
    sweep_adopted(run.own_children);
    report = ChildWait{ChildState::Signaled, 0};
  }
  report->reaped = true;
  run.adoption = AdoptionHold();
  return *report;
}

void wait_for_run_end(const ContainedRun& run, std::chrono::milliseconds timeout) {
  // A negative descriptor is skipped; with neither, the poll only waits out the time.
  pollfd fds[2] = {{run.pidfd.get(), POLLIN, 0}, {run.control.get(), POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(timeout.count()));  // EINTR just ends the wait early
}

void end_contained(const ContainedRun& run) {
  ::kill(run.pid, SIGTERM);
  ::kill(run.pid, SIGCONT);  // a stopped supervisor could not act on it
}

void kill_contained(ContainedRun& run) {
  if (kill_and_reap(run.pid)) sweep_adopted(run.own_children);
  run.adoption = AdoptionHold();
}

}  // namespace velmora::spawn
