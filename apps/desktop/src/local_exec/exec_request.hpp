// A Bot's request to run a shell command: the record, the checks every command must pass (at the
// ask and again before the run), the confirmation dialog, the approval key that binds a grant to
// the request, and the ask command.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_app/records.hpp"

namespace velmora {

struct AppContext;
class LocalExec;

struct ExecRequest {
  std::string request_id;
  std::string bot_name;
  std::string command;  // exactly as the shell gets it
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_s;
  std::uint64_t expires_at_ms = 0;
  bool tainted = true;  // a missing flag counts as tainted
};

enum class ExecOutcome : std::uint8_t { Ran, Denied, Refused, Expired };

std::string_view exec_outcome_word(ExecOutcome outcome);
// Writes the key `outcome` and its word.
void write_exec_outcome(json::Writer& writer, ExecOutcome outcome);

// Reads the `request` argument: an object with the seven known keys (others skipped); a repeated
// key, a missing required key or a value of another type fails.
Result<ExecRequest> deserialize_exec_request(const json::Value& value);

inline constexpr std::size_t kExecCommandMaxChars = 1000;
inline constexpr std::size_t kExecCommandMaxLines = 15;
inline constexpr std::size_t kExecCwdMaxChars = 300;
inline constexpr std::size_t kExecBotLabelChars = 80;
inline constexpr std::uint64_t kExecDefaultTimeoutS = 60;

inline constexpr std::string_view kMalformedCommand = "malformed command";
inline constexpr std::string_view kMalformedCwd = "malformed working directory";
inline constexpr std::string_view kRequestExpired = "the request expired before it could run";
inline constexpr std::string_view kExecPolicyNever = "this computer does not run commands for Bots";
inline constexpr std::string_view kUserDenied = "the user denied it";

struct ExecRefusal {
  ExecOutcome outcome;
  std::string message;
};

// Nothing when the request may proceed; otherwise why not. Expiry is tested before the policy.
std::optional<ExecRefusal> check_exec_request(Policy policy, const ExecRequest& request,
                                              std::uint64_t now_ms);

// The Bot's name as the dialog shows it: unsafe characters and line feeds dropped, trimmed, at
// most 80 characters, "A Bot" when nothing is left.
std::string exec_bot_label(std::string_view bot_name);

inline constexpr std::string_view kExecDialogTitle = "Run a command on this computer?";
inline constexpr std::string_view kExecOkLabel = "Run once";
inline constexpr std::string_view kExecDenyLabel = "Deny";

// The dialog's body: taint notice, who asks, the working directory, the size of the command, and
// the command itself, unchanged.
std::string exec_dialog_body(const ExecRequest& request);

// requestId, command, cwd ("" when absent) and timeoutS (60 when absent), joined by U+0001.
std::string exec_approval_key(const ExecRequest& request);

// A new one-time grant for this request in LocalExec's own grant map.
std::string issue_exec_grant(LocalExec& local_exec, const ExecRequest& request);

// The `local_exec_ask` command: checks, asks the user, and answers an AskResult with a grant when
// the user chose "Run once" in time.
asio::awaitable<Result<std::string>> local_exec_ask(AppContext& app, json::Value args);

// Reads the `request` argument of an exec command, with the bridge's invalid-argument error.
Result<ExecRequest> read_exec_request_argument(std::string_view command, const json::Value& args);

}  // namespace velmora
