/*
 * Keeps two process-wide tallies, each under its own mutex: the set of supervisor pids not yet
 * reaped, and a count of AdoptionHold holders that turns the subreaper flag on at the first holder
 * and off at the last. The reaping helpers drop a pid from the set once it has ended.
 * sweep_adopted combines that set with a caller's earlier snapshot of its own children to tell
 * adopted orphans apart, then kills those orphans.
 */
#include "spawn_disclaim/supervisor_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "core/fd.hpp"
#include "spawn_disclaim/child_list.hpp"
#include "spawn_disclaim/spawn.hpp"

namespace velmora::spawn {

namespace {

// The supervisors of this process that are not reaped yet.
struct SupervisorRegistry {
  std::mutex mutex;
  std::set<pid_t> pids;
};

SupervisorRegistry& supervisors() {
  static SupervisorRegistry registry;
  return registry;
}

// How many runs hold this process as a subreaper.
struct AdoptionCount {
  std::mutex mutex;
  int holders = 0;
};

AdoptionCount& adoption_count() {
  static AdoptionCount count;
  return count;
}

}  // namespace

AdoptionHold AdoptionHold::take() {
  auto& count = adoption_count();
  std::lock_guard lock(count.mutex);
  // The old count is compared, so only the step from zero to one sets the flag.
  if (count.holders++ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  AdoptionHold hold;
  hold.m_held = true;
  return hold;
}

void AdoptionHold::release() {
  // The exchange makes a second call, or a call on a moved-from hold, decrement nothing.
  if (!std::exchange(m_held, false)) return;
  auto& count = adoption_count();
  std::lock_guard lock(count.mutex);
  if (--count.holders == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

void register_supervisor(pid_t pid) {
  std::lock_guard lock(supervisors().mutex);
  supervisors().pids.insert(pid);
}

void forget_supervisor(pid_t pid) {
  std::lock_guard lock(supervisors().mutex);
  supervisors().pids.erase(pid);
}

bool supervisor_ended(pid_t pid) {
  auto wait = try_wait_child(pid);
  // A failed wait also counts as ended, so the pid is forgotten.
  if (wait.ok() && wait->state == ChildState::Running) return false;
  forget_supervisor(pid);
  return true;
}

void reap_supervisor(pid_t pid) {
  reap_child(pid);
  forget_supervisor(pid);
}

void continue_if_stopped(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    // With WNOHANG and nothing stopped, waitid returns 0 and leaves si_pid zero, hence the si_pid
    // check below.
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // A stop by a signal; a tracing stop is its tracer's to end.
  if (rc == 0 && info.si_pid == pid && info.si_code == CLD_STOPPED) ::kill(pid, SIGCONT);
}

bool kill_and_reap(pid_t pid) {
  using namespace std::chrono_literals;
  ::kill(pid, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + 1s;
  while (!supervisor_ended(pid)) {
    if (std::chrono::steady_clock::now() > give_up) {
      try {
        // The detached thread blocks in reap_supervisor until the process finally dies.
        std::thread([pid] { reap_supervisor(pid); }).detach();
      } catch (const std::system_error&) {
        // Without a thread it stays a zombie until this process ends.
      }
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<pid_t> main_thread_children() {
  std::vector<pid_t> pids;
  // The main thread's task id equals the process id.
  const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return pids;
  for_each_listed_pid(fd.get(), [&pids](pid_t pid) { pids.push_back(pid); });
  return pids;
}

void sweep_adopted(const std::vector<pid_t>& own) {
  using namespace std::chrono_literals;
  std::set<pid_t> keep(own.begin(), own.end());
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    std::vector<pid_t> left;
    {
      // The registry stays locked while the list is compared, so the set cannot change mid-check.
      std::lock_guard lock(supervisors().mutex);
      for (pid_t pid : main_thread_children()) {
        if (!keep.count(pid) && !supervisors().pids.count(pid)) left.push_back(pid);
      }
    }
    // The deadline is checked only after listing, so processes that never die end the loop after
    // two seconds.
    if (left.empty() || std::chrono::steady_clock::now() > give_up) return;
    // Our children: no pid among them can be reused before we reap it.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) {
      // A child not yet dead is left alone here; the next round lists it again and signals it
      // again.
      while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace velmora::spawn
