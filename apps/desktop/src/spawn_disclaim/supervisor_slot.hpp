// The run's supervisor started ahead of the run that will use it, so that starting a process
// (milliseconds) is not part of the run: the app starts it while the command's dialog is open.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/result.hpp"
#include "spawn_disclaim/contained_run.hpp"
#include "spawn_disclaim/spawn.hpp"
#include "spawn_disclaim/supervisor_client.hpp"

namespace velmora::spawn {

// At most one waiting supervisor. It waits for its command and holds only /dev/null and the next
// run's output pipes; it ends when dropped or when this process ends.
class SupervisorSlot {
 public:
  SupervisorSlot();
  ~SupervisorSlot();  // ends and reaps the waiting supervisor
  SupervisorSlot(const SupervisorSlot&) = delete;
  SupervisorSlot& operator=(const SupervisorSlot&) = delete;

  // Starts a supervisor unless one is waiting. A failure is left for the run to meet.
  void prepare();
  // Starts the program contained (see ContainedRun), in the waiting supervisor when one is alive,
  // otherwise in a new one. The slot is empty afterwards. No child exists after a failure. A
  // supervisor that has not answered whether it started the program by `deadline` (stuck on a
  // hung file system, say) is killed with whatever it started, and the spawn fails.
  Result<ContainedRun> spawn_contained(const SpawnOptions& options, Deadline deadline);
  // Ends and reaps the waiting supervisor, if there is one, and those left to reap.
  void release();
  // Takes a supervisor whose run has ended, to be reaped by the next call (when it has long
  // exited) rather than now, in the run's time.
  void reap_later(pid_t supervisor);

 private:
  void reap_ended(bool wait);

  std::mutex m_mutex;
  std::unique_ptr<WaitingSupervisor> m_waiting;
  std::vector<pid_t> m_ended;
};

}  // namespace velmora::spawn
