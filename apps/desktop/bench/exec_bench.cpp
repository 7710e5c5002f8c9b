// The cost of running an approved command beside the bare minimum: a raw posix_spawn + waitpid
// of the same `zsh -lc true`. Real time is what counts: the work happens in child processes.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "local_exec/exec_run.hpp"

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

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
