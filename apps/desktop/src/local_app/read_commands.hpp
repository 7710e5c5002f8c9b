// The two read commands: local_app_ask checks a read request and asks the user in a native
// dialog, issuing a one-time grant on consent; local_app_run redeems that grant, checks the
// request again and reads the app's window. Both hold LocalApp's op_lock from their first step to
// their answer, so one ask or run of app access proceeds at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_app/records.hpp"
#include "local_app/state.hpp"
#include "local_app/window_read.hpp"
#include "platform/app_context.hpp"

namespace velmora {

// Messages of the read refusals.
inline constexpr std::string_view kMsgMalformedRequest = "malformed request";
inline constexpr std::string_view kMsgRequestExpired = "the request expired before it could run";
inline constexpr std::string_view kMsgNeverRead = "this app can never be read by a Bot";
inline constexpr std::string_view kMsgAccessOff =
    "this computer does not let Bots read app windows";
inline constexpr std::string_view kMsgExecAlways =
    "Run on this computer is set to Always: confirm in Settings that Bots may use app control "
    "with it, or set it to Ask";
inline constexpr std::string_view kMsgAppNever = "this app is set to Never on this computer";
inline constexpr std::string_view kMsgNoAccess =
    "velmora does not have Accessibility access on this computer";
inline constexpr std::string_view kMsgNotRunning = "the app is not running";
inline constexpr std::string_view kMsgUserDenied = "the user denied it";
inline constexpr std::string_view kMsgNoApproval = "no matching approval on this computer";
inline constexpr std::string_view kMsgNoWindow = "the app has no open window";
inline constexpr std::string_view kMsgWrongApp = "the running app is not the one asked for";

// Request limits a read may ask for.
inline constexpr std::uint32_t kMaxReadDepth = 12;
inline constexpr std::uint32_t kMaxReadNodes = 400;

// Shown under the read dialog's body when the request is tainted.
inline constexpr std::string_view kTaintNotice =
    "\n\nThis came up after the Bot read a web page, a message or a file. Make sure you asked for "
    "it.";
inline constexpr std::string_view kReadOkLabel = "Read once";
inline constexpr std::string_view kReadDenyLabel = "Deny";
// Names shown in dialogs are cleaned to this many characters.
inline constexpr std::size_t kDialogNameChars = 80;

// Why a read request may not proceed: the outcome word and its message.
struct ReadRefusal {
  ReadOutcome outcome;
  std::string message;
};

// The first rule that refuses the request, or none when it may proceed.
std::optional<ReadRefusal> check_read_request(const LocalAppPrefs& prefs,
                                              const ReadRequest& request, std::uint64_t now_ms,
                                              bool trusted, const ExecPolicyProbe& probe);

struct DialogText {
  std::string title;
  std::string body;
};

// The read dialog for an already cleaned Bot name and app name, with the taint notice (or "").
DialogText read_dialog_text(std::string_view bot, std::string_view app, std::string_view taint);

// The refusal of a failed window read.
ReadRefusal read_failure_refusal(ReadFailure failure);

// ---- blocking jobs (each one call on the blocking pool, awaited without blocking a worker) ----

asio::awaitable<Result<bool>> check_trusted_job(AppContext& ctx);
asio::awaitable<Result<std::optional<RunningApp>>> find_running_app_job(AppContext& ctx,
                                                                        std::string bundle_id);
// True only when the user chose "Read once".
asio::awaitable<Result<bool>> read_dialog_job(AppContext& ctx, std::string bot, std::string app,
                                              std::string taint);
// The read as a plain tree: no accessibility element outlives the job.
using ReadTreeResult = std::variant<WindowTree, ReadFailure>;
asio::awaitable<Result<ReadTreeResult>> read_window_job(AppContext& ctx, std::string bundle_id,
                                                        std::uint32_t depth,
                                                        std::uint32_t max_nodes);

// ---- the commands: argument `request` (and `grant` for the run) ----

asio::awaitable<Result<std::string>> local_app_ask(AppContext& ctx, json::Value args);
asio::awaitable<Result<std::string>> local_app_run(AppContext& ctx, json::Value args);

}  // namespace velmora
