// The app-access settings commands: turning access on or off, one app's policy, and lifting the
// pause of app actions. Each changes the preferences, saves local-app.json at once and answers
// the current status. None takes op_lock: they answer while a read or an action is under way.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_context.hpp"

namespace velmora {

// Refusals (the command fails with these texts).
inline constexpr std::string_view kMsgNotBundleId = "not a bundle id";
inline constexpr std::string_view kMsgAlwaysUnavailable =
    "Always allow is not available yet: this computer asks every time.";

// The turn-on dialog.
inline constexpr std::string_view kTurnOnTitle = "Let Bots read and use apps on this computer?";
inline constexpr std::string_view kTurnOnBody =
    "Together with Run on this computer, this gives velmora full control of your computer's apps. "
    "Bots "
    "will be able to read the front window of apps you allow and to click, type and choose menu "
    "items in them, asking you each time. Password fields stay hidden and are never typed into. "
    "Ctrl+Alt+Super+. stops a Bot at once.";
inline constexpr std::string_view kTurnOnExecAlways =
    "\n\nRun on this computer is set to Always right now, so a Bot can already run commands here "
    "without asking.";
inline constexpr std::string_view kTurnOnOkLabel = "Turn on";
inline constexpr std::string_view kTurnOnDenyLabel = "Keep off";
inline constexpr std::string_view kUnblockOkLabel = "Stop blocking";
inline constexpr std::string_view kUnblockDenyLabel = "Keep blocking";

// The unblock dialog for an app that was set to Never (`app` already cleaned).
std::string unblock_dialog_title(std::string_view app);
std::string unblock_dialog_body(std::string_view app);

// Arguments: `enabled` (boolean).
asio::awaitable<Result<std::string>> local_app_set_enabled(AppContext& ctx, json::Value args);
// Arguments: `bundleId` (string), `policy` (a Policy word or {"word": null}).
asio::awaitable<Result<std::string>> local_app_set_policy(AppContext& ctx, json::Value args);
// No arguments.
asio::awaitable<Result<std::string>> local_app_resume(AppContext& ctx, json::Value args);

}  // namespace velmora
