/*
 * Decides whether one app action may go ahead, in two stages. check_act_request works over copies
 * of the shell's state, which preflight_act takes after a trust job on the blocking pool, and
 * returns the first refusal as an outcome word and a message. check_act_target then works against
 * the live app: it scans typed text for secrets, refuses never-listed or browser apps by every id
 * they answer to, compares the request's tree generation with the last read, reads the window
 * again and finds the target by fingerprint. A success hands on the fresh tree and, for element
 * verbs, the element itself; a failure carries a kind that act_failure_outcome turns into an
 * outcome word.
 */
#include "local_app_act/action_checks.hpp"

#include <algorithm>
#include <utility>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "local_app/never_list.hpp"
#include "local_app/read_commands.hpp"
#include "local_app/text_rules.hpp"
#include "local_app_act/act_rules.hpp"
#include "local_app_act/typed_text_scan.hpp"

namespace velmora {
namespace {

// The request's tree generation must be non-empty and at most this many bytes.
constexpr std::size_t kMaxTreeGenBytes = 64;
// A menu path holds from one to this many titles.
constexpr std::size_t kMaxMenuPathItems = 6;
// A target fingerprint must be exactly this long and all lowercase hex.
constexpr std::size_t kFingerprintBytes = 16;
// SetValue text is measured in UTF-16 code units, so 1000 characters outside the Basic
// Multilingual Plane already count as 2000 and reach the limit.
constexpr std::size_t kMaxSetValueUnits = 2000;

ActFailure stale(std::string message) {
  return {ActFailureKind::Stale, std::move(message)};
}
ActFailure refused(std::string message) {
  return {ActFailureKind::Refused, std::move(message)};
}
ActFailure failed(std::string message) {
  return {ActFailureKind::Failed, std::move(message)};
}
// Carries no message: act_failure_reason supplies the fixed text for this kind.
ActFailure not_running() {
  return {ActFailureKind::NotRunning, {}};
}

constexpr std::string_view kNeverMessage = "this app can never be driven by a Bot";
constexpr std::string_view kWrongAppMessage = "the running app is not the one asked for";
constexpr std::string_view kBrowserMessage = "browsers are read-only";

// Shape rules for the element verbs: both an action id and a target, the target's id equal to the
// action's, a well-formed fingerprint, role and title within label rules, and no menu path; only
// SetValue carries text, and it must.
std::optional<std::string> check_element_shape(const ActRequest& request) {
  const ActionSpec& action = request.action;
  if (!action.id || !request.target) return "this action needs an element";
  const TargetSpec& target = *request.target;
  if (target.id != *action.id || target.fingerprint.size() != kFingerprintBytes ||
      !is_lower_hex(target.fingerprint) || !fits_label(target.role) || !fits_label(target.title) ||
      action.path) {
    return "malformed element";
  }
  if (action.verb == Verb::SetValue) {
    if (!action.text || utf16_len(*action.text) > kMaxSetValueUnits ||
        !is_safe_text(*action.text)) {
      return "malformed text";
    }
  } else if (action.text) {
    return "this action takes no text";
  }
  return std::nullopt;
}

// The fresh read failed: what that means for this verb.
TargetCheck read_failure_result(ax::Accessibility& ax, const ActRequest& request,
                                const LastRead& last_read, ReadFailure failure) {
  // Three read failures answer at once; only NoWindow falls through, because a menu action can
  // still run without a window.
  switch (failure) {
    case ReadFailure::NotRunning:
      return not_running();
    case ReadFailure::WrongApp:
      return refused(std::string(kWrongAppMessage));
    case ReadFailure::NeverListed:
      return refused(std::string(kNeverMessage));
    case ReadFailure::NoWindow:
      break;
  }
  if (request.action.verb != Verb::Menu) return failed("the app has no open window");
  // The menu bar needs no window.
  auto running = find_running_app(ax, request.app);
  if (!running) return not_running();
  // With no snapshot to check, the never list and the browser list are checked here over every id
  // the running app answers to.
  if (any_never_listed(running->bundle_id, running->other_ids)) {
    return refused(std::string(kNeverMessage));
  }
  if (any_browser(running->bundle_id, running->other_ids)) {
    return refused(std::string(kBrowserMessage));
  }
  // Ids are compared after trimming white space and folding ASCII case, so " Com.Example.App"
  // matches "com.example.app".
  if (!eq_ignore_ascii_case(trim_white_space(running->bundle_id), trim_white_space(request.app))) {
    return refused(std::string(kWrongAppMessage));
  }
  // The menu check passes with no snapshot and a null element, since the menu bar is reached
  // through the pid alone.
  CheckedTarget checked;
  checked.bundle_id = running->bundle_id;
  checked.last_read = last_read;
  checked.pid = running->pid;
  return checked;
}

}  // namespace

// NotRunning leaves the switch and takes the final return.
ActOutcome act_failure_outcome(const ActFailure& failure) {
  switch (failure.kind) {
    case ActFailureKind::Stale:
      return ActOutcome::Stale;
    case ActFailureKind::Refused:
      return ActOutcome::Refused;
    case ActFailureKind::Failed:
      return ActOutcome::Failed;
    case ActFailureKind::NotRunning:
      break;
  }
  return ActOutcome::NotRunning;
}

std::string act_failure_reason(const ActFailure& failure) {
  if (failure.kind == ActFailureKind::NotRunning) return "the app is not running";
  return failure.message;
}

// The app id must be a bundle id and safe text; a menu action then takes a path of one to six
// titles and nothing else, and every other verb goes on to the element rules.
std::optional<std::string> check_act_shape(const ActRequest& request) {
  if (!is_bundle_id(request.app) || !is_safe_text(request.app) || request.tree_gen.empty() ||
      request.tree_gen.size() > kMaxTreeGenBytes) {
    return "malformed request";
  }
  const ActionSpec& action = request.action;
  if (action.verb == Verb::Menu) {
    if (!action.path) return "menu needs a path";
    if (action.id || action.text || request.target) return "menu takes only a path";
    if (action.path->empty() || action.path->size() > kMaxMenuPathItems ||
        bad_menu_path(*action.path)) {
      return "malformed menu path";
    }
    return std::nullopt;
  }
  return check_element_shape(request);
}

// The first rule that hits wins, so a malformed request is Blocked even when expired, and an
// expired one reports Expired even when paused or untrusted; `now` equal to expires_at_ms already
// counts as expired.
std::optional<ActFinding> check_act_request(const LocalAppPrefs& prefs, const ActRequest& request,
                                            std::uint64_t now, bool trusted,
                                            const ExecPolicyProbe& probe) {
  if (auto message = check_act_shape(request)) return ActFinding{ActOutcome::Blocked, *message};
  if (now >= request.expires_at_ms) {
    return ActFinding{ActOutcome::Expired, "the request expired before it could run"};
  }
  if (is_never_listed(request.app)) {
    return ActFinding{ActOutcome::Blocked, std::string(kNeverMessage)};
  }
  if (is_browser(request.app)) return ActFinding{ActOutcome::Blocked, std::string(kBrowserMessage)};
  if (!prefs.enabled) {
    return ActFinding{ActOutcome::Blocked, "this computer does not let Bots use apps"};
  }
  // Blocked when exec_combo_confirmed rejects these preferences together with the probed exec
  // policy; the message asks the user to confirm the combination or switch to Ask.
  if (!exec_combo_confirmed(prefs, probe)) {
    return ActFinding{ActOutcome::Blocked,
                      "Run on this computer is set to Always: confirm in Settings that Bots may "
                      "use app control with it, or set it to Ask"};
  }
  if (app_policy(prefs.apps, request.app) == Policy::Never) {
    return ActFinding{ActOutcome::Blocked, "this app is set to Never on this computer"};
  }
  // Paused and NoAccess come after every Blocked rule, so a request that is blocked for other
  // reasons reports Blocked instead.
  if (prefs.paused) {
    return ActFinding{ActOutcome::Paused,
                      "app actions are paused; resume them in velmora Settings"};
  }
  if (!trusted) {
    return ActFinding{ActOutcome::NoAccess,
                      "velmora does not have Accessibility access on this computer"};
  }
  return std::nullopt;
}

// A refusal is a successful result holding a finding; only a trust job that ends without an answer
// is an error.
asio::awaitable<Result<std::optional<ActFinding>>> preflight_act(AppContext& ctx,
                                                                 const ActRequest& request) {
  // Named locals and a stored answer: GCC 12 mishandles temporaries of a co_await operand.
  Result<bool> trusted = co_await check_trusted_job(ctx);
  if (!trusted) co_return std::move(trusted).error();
  const LocalAppPrefs prefs = snapshot_prefs(ctx.local_app);
  const std::uint64_t now = now_ms();
  const ExecPolicyProbe probe = probe_exec_policy(ctx.local_app.exec_policy_path);
  std::optional<ActFinding> finding = check_act_request(prefs, request, now, *trusted, probe);
  co_return finding;
}

TargetCheck check_act_target(ax::Accessibility& ax, const ActRequest& request,
                             const std::optional<LastRead>& last_read) {
  const ActionSpec& action = request.action;
  // Typed text is scanned before anything touches the app, so a secret is refused even when the
  // app is not running or the read is stale.
  if (action.verb == Verb::SetValue && action.text) {
    if (auto kind = typed_text_secret_kind(*action.text)) {
      return refused(secret_refusal_message(*kind));
    }
  }
  // Whatever was read before: the app running under this id now may answer to a listed id or
  // run a listed program.
  if (auto running = find_running_app(ax, request.app)) {
    if (any_never_listed(running->bundle_id, running->other_ids)) {
      return refused(std::string(kNeverMessage));
    }
    if (any_browser(running->bundle_id, running->other_ids)) {
      return refused(std::string(kBrowserMessage));
    }
  }
  // The request must name the generation of this computer's last read; with no read or with
  // another generation, the caller has to read again.
  if (!last_read) return stale("this computer has not read that window; read it again");
  if (last_read->tree_gen != request.tree_gen) {
    return stale("the window was read again since; read it once more");
  }

  // The fresh read uses the depth and node limit of the last read.
  auto read = read_window(ax, request.app, last_read->depth, last_read->max_nodes);
  if (auto* failure = std::get_if<ReadFailure>(&read)) {
    return read_failure_result(ax, request, *last_read, *failure);
  }
  WindowSnapshot snapshot = std::get<WindowSnapshot>(std::move(read));
  const std::string bundle_id = snapshot.bundle_id;
  const std::int32_t pid = snapshot.pid;
  // The request's id is not a browser (preflight), but the app may answer to further ids.
  if (any_browser(bundle_id, snapshot.other_ids)) return refused(std::string(kBrowserMessage));

  CheckedTarget checked;
  checked.bundle_id = bundle_id;
  checked.last_read = *last_read;
  checked.pid = pid;
  // A menu action needs no element: the fresh tree goes along and the element stays null.
  if (action.verb == Verb::Menu) {
    checked.snapshot = std::move(snapshot).into_tree();
    return checked;
  }
  if (!request.target) return stale("the window is gone");

  // The first node with the same fingerprint is the target; its role and title must also be
  // unchanged, a missing title comparing as empty.
  auto index = find_node_by_fingerprint(snapshot.nodes, request.target->fingerprint);
  if (!index) return stale("that element is no longer there");
  const AxNode& node = snapshot.nodes[*index];
  if (node.role != request.target->role || node.title.value_or("") != request.target->title) {
    return stale("that element has changed");
  }
  // The element now belongs to the check; the snapshot's other elements go with the snapshot.
  ax::Element element =
      *index < snapshot.elements.size() ? std::move(snapshot.elements[*index]) : nullptr;
  // These are taken from the node before the snapshot is moved into a tree below.
  const bool secure = is_secure_node(node);
  const bool enabled = node.enabled;
  const bool pressable = has_press_action(node);
  checked.snapshot = std::move(snapshot).into_tree();

  // Refusals are checked in this order, so a disabled password field reports the password message.
  if (secure) return refused("password fields cannot be used by a Bot; the owner types those");
  if (!enabled) return refused("that element is disabled");
  if (action.verb == Verb::Press && !pressable) return refused("that element cannot be pressed");
  // SetValue asks the app whether the value can be set; a null element, as when the index lies
  // past the snapshot's elements, counts as not settable without a call.
  if (action.verb == Verb::SetValue && !is_value_settable(ax, element)) {
    return refused("that field's text cannot be set");
  }
  // The element moves into the result only once every refusal check has passed.
  checked.element = std::move(element);
  return checked;
}

// Only A-Z are folded (+32); other bytes, non-ASCII included, must match exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Linear scan; a duplicate fingerprint resolves to its earliest node.
std::optional<std::size_t> find_node_by_fingerprint(const std::vector<AxNode>& nodes,
                                                    std::string_view fingerprint) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].fingerprint == fingerprint) return i;
  }
  return std::nullopt;
}

// A node counts as secure when either its role or its subrole is the secure text field.
bool is_secure_node(const AxNode& node) {
  return node.role == kSecureTextField || node.subrole == kSecureTextField;
}

bool has_press_action(const AxNode& node) {
  return std::find(node.actions.begin(), node.actions.end(), ax::kPressAction) !=
         node.actions.end();
}

// A null element is false at once, without asking the app.
bool is_value_settable(ax::Accessibility& ax, const ax::Element& element) {
  return element && ax.is_attribute_settable(element, ax::kValue);
}

}  // namespace velmora
