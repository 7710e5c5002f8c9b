// The command runner's spawn with an explicit options record, and the wait for its child.
//
// Implements (Linux, glibc 2.34 or later): a spawn into a new process group with standard input
// from /dev/null, standard output and standard error on two pipes whose read ends the caller owns,
// an explicit working directory and environment, and no other descriptor open in the child than
// the one the options hand on; a default signal state in the child whatever the calling thread
// blocks or ignores; a non-blocking wait; a descriptor that becomes readable when the child ends
// (pidfd).
// Does not implement: disclaiming per-app privacy grants (Linux keeps none that a child could
// inherit, so there is nothing to disclaim); a search of PATH for the program (it is always given
// as a path).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "spawn_disclaim/environment.hpp"

namespace velmora::spawn {

// Everything the child gets. Its descriptors are fixed: 0 reads /dev/null, 1 and 2 write to the
// pipes returned in SpawnedChild, 3 is `descriptor_3` when one is given, and no other descriptor
// of this process is open in it.
struct SpawnOptions {
  std::string program;                 // a path; no search takes place
  std::vector<std::string> arguments;  // without the program's own name
  std::string directory;               // the child's working directory
  std::vector<EnvVar> environment;     // the child's whole environment
  int descriptor_3 = -1;               // a descriptor above 3 of this process, or -1 for none
};

struct SpawnedChild {
  pid_t pid = -1;  // also the id of the child's own process group
  Fd stdout_read;
  Fd stderr_read;
  // Becomes readable when the child ends; invalid where the kernel has no pidfd.
  Fd pidfd;
};

// Starts the program. No child exists after a failure, and no descriptor is left open.
Result<SpawnedChild> spawn_disclaimed(const SpawnOptions& options);

enum class ChildState { Running, Exited, Signaled };

struct ChildWait {
  ChildState state = ChildState::Running;
  int exit_status = 0;  // 0..255, meaningful only when Exited
  bool reaped = true;   // false: a contained run ended, but its supervisor is still to be reaped
};

// One waitpid with WNOHANG. An error once the child has been reaped.
Result<ChildWait> try_wait_child(pid_t pid);

// Reaps a child, waiting for its end.
void reap_child(pid_t pid);

// A NUL-terminated copy (std::string's c_str()), or "NUL byte in an argument".
Result<std::string> c_string_arg(std::string_view text);

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe whose two ends are close-on-exec from birth, so that no process that another thread
// starts meanwhile inherits them; both ends are above 2, so that the child's standard
// descriptors can never be one of them.
Result<Pipe> make_pipe();

// The descriptor itself when it is above 2, else a close-on-exec copy above 2 (it lands on a
// standard one only when this process runs with a standard descriptor closed).
Result<Fd> above_standard(Fd fd);

}  // namespace velmora::spawn
