// The checks that every app action passes twice over: `preflight_act` against the shell's own
// state (shape, expiry, never list, browsers, switches, pause, trust), and `check_act_target`
// against the app itself (typed text, staleness, a fresh read, the target element).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "local_app/records.hpp"
#include "local_app/state.hpp"
#include "local_app/window_read.hpp"
#include "platform/app_context.hpp"
#include "platform/ax.hpp"

namespace velmora {

// Why an action failed its check or its execution.
enum class ActFailureKind : std::uint8_t { Stale, Refused, Failed, NotRunning };

struct ActFailure {
  ActFailureKind kind;
  std::string message;  // empty for NotRunning
};

// The outcome word of a failure's kind.
ActOutcome act_failure_outcome(const ActFailure& failure);
// "the app is not running" for NotRunning, else the carried message.
std::string act_failure_reason(const ActFailure& failure);

// What a successful target check hands on. It owns the target's element: dropping it releases
// the element.
struct CheckedTarget {
  std::string bundle_id;  // the running app's own id
  LastRead last_read;     // the read the request was compared with
  // The fresh read (its elements already released); none when a menu action found no window.
  std::optional<WindowTree> snapshot;
  std::int32_t pid = 0;
  ax::Element element;  // null for menu
};

using TargetCheck = std::variant<CheckedTarget, ActFailure>;

// A refusal found by preflight_act: the outcome word and the message for the user.
struct ActFinding {
  ActOutcome outcome;
  std::string message;
};

// ---- preflight -------------------------------------------------------------------------------

// The shape rules; the message of the first broken rule, or none.
std::optional<std::string> check_act_shape(const ActRequest& request);

// The nine checks in order over copies of the state; the first that hits, or none.
std::optional<ActFinding> check_act_request(const LocalAppPrefs& prefs, const ActRequest& request,
                                            std::uint64_t now, bool trusted,
                                            const ExecPolicyProbe& probe);

// Asks for trust on the blocking pool, takes copies of the preferences and the exec-policy probe,
// then runs check_act_request. Fails only when the trust job ends without an answer.
asio::awaitable<Result<std::optional<ActFinding>>> preflight_act(AppContext& ctx,
                                                                 const ActRequest& request);

// ---- the target ------------------------------------------------------------------------------

// Blocking: calls into the app. Run it on the blocking pool only.
TargetCheck check_act_target(ax::Accessibility& ax, const ActRequest& request,
                             const std::optional<LastRead>& last_read);

// Same length and equal byte for byte once ASCII A-Z are mapped to a-z.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
// The index of the first node with exactly this fingerprint.
std::optional<std::size_t> find_node_by_fingerprint(const std::vector<AxNode>& nodes,
                                                    std::string_view fingerprint);
bool is_secure_node(const AxNode& node);
bool has_press_action(const AxNode& node);
bool is_value_settable(ax::Accessibility& ax, const ax::Element& element);

}  // namespace velmora
