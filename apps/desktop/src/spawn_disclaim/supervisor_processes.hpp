// The run supervisors among this process's children: which children they are, their reaping, and
// the sweep of what a supervisor that someone killed left of its run (this process is a child
// subreaper meanwhile, so that those processes come to it instead of to init).
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

namespace velmora::spawn {

// While at least one is held, this process is a child subreaper: the processes of a run whose
// supervisor is killed come to it instead of to init, so that they can still be found and ended.
class AdoptionHold {
 public:
  AdoptionHold() = default;
  static AdoptionHold take();
  AdoptionHold(AdoptionHold&& o) noexcept : m_held(std::exchange(o.m_held, false)) {}
  AdoptionHold& operator=(AdoptionHold&& o) noexcept {
    if (this != &o) {
      release();
      m_held = std::exchange(o.m_held, false);
    }
    return *this;
  }
  AdoptionHold(const AdoptionHold&) = delete;
  AdoptionHold& operator=(const AdoptionHold&) = delete;
  ~AdoptionHold() { release(); }

 private:
  void release();
  bool m_held = false;
};

// A supervisor just started: never taken for what a dead supervisor left, until it is reaped.
void register_supervisor(pid_t pid);
// A supervisor that is reaped, or no child of ours any more.
void forget_supervisor(pid_t pid);

// True when the supervisor has ended (it is reaped then) or is no child of ours; false while it
// runs. Never waits.
bool supervisor_ended(pid_t pid);

// Continues a supervisor that someone stopped (the command it runs may stop it); never waits and
// never reaps it.
void continue_if_stopped(pid_t pid);

// Reaps a supervisor, waiting for its end.
void reap_supervisor(pid_t pid);

// Kills a supervisor and reaps it once it has died, waiting a second at most: one stuck in the
// kernel (on a hung file system) is reaped in the background when it ends. True when reaped here.
bool kill_and_reap(pid_t pid);

// The children of this process's main thread, which is where the kernel gives the orphans that a
// subreaper adopts (its first live thread). Empty when the list cannot be read.
std::vector<pid_t> main_thread_children();

// Kills and reaps, generation by generation, every child of this process that is neither one of
// `own` nor a supervisor: what a supervisor that died left of its run. A killed process's own
// children come here in turn (this process is a subreaper meanwhile) and go in the next round.
// Gives up after two seconds on processes that do not die (stuck in the kernel).
void sweep_adopted(const std::vector<pid_t>& own);

}  // namespace velmora::spawn
