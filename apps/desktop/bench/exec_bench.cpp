// The cost of running an approved command beside the bare minimum: a raw posix_spawn + waitpid
// of the same `zsh -lc true`. Real time is what counts: the work happens in child processes.
//
// Every run, on both sides, starts after an untimed pause, as a real one starts after the user has
// read the dialog: the machine is at rest, and the work the app does while the dialog is open
// (starting the run's supervisor) is done. Without it, the runs would follow each other within a
// millisecond, the leftovers of one (a supervisor exiting, reader threads ending) still busy when
// the next begins, which no user can make happen.
//
// The approved run and the run job are measured in pairs with raw spawns, run alternately in one
// loop: back to back, raw spawns of the same shell find the machine as the last one left it (its
// caches, its idle processors), which no approved run, coming after a dialog and a supervisor's
// start, can. The raw spawns alone are measured too, for comparison.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "local_exec/exec_cwd.hpp"
#include "local_exec/exec_request.hpp"
#include "local_exec/exec_run.hpp"
#include "platform/app_context.hpp"
#include "platform/fake/fake_ax.hpp"
#include "platform/fake/fake_services.hpp"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Far longer than a supervisor takes to start, far shorter than anyone reads a dialog.
constexpr auto kReadingPause = 20ms;

// The bare minimum: a raw posix_spawn + waitpid of the same command, which answers false when the
// shell could not be started.
bool raw_spawn_and_wait() {
  char shell[] = "/bin/zsh";
  char flag[] = "-lc";
  char command[] = "true";
  char* argv[] = {shell, flag, command, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Raw spawns one after the other, with nothing else between them than the pause.
void BM_RawSpawnWaitpid(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kReadingPause);
    state.ResumeTiming();
    if (!raw_spawn_and_wait()) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_RawSpawnWaitpid)->UseRealTime()->Unit(benchmark::kMillisecond);

// Seconds that `fn` takes.
template <class F>
double timed(F&& fn) {
  const auto start = MonotonicClock::now();
  fn();
  return std::chrono::duration<double>(MonotonicClock::now() - start).count();
}

// Which side of a pair a benchmark reports.
enum Side : std::int64_t { Ours = 0, Raw = 1 };

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A pair: each iteration runs a raw spawn and our side (`prepare` untimed, then `run` timed), one
// after the other, each after the same pause, and reports the time of the side that `state` names.
// So both sides meet the same machine: each follows a run of the other, and a change in the host's
// speed weighs on both alike. Our side also reports "ratio", the median of its iterations' ratios
// to the raw spawn just before. `run` answers an error text, empty on success.
template <class Prepare, class Run>
void run_pair(benchmark::State& state, Prepare prepare, Run run) {
  const bool report_raw = state.range(0) == Raw;
  std::vector<double> ratios;
  for (auto _ : state) {
    std::this_thread::sleep_for(kReadingPause);
    bool spawned = false;
    const double raw = timed([&] { spawned = raw_spawn_and_wait(); });
    std::string failure = spawned ? prepare() : "posix_spawn failed";
    std::this_thread::sleep_for(kReadingPause);
    double ours = 0;
    if (failure.empty()) ours = timed([&] { failure = run(); });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(report_raw ? raw : ours);
    ratios.push_back(ours / raw);
  }
  if (!report_raw) state.counters["ratio"] = median(std::move(ratios));
}

// Registers both sides of a pair: "raw:0" reports ours, "raw:1" the raw spawns.
void as_pair(benchmark::internal::Benchmark* b) {
  b->ArgName("raw")->Arg(Ours)->Arg(Raw)->UseManualTime()->Unit(benchmark::kMillisecond);
}

ExecRequest true_request() {
  ExecRequest r;
  r.request_id = "apr_bench";
  r.bot_name = "Bench";
  r.command = "true";
  r.expires_at_ms = ~std::uint64_t{0};
  return r;
}

// One run of `true` by the job; an empty text when it succeeded.
std::string run_true(const ExecRequest& request, const std::string& home,
                     spawn::SupervisorSlot& supervisors) {
  ExecResult result = run_command_job(request, home, supervisors);
  return result.exit_code == 0 ? "" : "the command failed";
}

// The run job alone, as the app runs it (the supervisor started ahead, output readers, polling,
// sweep, collection), beside raw spawns.
void BM_RunCommandJob(benchmark::State& state) {
  ExecRequest request = true_request();
  std::string home = exec_home_directory();
  spawn::SupervisorSlot supervisors;
  run_pair(
      state,
      [&] {
        supervisors.prepare();  // the app starts it when it opens the dialog
        return std::string();
      },
      [&] { return run_true(request, home, supervisors); });
}
BENCHMARK(BM_RunCommandJob)->Apply(as_pair);

// The same when the run starts its own supervisor (none was started ahead of it): the slot is never
// prepared, and each run reaps the one before it, as in the app.
void BM_RunCommandJobColdSupervisor(benchmark::State& state) {
  ExecRequest request = true_request();
  std::string home = exec_home_directory();
  spawn::SupervisorSlot supervisors;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kReadingPause);
    state.ResumeTiming();
    if (std::string failure = run_true(request, home, supervisors); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
}
BENCHMARK(BM_RunCommandJobColdSupervisor)->UseRealTime()->Unit(benchmark::kMillisecond);

using Command = asio::awaitable<Result<std::string>> (*)(AppContext&, json::Value);

std::future<Result<std::string>> start(Runtime& runtime, AppContext& ctx, Command command,
                                       json::Value args) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  runtime.spawn(
      [](AppContext& ctx, Command command, json::Value args,
         std::shared_ptr<std::promise<Result<std::string>>> promise) -> asio::awaitable<void> {
        promise->set_value(co_await command(ctx, std::move(args)));
      }(ctx, command, std::move(args), promise));
  return future;
}

