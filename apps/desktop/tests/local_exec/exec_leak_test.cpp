// A thousand approved commands through local_exec_ask and local_exec_run, on a real runtime with
// the real login shell: nothing may pile up in the shell process — no descriptor (pipes of the
// output readers), no thread (the readers are joined), no unreaped child (beyond the supervisor
// waiting for the next run), no unspent grant.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "local_exec/exec_request.hpp"
#include "local_exec/exec_run.hpp"
#include "support/command_harness.hpp"
#include "support/process_counts.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Command = asio::awaitable<Result<std::string>> (*)(AppContext&, json::Value);

class ExecLeaks : public ::testing::Test, protected testing::CommandHarness {
 protected:
  ExecLeaks() : CommandHarness({LocalAppPrefs{}, DeviceState{"dev_leak", Policy::Ask}}) {}

  json::Value call(Command command, const std::string& args_json) {
    return answer(command, args_json, std::chrono::seconds(20));
  }

  // Asks (the dialog answers Run once) and runs `command`; answers the run's record.
  json::Value ask_and_run(const std::string& command) {
    const std::string request = testing::exec_request_json("apr_leak", command);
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
  // The one child left is the supervisor that the last ask started for a run to come.
  local_exec->supervisors.release();
  EXPECT_TRUE(testing::no_children_left());
  EXPECT_EQ(local_exec->grants.size(), 0u);  // every grant was spent by its run
}

}  // namespace
}  // namespace velmora
