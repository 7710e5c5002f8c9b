#include "local_app_act/act_confirm.hpp"

#include <utility>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "local_app/confirm.hpp"
#include "local_app/grants.hpp"
#include "local_app/state.hpp"
#include "local_app/text_rules.hpp"
#include "local_app/window_read.hpp"
#include "local_app_act/act_rules.hpp"
#include "local_app_act/action_checks.hpp"

namespace velmora {
namespace {

constexpr std::string_view kCommand = "local_app_act_ask";
constexpr std::size_t kNameChars = 80;
constexpr std::size_t kSetValueChars = 300;
constexpr std::size_t kMenuItemChars = 60;

constexpr std::string_view kClassWordNote =
    "\n\nThis may send, delete, pay, share or submit something, and may not be undoable.";
constexpr std::string_view kTaintNotice =
    "\n\nThis came up after the Bot read a web page, a message or a file. Make sure you asked "
    "for it.";

AskResult refusal(ActOutcome outcome, std::string reason) {
  return AskResult{std::string(act_outcome_word(outcome)), std::nullopt, std::move(reason)};
}

// What the target job found: the app's display name when it runs, and the check's failure.
struct TargetJobAnswer {
  std::optional<std::string> app_name;
  std::optional<ActFailure> failure;
};

TargetJobAnswer check_act_target_job(ax::Accessibility& ax, const ActRequest& request,
                                     const std::optional<LastRead>& last_read) {
  TargetJobAnswer answer;
  if (auto running = find_running_app(ax, request.app)) answer.app_name = running->name;
  TargetCheck check = check_act_target(ax, request, last_read);
  // A passed check is dropped here, its element with it: nothing is done to the app yet.
  if (auto* failure = std::get_if<ActFailure>(&check)) answer.failure = std::move(*failure);
  return answer;
}

}  // namespace

std::string describe_element(const std::optional<TargetSpec>& target) {
  if (!target || target->title.empty()) return "a control";
  return "'" + clean_text(target->title, kNameChars) + "'";
}

std::string describe_action(const ActRequest& request) {
  const ActionSpec& action = request.action;
  switch (action.verb) {
    case Verb::Press:
      return "click " + describe_element(request.target);
    case Verb::Focus:
      return "move the cursor to " + describe_element(request.target);
    case Verb::SetValue:
      return "replace the text of " + describe_element(request.target) + " with:\n\n\"" +
             clean_text(action.text.value_or(""), kSetValueChars) + "\"";
    case Verb::Menu:
      break;
  }
  std::string line = "choose ";
  if (action.path) {
    for (std::size_t i = 0; i < action.path->size(); ++i) {
      if (i > 0) line += " \u203A ";
      line += clean_text((*action.path)[i], kMenuItemChars);
    }
  }
  return line;
}

std::string act_dialog_notes(const ActRequest& request) {
  std::string notes;
  if (action_has_class_word(request)) notes += kClassWordNote;
  if (request.tainted) notes += kTaintNotice;
  return notes;
}

ActDialogText act_dialog_text(std::string_view bot_name, std::string_view app_name,
                              std::string_view action_line, std::string_view notes) {
  const std::string bot = clean_text(bot_name, kNameChars);
  const std::string app = clean_text(app_name, kNameChars);
  ActDialogText text;
  text.title = "Let " + bot + " use " + app + "?";
  text.body = bot + " wants to ";
  text.body.append(action_line)
      .append("\n\nin ")
      .append(app)
      .append(" on this computer. Control-Option-Command-period stops it.")
      .append(notes);
  return text;
}

asio::awaitable<Result<AskResult>> ask_act(AppContext& ctx, ActRequest request) {
  LocalApp& state = ctx.local_app;
  auto guard = co_await state.op_lock.lock();

  auto finding = CO_TRY(co_await preflight_act(ctx, request));
  if (finding) co_return refusal(finding->outcome, std::move(finding->message));

  std::optional<LastRead> last_read = last_read_of(state, request.app);
  ax::Accessibility& ax = ctx.ax;
  auto answer = CO_TRY(co_await blocking(ctx.runtime.pool(), [&ax, request, last_read] {
    return check_act_target_job(ax, request, last_read);
  }));
  if (answer.failure) {
    co_return refusal(act_failure_outcome(*answer.failure), act_failure_reason(*answer.failure));
  }

  ActDialogText text = act_dialog_text(request.bot_name, answer.app_name.value_or(request.app),
                                       describe_action(request), act_dialog_notes(request));
  platform::Services& services = ctx.services;
  const bool allowed = CO_TRY(co_await blocking(ctx.runtime.pool(), [&services, text] {
    return confirm_dialog(services, text.title, text.body, std::string(kActAllowLabel),
                          std::string(kActDenyLabel));
  }));
  if (!allowed) co_return refusal(ActOutcome::Denied, "the user denied it");
  if (now_ms() >= request.expires_at_ms) {
    co_return refusal(ActOutcome::Expired, "the request expired before it could run");
  }
  std::string grant = issue_app_grant(state, act_approval_key(request));
  co_return AskResult{std::string(act_outcome_word(ActOutcome::Ok)), std::move(grant), ""};
}

asio::awaitable<Result<std::string>> local_app_act_ask(AppContext& ctx, json::Value args) {
  const json::Value* raw = args.find("request");
  if (!raw) co_return invalid_args(kCommand, "request", "missing field `request`");
  auto request = read_act_request(*raw);
  if (!request) co_return invalid_args(kCommand, "request", request.error().message);
  auto answer = CO_TRY(co_await ask_act(ctx, std::move(*request)));
  co_return write_ask_result(answer);
}

}  // namespace velmora
