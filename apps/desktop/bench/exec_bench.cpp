// The cost of running an approved command beside the bare minimum: a raw posix_spawn + waitpid
// of the same `zsh -lc true`. Real time is what counts: the work happens in child processes.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "local_exec/exec_request.hpp"
#include "local_exec/exec_run.hpp"
#include "platform/app_context.hpp"
#include "platform/fake/fake_ax.hpp"
#include "platform/fake/fake_services.hpp"

extern char** environ;

namespace velmora {
namespace {

void BM_RawSpawnWaitpid(benchmark::State& state) {
  char shell[] = "/bin/zsh";
  char flag[] = "-lc";
  char command[] = "true";
  char* argv[] = {shell, flag, command, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_RawSpawnWaitpid)->UseRealTime()->Unit(benchmark::kMillisecond);

ExecRequest true_request() {
  ExecRequest r;
  r.request_id = "apr_bench";
  r.bot_name = "Bench";
  r.command = "true";
  r.expires_at_ms = ~std::uint64_t{0};
  return r;
}

// The run job alone: spawn, output readers, polling, group kill, collection.
void BM_RunCommandJob(benchmark::State& state) {
  ExecRequest request = true_request();
  std::string home = exec_home_directory();
  for (auto _ : state) {
    ExecResult result = run_command_job(request, home);
    if (result.exit_code != 0) {
      state.SkipWithError("the command failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunCommandJob)->UseRealTime()->Unit(benchmark::kMillisecond);

using Command = asio::awaitable<Result<std::string>> (*)(AppContext&, json::Value);

Result<std::string> call(Runtime& runtime, AppContext& ctx, Command command, json::Value args) {
  std::promise<Result<std::string>> promise;
  auto future = promise.get_future();
  runtime.spawn([](AppContext& ctx, Command command, json::Value args,
                   std::promise<Result<std::string>>& promise) -> asio::awaitable<void> {
    promise.set_value(co_await command(ctx, std::move(args)));
  }(ctx, command, std::move(args), promise));
  return future.get();
}

// An approved `true` end to end: local_exec_ask (the dialog answered "Run once" at once) and then
// local_exec_run with the grant, both as tasks on the async runtime.
void BM_AskAndRun(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "velmora-exec-bench";
  fs::create_directories(dir);
  fake::FakeAccessibility ax;
  platform::FakeServices services;
  LocalApp local_app(dir / "local-app.json", LocalAppPrefs{});
  LocalExec local_exec(dir / "local-exec.json", DeviceState{"dev_bench", Policy::Ask});
  Runtime runtime(2, 4);
  AppContext ctx{services, ax, runtime, local_app, local_exec};
  std::string request = R"({"requestId":"apr_bench","botName":"Bench","command":"true",)"
                        R"("expiresAtMs":18446744073709551615})";
  for (auto _ : state) {
    services.push_answer(platform::DialogChoice::Ok);
    auto ask =
        call(runtime, ctx, &local_exec_ask, json::parse(R"({"request":)" + request + "}").value());
    auto answer = json::parse(ask.ok() ? *ask : "");
    const json::Value* grant = answer.ok() ? answer->find("grant") : nullptr;
    if (!grant || !grant->is_string()) {
      state.SkipWithError("the ask did not grant");
      break;
    }
    auto run = call(
        runtime, ctx, &local_exec_run,
        json::parse(R"({"request":)" + request + R"(,"grant":)" + json::quoted(grant->text()) + "}")
            .value());
    if (!run.ok() || run->find(R"("exitCode":0)") == std::string::npos) {
      state.SkipWithError("the run did not succeed");
      break;
    }
  }
  runtime.shutdown();
  fs::remove_all(dir);
}
BENCHMARK(BM_AskAndRun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
