/*
 * Builds the harness's state in dependency order and runs command bodies on its runtime, handing
 * each result back through a shared promise; the destructor lets held dialogs answer before it
 * shuts the runtime down.
 */
#include "support/state_harness.hpp"

namespace velmora::testing {

// Each state object loads from its file inside the fresh directory unless the options supply a
// value, which is moved in.
StateHarness::StateHarness(StateOptions options) : ax(options.ax ? *options.ax : m_own_ax) {
  const auto app_file = dir / "local-app.json";
  const auto exec_file = dir / "local-exec.json";
  local_app = std::make_unique<LocalApp>(
      app_file, options.prefs ? std::move(*options.prefs) : load_local_app_prefs(app_file));
  local_exec = std::make_unique<LocalExec>(
      exec_file, options.device ? std::move(*options.device) : load_device_state(exec_file));
  runtime = std::make_unique<Runtime>(2, 4);
  ctx = std::make_unique<AppContext>(AppContext{services, ax, *runtime, *local_app, *local_exec});
}

StateHarness::~StateHarness() {
  services.finish_dialogs();
  runtime->shutdown();
}

std::future<Result<std::string>> StateHarness::start(Command command, json::Value args) {
  // The promise is shared so the coroutine, which may outlive this call, keeps it alive until
  // set_value.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  runtime->spawn(
      [](AppContext& ctx, Command command, json::Value args,
         std::shared_ptr<std::promise<Result<std::string>>> promise) -> asio::awaitable<void> {
        Result<std::string> answer = co_await command(ctx, std::move(args));
        promise->set_value(std::move(answer));
      }(*ctx, std::move(command), std::move(args), promise));
  return future;
}

}  // namespace velmora::testing
