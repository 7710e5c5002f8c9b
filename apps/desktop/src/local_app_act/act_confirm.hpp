// Asking the user to allow one action in another app: the checks, the native dialog that says
// who wants to do what where, and the one-time grant on consent. Nothing is done to the app here.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_app/records.hpp"
#include "platform/app_context.hpp"

namespace velmora {

inline constexpr std::string_view kActAllowLabel = "Do it once";
inline constexpr std::string_view kActDenyLabel = "Deny";

// The parts of the action dialog, each already cleaned.
struct ActDialogText {
  std::string title;
  std::string body;
};

// "a control", or the cleaned title (80 characters) in single quotes.
std::string describe_element(const std::optional<TargetSpec>& target);
// The action line of the dialog, by verb.
std::string describe_action(const ActRequest& request);
// The class-word note and the taint notice that apply to the request, in that order.
std::string act_dialog_notes(const ActRequest& request);
// Title and body from the raw Bot name, the app's display name, the action line and the notes.
ActDialogText act_dialog_text(std::string_view bot_name, std::string_view app_name,
                              std::string_view action_line, std::string_view notes);

// The command: reads `request`, answers an AskResult as compact JSON.
asio::awaitable<Result<std::string>> local_app_act_ask(AppContext& ctx, json::Value args);
// The same over a request already read.
asio::awaitable<Result<AskResult>> ask_act(AppContext& ctx, ActRequest request);

}  // namespace velmora
