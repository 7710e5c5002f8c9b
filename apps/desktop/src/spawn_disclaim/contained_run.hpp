// A command run in front of which the app put a supervisor (run_supervisor.cpp), seen from the
// app: the run's end without blocking, the wait for it, and its end on the time-out or when the
// supervisor does not answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "spawn_disclaim/spawn.hpp"
#include "spawn_disclaim/supervisor_processes.hpp"

namespace velmora::spawn {

// The supervisor is a child subreaper of its own process group, which starts the program and
// collects every process that the program leaves orphaned. When the program ends, or when
// end_contained asks, the supervisor kills every process that is left of it (by its process tree,
// whatever group or session those processes moved to) and exits last, with the program's exit
// status, or by SIGKILL when the program ended by a signal. So once the supervisor has ended,
// nothing of the run is alive and no one else holds the output pipes. It reports the end on
// `control` first, and ends the run when that socket closes (this process went away).
struct ContainedRun {
  pid_t pid = -1;  // the supervisor's
  Fd stdout_read;
  Fd stderr_read;
  // Becomes readable when the supervisor ends; invalid where the kernel has no pidfd.
  Fd pidfd;
  // The socket to the supervisor, which reports the run's end on it before it exits itself.
  Fd control;
  // This process's own children, as last seen while the supervisor was alive (what comes on top
  // after its death is the run's), and the hold that makes them come here.
  std::vector<pid_t> own_children;
  AdoptionHold adoption;
};

// The end of the run without blocking: as the supervisor reported it (everything of the run is
// gone then, the supervisor itself exits at once and is left to reap). A supervisor that someone
// stopped is continued, and the run goes on. One that died without a report (someone killed it)
// left the run's end unknown: what is left of the run is killed and reaped here, and the end is
// Signaled, without an exit status.
Result<ChildWait> try_wait_contained(ContainedRun& run);

// Blocks until the supervisor reports the run's end or ends itself, or `timeout` passes, whichever
// comes first; reaps nothing.
void wait_for_run_end(const ContainedRun& run, std::chrono::milliseconds timeout);

// Asks the supervisor to end the run now (the time-out); a stopped one is continued.
void end_contained(const ContainedRun& run);

// Ends a run whose supervisor does not answer: kills the supervisor, reaps it when it dies within
// a moment, and then kills and reaps every process of the run that came to this process.
void kill_contained(ContainedRun& run);

}  // namespace velmora::spawn
