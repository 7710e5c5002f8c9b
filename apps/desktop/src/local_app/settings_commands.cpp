/*
 * Handles the settings commands for app access: turning it on or off, setting one app's policy,
 * and lifting the saved pause. Each one reads its arguments, may ask the user in a native dialog,
 * then applies its change to the shared preferences and saves them under the preferences lock
 * through change_and_save. Every answer is the status JSON built from a copy of the preferences,
 * the Accessibility trust check and a probe of the Run on this computer setting. A refused dialog
 * answers the current status without saving.
 */
#include "local_app/settings_commands.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "core/async.hpp"
#include "core/fs.hpp"
#include "local_app/confirm.hpp"
#include "local_app/never_list.hpp"
#include "local_app/read_commands.hpp"
#include "local_app/records.hpp"
#include "local_app/state.hpp"
#include "local_app/text_rules.hpp"
#include "platform/ax.hpp"

namespace velmora {

namespace {

// Command names handed to read_argument along with each argument key.
constexpr std::string_view kSetEnabled = "local_app_set_enabled";
constexpr std::string_view kSetPolicy = "local_app_set_policy";

std::string status_text(const LocalAppPrefs& prefs, bool trusted, const ExecPolicyProbe& probe) {
  return write_app_status(build_app_status(prefs, trusted, probe));
}

// The answer when a dialog was refused: nothing changed, so the status is read afresh.
std::string unchanged_status(AppContext& ctx, const ExecPolicyProbe& probe) {
  const LocalAppPrefs prefs = snapshot_prefs(ctx.local_app);
  return status_text(prefs, ctx.ax.is_process_trusted(), probe);
}

// Answers the user's choice from confirm_dialog, wrapped in a Result so callers handle it like the
// other awaited jobs.
asio::awaitable<Result<bool>> confirm_job(AppContext& ctx, std::string title, std::string body,
                                          std::string_view ok_label, std::string_view deny_label) {
  // A named dialog and a stored answer: GCC 12 destroys non-trivial temporaries of a co_await
  // operand twice.
  platform::MessageDialog dialog{std::move(title), std::move(body), std::string(ok_label),
                                 std::string(deny_label)};
  const bool answer = co_await confirm_dialog(ctx.services, std::move(dialog));
  co_return answer;
}

// Applies `change` to the preferences and saves them while holding the lock; answers a copy for
// the status. A failed save leaves the change in memory for the next save.
template <class Change>
Result<LocalAppPrefs> change_and_save(LocalApp& state, Change change) {
  // prefs is the lock guard. It stays held through the change, the save and the copy below, so no
  // other command sees or saves a half-applied change.
  auto prefs = state.prefs.lock();
  change(*prefs);
  auto saved = save_local_app_file(state.store_path, *prefs);
  if (!saved) return save_failure(state.store_path, saved.error());
  return *prefs;
}

}  // namespace

std::string unblock_dialog_title(std::string_view app) {
  std::string title = "Stop blocking ";
  title.append(app).append(" for Bots?");
  return title;
}

std::string unblock_dialog_body(std::string_view app) {
  std::string body = "You set ";
  body.append(app).append(
      " to Never. Changing it lets your Bots ask to read and use that app again; you still choose "
      "whether to allow each read and each action.");
  return body;
}

asio::awaitable<Result<std::string>> local_app_set_enabled(AppContext& ctx, json::Value args) {
  auto enabled_arg = read_argument(args, kSetEnabled, "enabled", json::read_bool);
  if (!enabled_arg) co_return std::move(enabled_arg).error();
  const bool enabled = *enabled_arg;
  LocalApp& state = ctx.local_app;

  // This first probe chooses the dialog text and, on refusal, goes into the unchanged status.
  const ExecPolicyProbe first = probe_exec_policy(state.exec_policy_path);
  if (enabled) {
    std::string body(kTurnOnBody);
    if (first.always) body.append(kTurnOnExecAlways);
    std::string title(kTurnOnTitle);
    auto consent_result = co_await confirm_job(ctx, std::move(title), std::move(body),
                                               kTurnOnOkLabel, kTurnOnDenyLabel);
    if (!consent_result) co_return std::move(consent_result).error();
    const bool consent = std::move(consent_result).value();
    // Turning off needs no consent, so only enabling can end here.
    if (!consent) co_return unchanged_status(ctx, first);
  }

  // Run on this computer may have changed while the dialog was open.
  const ExecPolicyProbe second = probe_exec_policy(state.exec_policy_path);
  auto copy_result = change_and_save(state, [&](LocalAppPrefs& prefs) {
    prefs.enabled = enabled;
    // The acknowledged mtime is kept only when enabling while Run on this computer is Always. It
    // is taken from the second probe so it matches the setting as it is now; disabling, or
    // enabling under any other setting, clears it.
    prefs.exec_ack_mtime_ms =
        (enabled && second.always) ? second.mtime_ms : std::optional<std::uint64_t>();
  });
  if (!copy_result) co_return std::move(copy_result).error();
  const LocalAppPrefs copy = std::move(copy_result).value();

  ax::Accessibility& ax = ctx.ax;
  // Enabling checks trust with the system prompt, so the user can grant Accessibility access;
  // disabling only checks. Either way the check runs on the blocking pool.
  auto trust_job = [&ax, enabled] {
    return enabled ? ax.is_process_trusted_with_prompt() : ax.is_process_trusted();
  };
  auto trusted_result = co_await blocking(ctx.runtime.pool(), std::move(trust_job));
  if (!trusted_result) co_return std::move(trusted_result).error();
  const bool trusted = std::move(trusted_result).value();
  co_return status_text(copy, trusted, second);
}

asio::awaitable<Result<std::string>> local_app_set_policy(AppContext& ctx, json::Value args) {
  auto id_arg = read_argument(args, kSetPolicy, "bundleId", json::read_string);
  if (!id_arg) co_return std::move(id_arg).error();
  auto policy_arg = read_argument(args, kSetPolicy, "policy", read_policy_argument);
  if (!policy_arg) co_return std::move(policy_arg).error();
  const std::string bundle_id = std::move(id_arg).value();
  const Policy policy = *policy_arg;
  LocalApp& state = ctx.local_app;

  // The checks run in this order, so a never-listed app gets the never message even when Always is
  // asked for; Always is refused only after them.
  if (!is_bundle_id(bundle_id)) co_return Error{std::string(kMsgNotBundleId)};
  if (is_never_listed(bundle_id)) co_return Error{"this app can never be read by a Bot"};
  // The app running under this id may answer to further ids, or run a listed program.
  auto running_result = co_await find_running_app_job(ctx, bundle_id);
  if (!running_result) co_return std::move(running_result).error();
  // When no app is running, only the id given was checked.
  if (const std::optional<RunningApp>& running = running_result.value();
      running && any_never_listed(running->bundle_id, running->other_ids)) {
    co_return Error{"this app can never be read by a Bot"};
  }
  if (policy == Policy::Always) co_return Error{std::string(kMsgAlwaysUnavailable)};

  // Stored keys are trimmed and lower-cased, so " Com.Example.App" and "com.example.app" name one
  // entry.
  const std::string key = to_lower(trim_white_space(bundle_id));
  const std::optional<Policy> stored = find_app_policy(snapshot_prefs(state).apps, key);
  // Consent is needed only to lift Never to Ask. Setting Never, or setting Ask on an app not
  // stored as Never, goes straight to the save.
  if (stored == Policy::Never && policy == Policy::Ask) {
    const ShownText shown = shown_text(key, kDialogNameChars);
    const std::string app = shown.text + left_out_note(shown.left_out);
    std::string title = unblock_dialog_title(app);
    std::string body = unblock_dialog_body(app);
    auto consent_result = co_await confirm_job(ctx, std::move(title), std::move(body),
                                               kUnblockOkLabel, kUnblockDenyLabel);
    if (!consent_result) co_return std::move(consent_result).error();
    const bool consent = std::move(consent_result).value();
    if (!consent) co_return unchanged_status(ctx, probe_exec_policy(state.exec_policy_path));
  }

  auto copy_result = change_and_save(state, [&](LocalAppPrefs& prefs) {
    // Only Never is stored; for Ask the app's entry is removed.
    if (policy == Policy::Never) {
      insert_never_policy(prefs.apps, key);
    } else {
      prefs.apps.erase(key);
    }
  });
  if (!copy_result) co_return std::move(copy_result).error();
  const LocalAppPrefs copy = std::move(copy_result).value();
  // Here trust is checked directly, without the prompt or the blocking pool.
  const bool trusted = ctx.ax.is_process_trusted();
  co_return status_text(copy, trusted, probe_exec_policy(state.exec_policy_path));
}

// Needs no argument and shows no dialog; the answer is the status after the save.
asio::awaitable<Result<std::string>> local_app_resume(AppContext& ctx, json::Value) {
  LocalApp& state = ctx.local_app;
  // Only the saved pause is lifted; the stop flag of a running action is not touched.
  auto copy_result = change_and_save(state, [](LocalAppPrefs& prefs) { prefs.paused = false; });
  if (!copy_result) co_return std::move(copy_result).error();
  const LocalAppPrefs copy = std::move(copy_result).value();
  const bool trusted = ctx.ax.is_process_trusted();
  co_return status_text(copy, trusted, probe_exec_policy(state.exec_policy_path));
}

}  // namespace velmora
