// The app's side of a run's supervisor: starting one, and handing it the command
// (supervisor_protocol.hpp has the layout).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "spawn_disclaim/contained_run.hpp"
#include "spawn_disclaim/spawn.hpp"

namespace velmora::spawn {

using Deadline = std::chrono::steady_clock::time_point;

// A supervisor that was started and waits for its command: descriptors 0-2 are /dev/null and the
// run's two output pipes, 3 its end of the command socket; it holds no directory of ours. Ended
// and reaped when dropped unused.
class WaitingSupervisor {
 public:
  static Result<std::unique_ptr<WaitingSupervisor>> start();
  // Owned through a pointer only: a moved-from copy would end the process it names.
  WaitingSupervisor() = default;
  WaitingSupervisor(WaitingSupervisor&&) = delete;
  WaitingSupervisor& operator=(WaitingSupervisor&&) = delete;
  WaitingSupervisor(const WaitingSupervisor&) = delete;
  WaitingSupervisor& operator=(const WaitingSupervisor&) = delete;
  ~WaitingSupervisor();

  // False once it has ended (it is reaped then): someone killed it.
  bool alive();

  // Gives it the command (encode_command's) and waits for its report of the spawn, until
  // `deadline`. Nothing when it ended before it had the whole command, so that it started
  // nothing. After a failure, dropping the supervisor reaps it (it exits once it has reported).
  Result<std::optional<ContainedRun>> hand_over(std::string_view command, Deadline deadline);

 private:
  pid_t m_pid = -1;
  Fd m_control;
  Fd m_stdout_read;
  Fd m_stderr_read;
  Fd m_pidfd;
  // Its first word, the protocol's version, once read.
  bool m_greeted = false;
};

// The command as the supervisor reads it.
Result<std::string> encode_command(const SpawnOptions& options);

// Starts a new supervisor and hands it the command.
Result<ContainedRun> start_in_new_supervisor(std::string_view command, Deadline deadline);

}  // namespace velmora::spawn
