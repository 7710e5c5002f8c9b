/*
 * Keeps at most one pre-started supervisor behind m_mutex. prepare starts a supervisor when none
 * is alive. spawn_contained takes the waiting supervisor out of the slot before handing it the
 * encoded command, and starts a new supervisor when there is none or the hand-over gives no run.
 * Supervisors passed to reap_later are collected on later calls, and release or the destructor
 * kills and reaps them.
 */
#include "spawn_disclaim/supervisor_slot.hpp"

#include <signal.h>

#include <string>

namespace velmora::spawn {

SupervisorSlot::SupervisorSlot() = default;
SupervisorSlot::~SupervisorSlot() {
  release();
}

// Called with m_mutex held. Without wait, it drops only the pids for which supervisor_ended
// answers true and keeps the rest for a later call. With wait, it kills and reaps every pid and
// empties the list.
void SupervisorSlot::reap_ended(bool wait) {
  std::erase_if(m_ended, [wait](pid_t pid) {
    if (!wait) return supervisor_ended(pid);
    ::kill(pid, SIGKILL);  // it has reported its run's end: nothing of the run is left
    reap_supervisor(pid);
    return true;
  });
}

void SupervisorSlot::reap_later(pid_t supervisor) {
  std::lock_guard lock(m_mutex);
  m_ended.push_back(supervisor);
}

void SupervisorSlot::prepare() {
  std::lock_guard lock(m_mutex);
  reap_ended(false);
  if (m_waiting && m_waiting->alive()) return;
  auto started = WaitingSupervisor::start();
  m_waiting = started.ok() ? std::move(*started) : nullptr;
}

void SupervisorSlot::release() {
  std::unique_ptr<WaitingSupervisor> waiting;
  {
    std::lock_guard lock(m_mutex);
    // The supervisor is moved into a local so it is destroyed at the end of the function, after
    // the lock is gone.
    waiting = std::move(m_waiting);
    reap_ended(true);
  }
}

Result<ContainedRun> SupervisorSlot::spawn_contained(const SpawnOptions& options,
                                                     Deadline deadline) {
  std::string command = TRY(encode_command(options));
  std::unique_ptr<WaitingSupervisor> waiting;
  {
    std::lock_guard lock(m_mutex);
    reap_ended(false);
    // The supervisor leaves the slot under the lock but gets its command outside it, so a
    // hand-over that lasts up to the deadline blocks no other caller of the slot.
    waiting = std::move(m_waiting);
  }
  if (waiting && waiting->alive()) {
    auto run = TRY(waiting->hand_over(command, deadline));
    if (run) return std::move(*run);
  }
  return start_in_new_supervisor(command, deadline);
}

}  // namespace velmora::spawn
