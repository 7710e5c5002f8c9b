#include "local_app_act/act_run.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/async.hpp"
#include "local_app/grants.hpp"
#include "local_app/read_commands.hpp"
#include "local_app/stop_shortcut.hpp"
#include "local_app/text_rules.hpp"
#include "local_app/window_read.hpp"
#include "local_app_act/menu.hpp"

namespace velmora {
namespace {

constexpr std::string_view kCommand = "local_app_act_run";
constexpr std::size_t kAppNameChars = 80;
// The activation poll: looks at -25, 0, 25, ... 1175 ms (49 looks), then fails.
constexpr int kActivationCounterStart = -25;
constexpr int kActivationCounterLast = 1175;
constexpr double kIdleSecondsNeeded = 1.0;

constexpr std::string_view kStopped = "stopped with the stop shortcut; app actions are paused";

ActFailure job_failed(std::string_view message) {
  return ActFailure{ActFailureKind::Failed, std::string(message)};
}

bool stop_set(const ActJobInput& input) {
  return input.stop && input.stop->load(std::memory_order_acquire);
}

std::string with_code(std::string_view message, ax::AxCode code) {
  return std::string(message) + "(" + std::to_string(code) + ")";
}

// Brings the app forward and waits for it; none, or the failure.
std::optional<ActFailure> wait_until_in_front(ax::Accessibility& ax, const ActJobInput& input,
                                              std::int32_t pid, JobTimer& timer) {
  ax.activate(pid);
  for (int counter = kActivationCounterStart;;) {
    if (stop_set(input)) return job_failed(kStopped);
    if (frontmost_pid(ax) == pid) return std::nullopt;
    timer.sleep(kActPollStep);
    counter += static_cast<int>(kActPollStep.count());
    if (counter > kActivationCounterLast) {
      return job_failed("the app is not in front, so nothing was done");
    }
  }
}

// The grace period in which the stop shortcut still cancels everything.
void grace_period(const ActJobInput& input, JobTimer& timer) {
  const auto deadline = timer.now() + kActGracePeriod;
  while (!stop_set(input)) {
    const auto now = timer.now();
    if (now >= deadline) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    timer.sleep(std::min(left, kActPollStep));
  }
}

std::optional<std::string> choose_and_press_menu(ax::Accessibility& ax, std::int32_t pid,
                                                 const std::vector<std::string>& path) {
  ax::Element menu_bar = app_menu_bar(ax, pid);
  if (!menu_bar) return "the app has no menu bar";
  auto chosen = choose_menu_item(ax, menu_bar, path);
  if (auto* message = std::get_if<std::string>(&chosen)) return std::move(*message);
  return press_element(ax, std::get<ax::Element>(chosen));
}

std::optional<std::string> perform_verb(ax::Accessibility& ax, const ActRequest& request,
                                        const CheckedTarget& target) {
  const ActionSpec& action = request.action;
  if (action.verb == Verb::Menu) {
    static const std::vector<std::string> kNoPath;
    return choose_and_press_menu(ax, target.pid, action.path ? *action.path : kNoPath);
  }
  if (!target.element) return "no element";
  switch (action.verb) {
    case Verb::Press:
      return press_element(ax, target.element);
    case Verb::Focus:
      return focus_element(ax, target.element);
    case Verb::SetValue:
      return set_element_value(ax, target.element, action.text.value_or(""));
    case Verb::Menu:
      break;
  }
  return std::nullopt;
}

template <class T>
T* as(TargetCheck& check) {
  return std::get_if<T>(&check);
}

}  // namespace

void SleepingJobTimer::sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::optional<std::int32_t> frontmost_pid(ax::Accessibility& ax) {
  auto pid = ax.frontmost_pid();
  if (!pid || *pid < 0 || *pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

std::optional<std::string> press_element(ax::Accessibility& ax, const ax::Element& element) {
  ax::AxCode code = ax.perform_action(element, ax::kPressAction);
  if (code != ax::kAxSuccess) return with_code("the app refused the press ", code);
  return std::nullopt;
}

std::optional<std::string> focus_element(ax::Accessibility& ax, const ax::Element& element) {
  ax::AxCode code = ax.set_attribute_bool(element, ax::kFocused, true);
  if (code != ax::kAxSuccess) return with_code("the app would not take focus ", code);
  return std::nullopt;
}

std::optional<std::string> set_element_value(ax::Accessibility& ax, const ax::Element& element,
                                             std::string_view text) {
  ax::AxCode code = ax.set_attribute_string(element, ax::kValue, text);
  if (code != ax::kAxSuccess) return with_code("the app would not take the text ", code);
  return std::nullopt;
}

ActJobResult run_act_job(ax::Accessibility& ax, const ActJobInput& input, JobTimer& timer) {
  const ActRequest& request = input.request;
  TargetCheck first_check = check_act_target(ax, request, input.last_read);
  if (auto* failure = as<ActFailure>(first_check)) return std::move(*failure);
  std::optional<CheckedTarget> first = std::get<CheckedTarget>(std::move(first_check));
  const std::int32_t pid = first->pid;

  if (frontmost_pid(ax) != pid) {
    if (auto failure = wait_until_in_front(ax, input, pid, timer)) return std::move(*failure);
  }
  grace_period(input, timer);
  if (stop_set(input)) return job_failed(kStopped);
  if (ax.seconds_since_last_input() < kIdleSecondsNeeded) {
    return job_failed(
        "you were using the mouse or keyboard, so nothing was done; try again when you are not");
  }

  // The first target (and its element) goes before the app is looked at again.
  first.reset();
  TargetCheck second_check = check_act_target(ax, request, input.last_read);
  if (auto* failure = as<ActFailure>(second_check)) return std::move(*failure);
  CheckedTarget target = std::get<CheckedTarget>(std::move(second_check));
  if (frontmost_pid(ax) != target.pid) {
    return job_failed("the app is no longer in front, so nothing was done");
  }
  // The last look at the stop flag: from here the action goes through.
  if (stop_set(input)) return job_failed(kStopped);

  if (auto message = perform_verb(ax, request, target)) return job_failed(*message);
  target.element.reset();

  for (auto left = kActSettle; left.count() > 0; left -= kActPollStep) {
    timer.sleep(std::min(left, kActPollStep));
  }

  ActSuccess success;
  success.bundle_id = target.bundle_id;
  auto after = read_window(ax, request.app, target.last_read.depth, target.last_read.max_nodes);
  auto* snapshot = std::get_if<WindowSnapshot>(&after);
  if (!snapshot) return success;
  WindowTree tree = std::move(*snapshot).into_tree();
  success.tree = diff_tree(target.snapshot ? &*target.snapshot : nullptr, tree);
  success.new_read = LastRead{tree.tree_gen, target.last_read.depth, target.last_read.max_nodes};
  return success;
}

ActResult act_failure_result(std::string_view request_id, ActOutcome outcome,
                             std::string_view reason) {
  ActResult result;
  result.request_id = std::string(request_id);
  result.outcome = outcome;
  result.reason = std::string(reason);
  return result;
}

namespace {

// Each job is a named local moved into blocking(), and its answer is stored before it is used:
// GCC 12 mishandles non-trivial temporaries of a co_await operand. The job owns its input and
// shares the timer, so a job whose command was abandoned runs on safely to its end.
asio::awaitable<Result<ActJobResult>> await_act_job(AppContext& ctx, ActJobInput input,
                                                    std::shared_ptr<JobTimer> timer) {
  ax::Accessibility& ax = ctx.ax;
  auto job = [&ax, input = std::move(input), timer = std::move(timer)] {
    return run_act_job(ax, input, *timer);
  };
  Result<ActJobResult> answer = co_await blocking(ctx.runtime.pool(), std::move(job));
  co_return answer;
}

ActResult job_answer(const ActRequest& request, const ActJobResult& job) {
  if (const auto* failure = std::get_if<ActFailure>(&job)) {
    ActResult result = act_failure_result(request.request_id, act_failure_outcome(*failure),
                                          act_failure_reason(*failure));
    result.policy = Policy::Ask;
    return result;
  }
  const ActSuccess& success = std::get<ActSuccess>(job);
  ActResult result;
  result.request_id = request.request_id;
  result.outcome = ActOutcome::Ok;
  result.policy = Policy::Ask;
  result.bundle_id = success.bundle_id;
  if (success.tree) result.tree = write_delta_tree(*success.tree);
  return result;
}

}  // namespace

asio::awaitable<Result<ActResult>> run_act(AppContext& ctx, ActRequest request, std::string grant,
                                           std::shared_ptr<JobTimer> timer) {
  LocalApp& state = ctx.local_app;
  AsyncMutex::Guard op = co_await state.op_lock.lock();

  // The grant is consumed whether or not it matches.
  if (!state.grants.redeem(grant, act_approval_key(request), MonotonicClock::now())) {
    co_return act_failure_result(request.request_id, ActOutcome::Blocked,
                                 "no matching approval on this computer");
  }

  Result<std::optional<ActFinding>> preflight = co_await preflight_act(ctx, request);
  if (!preflight) co_return std::move(preflight).error();
  if (const auto& finding = preflight.value()) {
    co_return act_failure_result(request.request_id, finding->outcome, finding->message);
  }

  Result<std::optional<RunningApp>> running = co_await find_running_app_job(ctx, request.app);
  if (!running) co_return std::move(running).error();
  // The running app's display name is the asked id when it gives none.
  const std::string app_name =
      clean_text(running.value() ? running.value()->name : request.app, kAppNameChars);

  // An old press must not stop this run, but a press must count from the moment the shortcut is
  // registered: the flag is cleared before registering, and put back when registration fails
  // (no press can arrive while the shortcut is not ours).
  const bool stopped_earlier = state.stop->exchange(false, std::memory_order_acq_rel);
  // Dropping `armed` (at the end of the job, or with an abandoned command) clears the busy title
  // and releases the shortcut, before `op` releases the operation lock.
  Result<StopArming> armed = StopArming::arm(ctx.services, app_name);
  if (!armed) {
    if (stopped_earlier) state.stop->store(true, std::memory_order_release);
    co_return act_failure_result(request.request_id, ActOutcome::Failed,
                                 "the stop shortcut (Ctrl+Alt+Super+.) is taken by "
                                 "another app, so nothing was done");
  }

  ActJobInput input{request, last_read_of(state, request.app), state.stop};
  Result<ActJobResult> job = co_await await_act_job(ctx, std::move(input), std::move(timer));
  armed.value().disarm();
  if (!job) co_return std::move(job).error();

  // Remembered while the lock is held, so the next command already sees this read.
  if (const auto* success = std::get_if<ActSuccess>(&job.value()); success && success->new_read) {
    remember_read(state, request.app, *success->new_read);
  }
  ActResult result = job_answer(request, job.value());
  co_return result;
}

asio::awaitable<Result<std::string>> local_app_act_run(AppContext& ctx, json::Value args) {
  Result<ActRequest> request = read_argument(args, kCommand, "request", read_act_request);
  if (!request) co_return std::move(request).error();
  Result<std::string> grant = read_argument(args, kCommand, "grant", json::read_string);
  if (!grant) co_return std::move(grant).error();

  std::shared_ptr<JobTimer> timer = std::make_shared<SleepingJobTimer>();
  Result<ActResult> result =
      co_await run_act(ctx, std::move(request).value(), std::move(grant).value(), std::move(timer));
  if (!result) co_return std::move(result).error();
  std::string text = write_act_result(result.value());
  co_return text;
}

}  // namespace velmora
