/*
 * Implements the two-step read of another app's front window. local_app_ask checks the request,
 * finds the running app, rejects never-listed ids, asks the user in a dialog and issues a one-time
 * grant bound to the request's approval key. local_app_run redeems that grant, checks everything
 * again and reads the window tree. Both hold LocalApp's op_lock for their whole run, so asks, runs
 * and remember_read are serialized. Accessibility calls go to the runtime's blocking pool.
 * Argument and job errors come back as errors; refusals are ordinary JSON answers.
 */
#include "local_app/read_commands.hpp"

#include <utility>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "local_app/confirm.hpp"
#include "local_app/grants.hpp"
#include "local_app/never_list.hpp"
#include "local_app/text_rules.hpp"
#include "platform/ax.hpp"

namespace velmora {

namespace {

constexpr std::string_view kAskCommand = "local_app_ask";
constexpr std::string_view kRunCommand = "local_app_run";

// Builds the ask command's JSON answer; only the Read outcome passes a grant, and every refusal
// passes nullopt.
std::string ask_answer(ReadOutcome outcome, std::optional<std::string> grant, std::string reason) {
  AskResult result;
  result.outcome = std::string(read_outcome_word(outcome));
  result.grant = std::move(grant);
  result.reason = std::move(reason);
  return write_ask_result(result);
}

std::string ask_refusal(const ReadRefusal& refusal) {
  return ask_answer(refusal.outcome, std::nullopt, refusal.message);
}

// A run refusal echoes the request id so the caller can match it to its request, and leaves the
// tree unset.
std::string run_refusal(const ReadRequest& request, const ReadRefusal& refusal) {
  ReadResult result;
  result.request_id = request.request_id;
  result.outcome = refusal.outcome;
  result.reason = refusal.message;
  return write_read_result(result);
}

// The request checks over a fresh copy of the preferences, the clock and the exec probe.
std::optional<ReadRefusal> recheck(AppContext& ctx, const ReadRequest& request, bool trusted) {
  // Each call takes its own snapshot, clock reading and probe, so run sees changes made after
  // ask's check, e.g. access turned off while the dialog was open.
  const LocalAppPrefs prefs = snapshot_prefs(ctx.local_app);
  const std::uint64_t now = now_ms();
  const ExecPolicyProbe probe = probe_exec_policy(ctx.local_app.exec_policy_path);
  return check_read_request(prefs, request, now, trusted, probe);
}

}  // namespace

std::optional<ReadRefusal> check_read_request(const LocalAppPrefs& prefs,
                                              const ReadRequest& request, std::uint64_t now,
                                              bool trusted, const ExecPolicyProbe& probe) {
  // Order of checks: malformed input, expiry, the never list, the user's switch and policies, and
  // trust last, so an untrusted process still gets the more specific refusals.
  if (!is_bundle_id(request.app) || !is_safe_text(request.app) || request.depth < 1 ||
      request.depth > kMaxReadDepth || request.max_nodes < 1 || request.max_nodes > kMaxReadNodes) {
    return ReadRefusal{ReadOutcome::Refused, std::string(kMsgMalformedRequest)};
  }
  // Expiry is inclusive: with expires_at_ms 5000, a now of 5000 already refuses.
  if (now >= request.expires_at_ms) {
    return ReadRefusal{ReadOutcome::Expired, std::string(kMsgRequestExpired)};
  }
  // Only the requested id is tested here; the running app's further ids are tested in
  // local_app_ask once the app is found.
  if (is_never_listed(request.app)) {
    return ReadRefusal{ReadOutcome::Refused, std::string(kMsgNeverRead)};
  }
  if (!prefs.enabled) return ReadRefusal{ReadOutcome::Refused, std::string(kMsgAccessOff)};
  if (!exec_combo_confirmed(prefs, probe)) {
    return ReadRefusal{ReadOutcome::Refused, std::string(kMsgExecAlways)};
  }
  if (app_policy(prefs.apps, request.app) == Policy::Never) {
    return ReadRefusal{ReadOutcome::Refused, std::string(kMsgAppNever)};
  }
  // An untrusted process gets NoAccess rather than Refused, which separates a failed trust check
  // from the policy refusals above.
  if (!trusted) return ReadRefusal{ReadOutcome::NoAccess, std::string(kMsgNoAccess)};
  return std::nullopt;
}

DialogText read_dialog_text(std::string_view bot, std::string_view app, std::string_view taint) {
  DialogText text;
  // Gives, e.g., "Let Bot read the Editor window?"; the taint text goes at the end of the body,
  // and no separator is added before it here.
  text.title.append("Let ").append(bot).append(" read the ").append(app).append(" window?");
  text.body.append(bot)
      .append(" wants to read what ")
      .append(app)
      .append(
          " is showing in its front window on this computer. It sees the text and controls "
          "there; it cannot click or type. Password fields stay hidden.")
      .append(taint);
  return text;
}

ReadRefusal read_failure_refusal(ReadFailure failure) {
  // NeverListed breaks out of the switch and takes the fall-through answer, which also covers any
  // value the switch does not list.
  switch (failure) {
    case ReadFailure::NotRunning:
      return {ReadOutcome::NotRunning, std::string(kMsgNotRunning)};
    case ReadFailure::NoWindow:
      return {ReadOutcome::Refused, std::string(kMsgNoWindow)};
    case ReadFailure::WrongApp:
      return {ReadOutcome::Refused, std::string(kMsgWrongApp)};
    case ReadFailure::NeverListed:
      break;
  }
  return {ReadOutcome::Refused, std::string(kMsgNeverRead)};
}

// ---- blocking jobs ----------------------------------------------------------------------------

// Each job is a named local moved into blocking(), and its answer is stored before co_return:
// GCC 12 destroys non-trivial temporaries of a co_await operand twice.

asio::awaitable<Result<bool>> check_trusted_job(AppContext& ctx) {
  ax::Accessibility& ax = ctx.ax;
  auto job = [&ax] { return ax.is_process_trusted(); };
  Result<bool> answer = co_await blocking(ctx.runtime.pool(), std::move(job));
  co_return answer;
}

asio::awaitable<Result<std::optional<RunningApp>>> find_running_app_job(AppContext& ctx,
                                                                        std::string bundle_id) {
  ax::Accessibility& ax = ctx.ax;
  // The id is moved into the job so that the job owns it while it runs on a pool thread.
  auto job = [&ax, id = std::move(bundle_id)] { return find_running_app(ax, id); };
  Result<std::optional<RunningApp>> answer = co_await blocking(ctx.runtime.pool(), std::move(job));
  co_return answer;
}

asio::awaitable<Result<bool>> read_dialog_job(AppContext& ctx, std::string bot, std::string app,
                                              std::string taint) {
  auto text = read_dialog_text(bot, app, taint);
  platform::MessageDialog dialog{std::move(text.title), std::move(text.body),
                                 std::string(kReadOkLabel), std::string(kReadDenyLabel)};
  // The dialog is awaited directly, not on the blocking pool, because confirm_dialog holds no
  // thread while it waits.
  const bool answer = co_await confirm_dialog(ctx.services, std::move(dialog));
  co_return answer;
}

asio::awaitable<Result<ReadTreeResult>> read_window_job(AppContext& ctx, std::string bundle_id,
                                                        std::uint32_t depth,
                                                        std::uint32_t max_nodes) {
  ax::Accessibility& ax = ctx.ax;
  auto job = [&ax, id = std::move(bundle_id), depth, max_nodes]() -> ReadTreeResult {
    ReadWindowResult result = read_window(ax, id, depth, max_nodes);
    // The snapshot is also turned into a tree on the pool thread, which keeps that conversion off
    // the caller's executor.
    if (auto* failure = std::get_if<ReadFailure>(&result)) return *failure;
    return std::get<WindowSnapshot>(std::move(result)).into_tree();
  };
  Result<ReadTreeResult> answer = co_await blocking(ctx.runtime.pool(), std::move(job));
  co_return answer;
}

// ---- the commands -----------------------------------------------------------------------------

asio::awaitable<Result<std::string>> local_app_ask(AppContext& ctx, json::Value args) {
  auto request_result = read_argument(args, kAskCommand, "request", read_read_request);
  // A missing or malformed argument ends the command with an error instead of an answer.
  if (!request_result) co_return std::move(request_result).error();
  const ReadRequest request = std::move(request_result).value();
  LocalApp& state = ctx.local_app;

  // The guard lives until co_return, so the dialog below is shown with op_lock held and a second
  // ask waits behind it.
  AsyncMutex::Guard op = co_await state.op_lock.lock();

  auto trusted_result = co_await check_trusted_job(ctx);
  if (!trusted_result) co_return std::move(trusted_result).error();
  const bool trusted = std::move(trusted_result).value();
  // Trust is fetched first because check_read_request needs it as an input.
  if (auto refusal = recheck(ctx, request, trusted)) co_return ask_refusal(*refusal);

  auto running_result = co_await find_running_app_job(ctx, request.app);
  if (!running_result) co_return std::move(running_result).error();
  const std::optional<RunningApp> running = std::move(running_result).value();
  // An app that is not running yields a NotRunning answer with no grant, and the user is never
  // asked.
  if (!running)
    co_return ask_answer(ReadOutcome::NotRunning, std::nullopt, std::string(kMsgNotRunning));
  // The app may answer to further ids than the one asked for: no dialog for a listed one.
  if (any_never_listed(running->bundle_id, running->other_ids)) {
    co_return ask_answer(ReadOutcome::Refused, std::nullopt, std::string(kMsgNeverRead));
  }

  // Bot and app names are cleaned under the kDialogNameChars limit before they enter the dialog
  // text.
  std::string bot = clean_text(request.bot_name, kDialogNameChars);
  std::string app = clean_text(running->name, kDialogNameChars);
  std::string taint = request.tainted ? std::string(kTaintNotice) : std::string();
  auto consent_result =
      co_await read_dialog_job(ctx, std::move(bot), std::move(app), std::move(taint));
  if (!consent_result) co_return std::move(consent_result).error();
  const bool consent = std::move(consent_result).value();
  if (!consent)
    co_return ask_answer(ReadOutcome::Denied, std::nullopt, std::string(kMsgUserDenied));

  // The dialog may have stayed open past the request's expiry.
  if (now_ms() >= request.expires_at_ms) {
    co_return ask_answer(ReadOutcome::Expired, std::nullopt, std::string(kMsgRequestExpired));
  }
  // The grant binds this request's approval key, so the run must resend the same request fields to
  // redeem it.
  std::string grant = issue_app_grant(state, read_approval_key(request));
  co_return ask_answer(ReadOutcome::Read, std::move(grant), std::string());
}

asio::awaitable<Result<std::string>> local_app_run(AppContext& ctx, json::Value args) {
  auto request_result = read_argument(args, kRunCommand, "request", read_read_request);
  if (!request_result) co_return std::move(request_result).error();
  const ReadRequest request = std::move(request_result).value();
  auto grant_result = read_argument(args, kRunCommand, "grant", json::read_string);
  if (!grant_result) co_return std::move(grant_result).error();
  const std::string grant = std::move(grant_result).value();
  LocalApp& state = ctx.local_app;

  // Redeeming under op_lock keeps a run from racing an ask or another run over the same state.
  AsyncMutex::Guard op = co_await state.op_lock.lock();

  // The grant is consumed whether or not it matches.
  if (!state.grants.redeem(grant, read_approval_key(request), MonotonicClock::now())) {
    co_return run_refusal(request, ReadRefusal{ReadOutcome::Refused, std::string(kMsgNoApproval)});
  }

  auto trusted_result = co_await check_trusted_job(ctx);
  if (!trusted_result) co_return std::move(trusted_result).error();
  const bool trusted = std::move(trusted_result).value();
  if (auto refusal = recheck(ctx, request, trusted)) co_return run_refusal(request, *refusal);

  auto read_result = co_await read_window_job(ctx, request.app, request.depth, request.max_nodes);
  if (!read_result) co_return std::move(read_result).error();
  ReadTreeResult read = std::move(read_result).value();
  // A failed read becomes a refusal answer; the grant is already spent, so a retry needs a new
  // ask.
  if (auto* failure = std::get_if<ReadFailure>(&read)) {
    co_return run_refusal(request, read_failure_refusal(*failure));
  }
  WindowTree& tree = std::get<WindowTree>(read);
  // Remembered before op_lock is released, so an action asked right after finds this read.
  remember_read(state, request.app, LastRead{tree.tree_gen, request.depth, request.max_nodes});

  ReadResult result;
  result.request_id = request.request_id;
  result.outcome = ReadOutcome::Read;
  result.tree = write_window_tree(tree);
  co_return write_read_result(result);
}

}  // namespace velmora