// Approved runs of `true` through the real commands, both as tasks on the async runtime:
// local_exec_ask, its dialog answered "Run once", then local_exec_run with the grant.
class ApprovedRuns {
 public:
  ApprovedRuns() {
    std::filesystem::create_directories(m_dir);
    m_services.hold_dialogs();
  }
  ~ApprovedRuns() {
    m_services.release_dialogs();
    m_runtime.shutdown();
    std::filesystem::remove_all(m_dir);
  }
  ApprovedRuns(const ApprovedRuns&) = delete;
  ApprovedRuns& operator=(const ApprovedRuns&) = delete;

  // Starts the ask; true once its dialog is open.
  bool ask() {
    m_services.push_answer(platform::DialogChoice::Ok);
    m_asking = start(m_runtime, m_ctx, &local_exec_ask,
                     json::parse(R"({"request":)" + m_request + "}").value());
    return m_services.wait_open_dialogs(1);
  }

  // Clicks "Run once", then runs with the grant; an empty text on success.
  std::string click_and_run() {
    m_services.release_one_dialog();
    auto ask = m_asking.get();
    auto answer = json::parse(ask.ok() ? *ask : "");
    const json::Value* grant = answer.ok() ? answer->find("grant") : nullptr;
    if (!grant || !grant->is_string()) return "the ask did not grant";
    auto run = start(m_runtime, m_ctx, &local_exec_run,
                     json::parse(R"({"request":)" + m_request + R"(,"grant":)" +
                                 json::quoted(grant->text()) + "}")
                         .value())
                   .get();
    if (!run.ok() || run->find(R"("exitCode":0)") == std::string::npos) {
      return "the run did not succeed";
    }
    return "";
  }

 private:
  const std::filesystem::path m_dir = std::filesystem::temp_directory_path() / "velmora-exec-bench";
  fake::FakeAccessibility m_ax;
  platform::FakeServices m_services;
  LocalApp m_local_app{m_dir / "local-app.json", LocalAppPrefs{}};
  LocalExec m_local_exec{m_dir / "local-exec.json", DeviceState{"dev_bench", Policy::Ask}};
  Runtime m_runtime{2, 4};
  AppContext m_ctx{m_services, m_ax, m_runtime, m_local_app, m_local_exec};
  const std::string m_request = R"({"requestId":"apr_bench","botName":"Bench","command":"true",)"
                                R"("expiresAtMs":18446744073709551615})";
  std::future<Result<std::string>> m_asking;
};

// An approved `true`, beside raw spawns: from the click on "Run once" to the run's answer (the
// rest of the ask, its answer, and local_exec_run). The request comes to an app at rest, and the
// user reads the dialog.
void BM_ApprovedRun(benchmark::State& state) {
  ApprovedRuns runs;
  run_pair(
      state, [&] { return runs.ask() ? std::string() : std::string("the ask showed no dialog"); },
      [&] { return runs.click_and_run(); });
}
BENCHMARK(BM_ApprovedRun)->Apply(as_pair);

// What comes before the approval: from the request to its dialog on the screen.
void BM_AskUntilDialog(benchmark::State& state) {
  ApprovedRuns runs;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kReadingPause);
    state.ResumeTiming();
    const bool shown = runs.ask();
    state.PauseTiming();
    std::string failure = shown ? runs.click_and_run() : "the ask showed no dialog";
    state.ResumeTiming();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
}
BENCHMARK(BM_AskUntilDialog)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
