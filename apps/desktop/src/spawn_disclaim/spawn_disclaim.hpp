// Starting the command runner's child process, and learning without blocking whether it ended.
//
// Implements (Linux, glibc): a spawn into a new process group with standard input from
// /dev/null, standard output and standard error on two pipes whose read ends the caller owns,
// an explicit working directory and environment, and no other descriptor open in the child; a
// default signal state in the child whatever the calling thread blocks or ignores; a
// non-blocking wait; a wait that wakes as soon as the child ends (pidfd).
// Does not implement: disclaiming per-app privacy grants (Linux has none to disclaim, so the step
// always succeeds); a search of PATH for the program (it is always given as a path).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace velmora::spawn {

// Owns one descriptor and closes it when dropped. Adopts the descriptor it is given.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.m_fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

struct EnvVar {
  std::string name;
  std::string value;
};

// Everything the child gets. Its descriptors are fixed: 0 reads /dev/null, 1 and 2 write to the
// pipes returned in SpawnedChild, and no other descriptor of this process is open in it.
struct SpawnOptions {
  std::string program;                 // a path; no search takes place
  std::vector<std::string> arguments;  // without the program's own name
  std::string directory;               // the child's working directory
  std::vector<EnvVar> environment;     // the child's whole environment
};

// While at least one is held, this process is a child subreaper too: the processes of a run whose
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

struct SpawnedChild {
  pid_t pid = -1;  // also the id of the child's own process group
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  // Becomes readable when the child ends; invalid where the kernel has no pidfd.
  UniqueFd pidfd;
  // A contained run's socket to its supervisor, which reports the run's end on it before it
  // exits itself; invalid for a plain spawn.
  UniqueFd control;
  // A contained run: this process's own children, as last seen while the supervisor was alive
  // (what comes on top after its death is the run's), and the hold that makes them come here.
  std::vector<pid_t> own_children;
  AdoptionHold adoption;
};

// Starts the program. No child exists after a failure, and no descriptor is left open.
Result<SpawnedChild> spawn_disclaimed(const SpawnOptions& options);

// Starts the program contained: the returned pid is the run's supervisor, a child subreaper of
// its own process group, which starts the program (as spawn_disclaimed does) and collects every
// process that the program leaves orphaned. When the program ends, or when end_contained asks,
// the supervisor kills every process that is left of it (by its process tree, whatever group or
// session those processes moved to) and exits last, with the program's exit status, or by
// SIGKILL when the program ended by a signal. So once the supervisor has ended, nothing of the
// run is alive and no one else holds the output pipes. It reports the end on `control` first, and
// ends the run when that socket closes (this process went away). No child exists after a failure.
// A supervisor that has not answered whether it started the program by `deadline` (stuck on a
// hung file system, say) is killed with whatever it started, and the spawn fails.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
Result<SpawnedChild> spawn_contained(const SpawnOptions& options, Deadline deadline = kNoDeadline);

struct WaitingSupervisor;

// At most one supervisor started ahead of the run that will use it, so that starting a process
// (milliseconds) is not part of the run. It waits for its command and holds only /dev/null and
// the next run's output pipes; it ends when dropped or when this process ends.
class SupervisorSlot {
 public:
  SupervisorSlot();
  ~SupervisorSlot();  // ends and reaps the waiting supervisor
  SupervisorSlot(const SupervisorSlot&) = delete;
  SupervisorSlot& operator=(const SupervisorSlot&) = delete;

  // Starts a supervisor unless one is waiting. A failure is left for the run to meet.
  void prepare();
  // As spawn_contained, in the waiting supervisor when one is alive, otherwise in a new one. The
  // slot is empty afterwards.
  Result<SpawnedChild> spawn_contained(const SpawnOptions& options,
                                       Deadline deadline = kNoDeadline);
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

// Asks the supervisor of a contained run to end it now (the time-out); a stopped one is continued.
void end_contained(const SpawnedChild& child);

// Ends a contained run whose supervisor does not answer: kills the supervisor, reaps it when it
// dies within a moment, and then kills and reaps every process of the run that came to this
// process. True when the supervisor was reaped.
bool kill_contained(SpawnedChild& child);

// Reaps a child, waiting for its end.
void reap_child(pid_t pid);

enum class ChildState { Running, Exited, Signaled };

struct ChildWait {
  ChildState state = ChildState::Running;
  int exit_status = 0;  // 0..255, meaningful only when Exited
  bool reaped = true;   // false: the run ended, but its supervisor is still to be reaped
};

// One waitpid with WNOHANG. An error once the child has been reaped.
Result<ChildWait> try_wait_child(pid_t pid);

// The end of a contained run without blocking: as the supervisor reported it (everything of the
// run is gone then, the supervisor itself exits at once and is left to reap). A supervisor that
// someone stopped is continued, and the run goes on. One that died without a report (someone
// killed it) left the run's end unknown: what is left of the run is killed and reaped here, and
// the end is Signaled, without an exit status.
Result<ChildWait> try_wait_contained(SpawnedChild& child);

// Blocks until the child ends (or, for a contained run, its supervisor reports the end) or
// `timeout` passes, whichever comes first; reaps nothing.
void wait_for_child_end(const SpawnedChild& child, std::chrono::milliseconds timeout);

// The supervisor program installed for `program`: beside it (as in the build), or in the
// installation's directory of helper programs (/usr/libexec/velmora beside /usr/bin). Empty when
// neither is there. An update replaces it together with the program.
std::filesystem::path installed_supervisor(const std::filesystem::path& program);

// A NUL-terminated copy (std::string's c_str()), or "NUL byte in an argument".
Result<std::string> c_string_arg(std::string_view text);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose two ends are close-on-exec from birth, so that no process that another thread
// starts meanwhile inherits them; both ends are above 2, so that the child's standard
// descriptors can never be one of them.
Result<Pipe> make_pipe();

// "NAME=VALUE", or nothing when the text would hold a NUL byte.
std::optional<std::string> env_entry(std::string_view name, std::string_view value);

// The environment of this process at this moment, every variable.
std::vector<EnvVar> current_environment();

// /bin/zsh where it exists, else the user's login shell from the password database, else /bin/sh.
std::string login_shell();

}  // namespace velmora::spawn
