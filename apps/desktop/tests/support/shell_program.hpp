// The program's own start-up over the GTK backend, for the programs that drive the real shell
// from inside (the e2e driver, the start-up benchmark): the same accessibility backend, runtime,
// assembly and configuration as the program, and the GTK application to hook into before it runs.
// Header only, so that a build without the tests (the benchmarks') can use it too.
#pragma once

#include <memory>

#include "core/async.hpp"
#include "lib/assets.hpp"
#include "lib/run.hpp"
#include "platform/ax.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace velmora::testing {

struct ShellProgram {
  ShellProgram() { assemble(builder, env, std::string(kAssetScheme)); }

  // Builds the application from the program's configuration; run() it to start the shell.
  Result<std::unique_ptr<platform::gtk::GtkApp>> build() {
    return builder.build_gtk(app_config(build_context_on_own_thread()));
  }

  platform::gtk::GtkBuilder builder;
  std::unique_ptr<ax::Accessibility> ax = platform::default_accessibility();
  Runtime runtime{kRuntimeWorkers, kRuntimeBlockingThreads};
  CommandEnv env{*ax, runtime};
};

}  // namespace velmora::testing
