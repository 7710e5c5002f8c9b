/*
 * Asks the user to approve one action a Bot wants to take in another app, and issues a grant for
 * it when approved. ask_act holds the local-app operation lock for the whole exchange. It runs the
 * preflight, checks the target on the blocking pool, builds the dialog text from the request,
 * shows the dialog and then checks expiry once more. Refusals come back as an AskResult with an
 * outcome word and a reason, while errors from the preflight, the job or the dialog pass through
 * as Result errors.
 */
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

// The command name that read_argument uses for this command's argument.
constexpr std::string_view kCommand = "local_app_act_ask";
// Character caps for names, for the text of a set-value action, and for each menu item in the
// dialog.
constexpr std::size_t kNameChars = 80;
constexpr std::size_t kSetValueChars = 300;
constexpr std::size_t kMenuItemChars = 60;

// Added when action_has_class_word finds such a word in the request.
constexpr std::string_view kClassWordNote =
    "\n\nThis may send, delete, pay, share or submit something, and may not be undoable.";
// Added when the request is marked tainted.
constexpr std::string_view kTaintNotice =
    "\n\nThis came up after the Bot read a web page, a message or a file. Make sure you asked "
    "for it.";

// A refusal never carries a grant.
AskResult refusal(ActOutcome outcome, std::string reason) {
  return AskResult{std::string(act_outcome_word(outcome)), std::nullopt, std::move(reason)};
}

// What the target job found: the app's display name when it runs, and the check's failure.
struct TargetJobAnswer {
  std::optional<std::string> app_name;
  std::optional<ActFailure> failure;
};

// A missing app does not fail here by itself; check_act_target decides. The running app only
// supplies the display name for the dialog.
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

// No target, or an empty title, gives "a control"; otherwise the title is cut to 80 chars, quoted,
// and followed by whatever left_out_note gives for the cut.
std::string describe_element(const std::optional<TargetSpec>& target) {
  if (!target || target->title.empty()) return "a control";
  const ShownText title = shown_text(target->title, kNameChars);
  return "'" + title.text + "'" + left_out_note(title.left_out);
}

std::string describe_action(const ActRequest& request) {
  const ActionSpec& action = request.action;
  switch (action.verb) {
    case Verb::Press:
      return "click " + describe_element(request.target);
    case Verb::Focus:
      return "move the cursor to " + describe_element(request.target);
    // A set-value action without text shows as empty quotes.
    case Verb::SetValue: {
      // Line feeds and tabs are typed too: they show as marks, and a cut says what it left out.
      const ShownText text = shown_text(action.text.value_or(""), kSetValueChars, true);
      return "replace the text of " + describe_element(request.target) + " with:\n\n\"" +
             text.text + "\"" + left_out_note(text.left_out);
    }
    // Menu falls through: each path item is cut to 60 chars and the items are joined with " › ".
    // Without a path the line is just "choose ".
    case Verb::Menu:
      break;
  }
  std::string line = "choose ";
  if (action.path) {
    for (std::size_t i = 0; i < action.path->size(); ++i) {
      if (i > 0) line += " \u203A ";
      const ShownText item = shown_text((*action.path)[i], kMenuItemChars);
      line += item.text + left_out_note(item.left_out);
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
  // Both names are passed through clean_text with the 80-char cap before they appear in the title
  // and the body.
  const std::string bot = clean_text(bot_name, kNameChars);
  const std::string app = clean_text(app_name, kNameChars);
  ActDialogText text;
  // The title reads "Let <bot> use <app>?".
  text.title = "Let " + bot + " use " + app + "?";
  text.body = bot + " wants to ";
  text.body.append(action_line)
      .append("\n\nin ")
      .append(app)
      .append(" on this computer. Ctrl+Alt+Super+. stops it.")
      .append(notes);
  return text;
}

// ---- blocking jobs ------------------------------------------------------------------------------
// Each job is a named local moved into blocking(), and its answer is stored before it is used:
// GCC 12 mishandles non-trivial temporaries of a co_await operand.
namespace {

asio::awaitable<Result<TargetJobAnswer>> await_target_job(AppContext& ctx, ActRequest request,
                                                          std::optional<LastRead> last_read) {
  // ax is captured by reference, so ctx must outlive the job; the coroutine waits for it. The
  // request and the last read are moved into the job, so it owns its own copies.
  ax::Accessibility& ax = ctx.ax;
  auto job = [&ax, request = std::move(request), last_read = std::move(last_read)] {
    return check_act_target_job(ax, request, last_read);
  };
  Result<TargetJobAnswer> answer = co_await blocking(ctx.runtime.pool(), std::move(job));
  co_return answer;
}

asio::awaitable<Result<bool>> ask_act_dialog(AppContext& ctx, ActDialogText text) {
  platform::MessageDialog dialog{std::move(text.title), std::move(text.body),
                                 std::string(kActAllowLabel), std::string(kActDenyLabel)};
  // The answer is true only when the user picked the allow label.
  const bool answer = co_await confirm_dialog(ctx.services, std::move(dialog));
  co_return answer;
}

}  // namespace

asio::awaitable<Result<AskResult>> ask_act(AppContext& ctx, ActRequest request) {
  LocalApp& state = ctx.local_app;
  // The guard lives until the coroutine returns, so other operations that take op_lock wait
  // through the check, the dialog and the grant.
  AsyncMutex::Guard op = co_await state.op_lock.lock();

  Result<std::optional<ActFinding>> preflight = co_await preflight_act(ctx, request);
  if (!preflight) co_return std::move(preflight).error();
  if (const auto& finding = preflight.value()) {
    co_return refusal(finding->outcome, finding->message);
  }

  // The last read of this app, if any, is what the target is checked against.
  std::optional<LastRead> last_read = last_read_of(state, request.app);
  Result<TargetJobAnswer> checked = co_await await_target_job(ctx, request, std::move(last_read));
  if (!checked) co_return std::move(checked).error();
  const TargetJobAnswer& answer = checked.value();
  if (answer.failure) {
    co_return refusal(act_failure_outcome(*answer.failure), act_failure_reason(*answer.failure));
  }

  // When the app was not found running, the dialog names it by the requested id.
  ActDialogText text = act_dialog_text(request.bot_name, answer.app_name.value_or(request.app),
                                       describe_action(request), act_dialog_notes(request));
  Result<bool> allowed = co_await ask_act_dialog(ctx, std::move(text));
  if (!allowed) co_return std::move(allowed).error();
  if (!allowed.value()) co_return refusal(ActOutcome::Denied, "the user denied it");
  // Nothing but the expiry is looked at again after the dialog.
  if (now_ms() >= request.expires_at_ms) {
    co_return refusal(ActOutcome::Expired, "the request expired before it could run");
  }
  // The grant is stored in the local-app state under the request's approval key and returned to
  // the caller.
  std::string grant = issue_app_grant(state, act_approval_key(request));
  AskResult ok{std::string(act_outcome_word(ActOutcome::Ok)), std::move(grant), ""};
  co_return ok;
}

asio::awaitable<Result<std::string>> local_app_act_ask(AppContext& ctx, json::Value args) {
  // A malformed request ends here with the error, before any lock is taken.
  Result<ActRequest> request = read_argument(args, kCommand, "request", read_act_request);
  if (!request) co_return std::move(request).error();
  Result<AskResult> answer = co_await ask_act(ctx, std::move(request).value());
  if (!answer) co_return std::move(answer).error();
  std::string text = write_ask_result(answer.value());
  co_return text;
}

}  // namespace velmora
