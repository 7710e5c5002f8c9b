// Carrying out one allowed action: redeem the grant, check again, arm the stop shortcut, then
// on the blocking pool bring the app forward, leave a grace period, check a last time, act,
// let the app settle and report what changed.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "local_app/records.hpp"
#include "local_app/state.hpp"
#include "local_app_act/action_checks.hpp"
#include "local_app_act/diff_tree.hpp"
#include "platform/app_context.hpp"

namespace velmora {

// How the action job waits. Every wait is cut into short sleeps so that the stop flag and the
// front app are looked at between them; tests script the clock instead of waiting.
class JobTimer {
 public:
  virtual ~JobTimer() = default;
  virtual MonotonicClock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Real time: the pool thread sleeps.
class SleepingJobTimer final : public JobTimer {
 public:
  MonotonicClock::time_point now() override { return MonotonicClock::now(); }
  void sleep(std::chrono::milliseconds duration) override;
};

inline constexpr std::chrono::milliseconds kActPollStep{25};
inline constexpr std::chrono::milliseconds kActGracePeriod{1100};
inline constexpr std::chrono::milliseconds kActSettle{300};

// What the job returns when the action was performed.
struct ActSuccess {
  std::string bundle_id;
  std::optional<DeltaTree> tree;     // none when the read after the action failed
  std::optional<LastRead> new_read;  // likewise
};

using ActJobResult = std::variant<ActSuccess, ActFailure>;

struct ActJobInput {
  ActRequest request;
  std::optional<LastRead> last_read;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Blocking: runs on the blocking pool only.
ActJobResult run_act_job(ax::Accessibility& ax, const ActJobInput& input, JobTimer& timer);

// The process id of the app in front; none when there is none or it is negative.
std::optional<std::int32_t> frontmost_pid(ax::Accessibility& ax);

// The verbs; none, or the failure message.
std::optional<std::string> press_element(ax::Accessibility& ax, const ax::Element& element);
std::optional<std::string> focus_element(ax::Accessibility& ax, const ax::Element& element);
std::optional<std::string> set_element_value(ax::Accessibility& ax, const ax::Element& element,
                                             std::string_view text);

ActResult act_failure_result(std::string_view request_id, ActOutcome outcome,
                             std::string_view reason);

// The command: reads `request` and `grant`, answers an ActResult as compact JSON.
asio::awaitable<Result<std::string>> local_app_act_run(AppContext& ctx, json::Value args);
// The same over arguments already read, with the job's timer given (shared with the job, which
// may outlive an abandoned command).
asio::awaitable<Result<ActResult>> run_act(AppContext& ctx, ActRequest request, std::string grant,
                                           std::shared_ptr<JobTimer> timer);

}  // namespace velmora
