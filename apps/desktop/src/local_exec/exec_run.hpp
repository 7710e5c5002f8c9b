// Running an approved command: the run command that redeems the grant and checks the request
// again, the job that runs the login shell with a time limit and captures its output, and the
// answer record.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_exec/exec_request.hpp"
#include "spawn_disclaim/spawn_disclaim.hpp"

namespace velmora {

struct AppContext;

struct ExecResult {
  std::string request_id;
  ExecOutcome outcome = ExecOutcome::Refused;
  std::optional<int> exit_code;
  std::string stdout_text;
  std::string stderr_text;  // the reason of a refusal
  bool truncated = false;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
};

// All eight keys, in their fixed order, compactly.
std::string write_exec_result(const ExecResult& result);

// The refusal form: no exit code, no output, the message in stderr, both flags false, 0 ms.
ExecResult exec_failure_result(std::string_view request_id, ExecOutcome outcome,
                               std::string_view message);

inline constexpr std::string_view kNoMatchingApproval = "no matching approval on this computer";

inline constexpr std::size_t kOutputKeepBytes = 16384;
inline constexpr std::size_t kOutputReadBytes = 8192;

// Seconds a run may take: the request's, 60 when absent, at least 1 and at most 600.
std::uint64_t exec_time_limit_s(const ExecRequest& request);

// What one output reader hands back.
struct CapturedOutput {
  std::string bytes;  // at most 16,384
  bool truncated = false;
};

// Reads a pipe to its end (or first error) keeping the first 16,384 bytes and discarding the
// rest, then closes it. Runs on a reader thread of its own. When `stop_fd` (if not -1) becomes
// readable it stops at once and hands over what it has read so far.
CapturedOutput read_output(spawn::UniqueFd fd, int stop_fd = -1);

// UTF-8 text with every invalid sequence (a maximal ill-formed subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The working directory of a run, or the refusal message that names the trimmed request text.
Result<std::string> resolve_exec_cwd(const std::optional<std::string>& cwd,
                                     const std::string& home);

// Runs the command in the login shell on the calling (blocking) thread and answers its result.
// With `supervisors`, the run uses the supervisor waiting there, if one is; otherwise it starts
// its own.
ExecResult run_command_job(const ExecRequest& request, const std::string& home,
                           spawn::SupervisorSlot* supervisors = nullptr);

// The user's home directory, "/" when there is none.
std::string exec_home_directory();

// The `local_exec_run` command.
asio::awaitable<Result<std::string>> local_exec_run(AppContext& app, json::Value args);

}  // namespace velmora
