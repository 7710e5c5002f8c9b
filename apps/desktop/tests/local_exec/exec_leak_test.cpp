// A thousand approved commands through local_exec_ask and local_exec_run, on a real runtime with
// the real login shell: nothing may pile up in the shell process — no descriptor (pipes of the
// output readers), no thread (the readers are joined), no unreaped child, no unspent grant.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../process_counts.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "local_exec/exec_request.hpp"
#include "local_exec/exec_run.hpp"
#include "platform/app_context.hpp"
#include "platform/fake/fake_ax.hpp"
#include "platform/fake/fake_services.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Command = asio::awaitable<Result<std::string>> (*)(AppContext&, json::Value);

class ExecLeaks : public ::testing::Test {
 protected:
  ExecLeaks() {
    dir = fs::temp_directory_path() / ("velmora-exec-leak-" + random_hex(8).value());
    fs::create_directories(dir);
    local_app = std::make_unique<LocalApp>(dir / "local-app.json", LocalAppPrefs{});
    local_exec =
        std::make_unique<LocalExec>(dir / "local-exec.json", DeviceState{"dev_leak", Policy::Ask});
    runtime = std::make_unique<Runtime>(2, 4);
    ctx = std::make_unique<AppContext>(AppContext{services, ax, *runtime, *local_app, *local_exec});
  }
  ~ExecLeaks() override {
    runtime->shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  json::Value call(Command command, const std::string& args_json) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    runtime->spawn(
        [](AppContext& ctx, Command command, json::Value args,
           std::shared_ptr<std::promise<Result<std::string>>> promise) -> asio::awaitable<void> {
          promise->set_value(co_await command(ctx, std::move(args)));
        }(*ctx, command, json::parse(args_json).value(), promise));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not answer within 20 s";
      std::abort();  // a stuck command would block the runtime's shutdown
    }
    auto result = future.get();
    EXPECT_TRUE(result.ok()) << result.error().message;
    auto value = json::parse(result.ok() ? *result : "null");
    return value.ok() ? std::move(value).value() : json::Value();
  }

  // Asks (the dialog answers Run once) and runs `command`; answers the run's record.
  json::Value ask_and_run(const std::string& command) {
    const std::string request = R"({"requestId":"apr_leak","botName":"Ada","command":)" +
                                json::quoted(command) + R"(,"expiresAtMs":)" +
                                std::to_string(now_ms() + 60'000) + "}";
    services.push_answer(platform::DialogChoice::Ok);
    json::Value ask = call(&local_exec_ask, R"({"request":)" + request + "}");
    const json::Value* grant = ask.find("grant");
    if (!grant || !grant->is_string()) {
      ADD_FAILURE() << "the ask issued no grant";
      return {};
    }
    return call(&local_exec_run,
                R"({"request":)" + request + R"(,"grant":)" + json::quoted(grant->text()) + "}");
  }

  fs::path dir;
  fake::FakeAccessibility ax;
  platform::FakeServices services;
  std::unique_ptr<LocalApp> local_app;
  std::unique_ptr<LocalExec> local_exec;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<AppContext> ctx;
};

TEST_F(ExecLeaks, ThousandApprovedRunsLeaveNothingBehind) {
  struct Case {
    std::string command;
    std::string exit_code;
  };
  // Plain success; output on both streams and a failing status; a background child that the
  // group kill must end (it holds the output pipes open after the shell has exited).
  const std::vector<Case> cases = {
      {"true", "0"},
      {"print -r -- out; print -u2 err; exit 3", "3"},
      {"sleep 30 & print started", "0"},
  };
  // The first runs settle one-time set-up (the runtime's threads, the shell's start-up files).
  for (const Case& c : cases) ask_and_run(c.command);
  const int descriptors = testing::open_descriptors();
  const int threads = testing::live_threads();

  for (int i = 0; i < 1000; ++i) {
    const Case& c = cases[i % cases.size()];
    json::Value run = ask_and_run(c.command);
    const json::Value* exit_code = run.find("exitCode");
    ASSERT_TRUE(exit_code) << i << ": " << json::to_compact(run);
    ASSERT_EQ(json::to_compact(*exit_code), c.exit_code) << i << ": " << c.command;
  }

  EXPECT_EQ(testing::open_descriptors(), descriptors);
  // A run's detached output readers hand over their result just before they end, so the last
  // ones (and any counted in the baseline) may still be on their way out: wait for them.
  for (int i = 0; i < 500 && testing::live_threads() > threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(testing::live_threads(), threads);
  EXPECT_TRUE(testing::no_children_left());
  EXPECT_EQ(local_exec->grants.size(), 0u);  // every grant was spent by its run
}

}  // namespace
}  // namespace velmora
