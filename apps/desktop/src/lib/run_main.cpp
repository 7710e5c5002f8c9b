// The program's path through start-up, over the backends linked into it (kept apart from
// run.cpp so that tests can link the assembly without a real backend).
#include <unistd.h>

#include <cstdio>

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/leak_check.hpp"
#include "core/random.hpp"
#include "lib/command_line.hpp"
#include "lib/events.hpp"
#include "lib/run.hpp"
#include "platform/ax.hpp"

namespace velmora {

void run() {
  auto builder = platform::default_builder();
  auto ax = platform::default_accessibility();
  Runtime runtime(kRuntimeWorkers, kRuntimeBlockingThreads);
  CommandEnv env{*ax, runtime};
  assemble(*builder, env, std::string(kAssetScheme));

  auto context = build_context_on_own_thread();
  // --version and --help answer before anything needs the display.
  const auto& schemes = context->deep_link.desktop_schemes;
  if (auto answer = answer_command_line(own_command_line(), context->product_name, context->version,
                                        schemes.empty() ? "velmora" : schemes.front())) {
    std::fputs(answer->text.c_str(), stdout);
    std::fflush(nullptr);
    _exit(answer->exit_code);
  }
  auto app = builder->build(app_config(std::move(context)));
  if (!app.ok()) fatal("error while building velmora", app.error());

  int code = app.value()->run(&on_run_event);
  // Tasks still running end with the process; nothing is unwound.
  std::fflush(nullptr);
  check_leaks_before_exit();
  _exit(code);
}

}  // namespace velmora
