#include "lib/dispatcher.hpp"

#include <array>

#include "core/async.hpp"
#include "platform/app_context.hpp"

// Command bodies, each from its own area. The table below is the single place that names them.
#include "local_app/read_commands.hpp"
#include "local_app/settings_commands.hpp"
#include "local_app/state.hpp"
#include "local_app_act/act_confirm.hpp"
#include "local_app_act/act_run.hpp"
#include "local_exec/device.hpp"
#include "local_exec/exec_request.hpp"
#include "local_exec/exec_run.hpp"

namespace velmora {
namespace {

using ImmediateBody = Result<std::string> (*)(AppContext&, const json::Value&);
using TaskBody = asio::awaitable<Result<std::string>> (*)(AppContext&, json::Value);

// The JSON kind an argument must have before the body reads it by its own rules.
enum class ArgKind { Object, String, Boolean, Policy };
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  CommandRun run;
  std::array<ArgSpec, 2> args;  // keys with an empty name are unused
  ImmediateBody immediate = nullptr;
  TaskBody task = nullptr;
};

constexpr ArgSpec kNone{};
constexpr ArgSpec kRequest{"request", ArgKind::Object};
constexpr ArgSpec kGrant{"grant", ArgKind::String};
constexpr ArgSpec kPolicy{"policy", ArgKind::Policy};

// clang-format off
const std::array<CommandSpec, 12> kCommands = {{
  {"local_app_status", CommandRun::Immediate, {kNone, kNone},
   &local_app_status, nullptr},
  {"local_app_set_enabled", CommandRun::Task, {ArgSpec{"enabled", ArgKind::Boolean}, kNone},
   nullptr, &local_app_set_enabled},
  {"local_app_set_policy", CommandRun::Task, {ArgSpec{"bundleId", ArgKind::String}, kPolicy},
   nullptr, &local_app_set_policy},
  {"local_app_resume", CommandRun::Task, {kNone, kNone},
   nullptr, &local_app_resume},
  {"local_app_ask", CommandRun::Task, {kRequest, kNone},
   nullptr, &local_app_ask},
  {"local_app_run", CommandRun::Task, {kRequest, kGrant},
   nullptr, &local_app_run},
  {"local_app_act_ask", CommandRun::Task, {kRequest, kNone},
   nullptr, &local_app_act_ask},
  {"local_app_act_run", CommandRun::Task, {kRequest, kGrant},
   nullptr, &local_app_act_run},
  {"local_exec_status", CommandRun::Immediate, {kNone, kNone},
   &local_exec_status, nullptr},
  {"local_exec_set_policy", CommandRun::Immediate, {kPolicy, kNone},
   &local_exec_set_policy, nullptr},
  {"local_exec_ask", CommandRun::Task, {kRequest, kNone},
   nullptr, &local_exec_ask},
  {"local_exec_run", CommandRun::Task, {kRequest, kGrant},
   nullptr, &local_exec_run},
}};
// clang-format on

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands)
    if (spec.name == name) return &spec;
  return nullptr;
}

// Only the JSON kind is checked here, so that a wrong or missing argument fails before a body
// takes a lock or consumes a grant; the bodies read the values by their own records' rules.
Result<void> check_arguments(const CommandSpec& spec, const json::Value& args) {
  for (const auto& arg : spec.args) {
    if (arg.key.empty()) continue;
    const json::Value* v = TRY(command_argument(args, spec.name, arg.key));
    bool fits = false;
    std::string_view expected;
    switch (arg.kind) {
      case ArgKind::Object:
        fits = v->is_object();
        expected = "an object";
        break;
      case ArgKind::String:
        fits = v->is_string();
        expected = "a string";
        break;
      case ArgKind::Boolean:
        fits = v->is_bool();
        expected = "a boolean";
        break;
      case ArgKind::Policy:
        fits = v->is_string() || v->is_object();
        expected = "a policy";
        break;
    }
    if (!fits)
      return invalid_args(spec.name, arg.key,
                          "invalid type: " + v->describe() + ", expected " + std::string(expected));
  }
  return {};
}

void answer_with(const platform::Answer& answer, Result<std::string> result) {
  if (result.ok()) {
    answer.resolve(std::move(result).value());
  } else {
    answer.reject(std::move(result).error().message);
  }
}

// The task owns everything it uses: its own context (references to objects that live for the
// process, held here as well) and the answer channel, which it answers once at the end.
asio::awaitable<void> run_task(TaskBody body, AppContext ctx, std::shared_ptr<LocalApp> app,
                               std::shared_ptr<LocalExec> exec, json::Value args,
                               platform::Answer answer) {
  (void)app;
  (void)exec;
  auto result = co_await body(ctx, std::move(args));
  answer_with(answer, std::move(result));
}

}  // namespace

std::optional<CommandRun> command_run_kind(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return std::nullopt;
  return spec->run;
}

bool dispatch_command(platform::Shell& shell, CommandEnv& env, platform::PageCall& call) {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  if (auto checked = check_arguments(*spec, call.args); !checked.ok()) {
    call.answer.reject(std::move(checked).error().message);
    return true;
  }
  auto app = shell.state<LocalApp>();
  auto exec = shell.state<LocalExec>();
  if (!app || !exec) {
    call.answer.reject("the shell's state is not ready");
    return true;
  }
  AppContext ctx{shell, env.ax, env.runtime, *app, *exec};
  if (spec->immediate) {
    answer_with(call.answer, spec->immediate(ctx, call.args));
    return true;
  }
  env.runtime.spawn(run_task(spec->task, ctx, std::move(app), std::move(exec), std::move(call.args),
                             call.answer));
  return true;
}

}  // namespace velmora
