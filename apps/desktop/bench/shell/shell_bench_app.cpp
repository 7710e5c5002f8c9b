// The shell's side of the side-by-side benchmark: the real program's start-up path (assemble,
// configuration thread, build, setup, main window on the embedded start page) and the page's
// call of local_exec_status over the real bridge.
//   shell_bench_app startup     prints ms from $VELMORA_BENCH_T0_NS (CLOCK_REALTIME, set by the
//                               launcher just before the start) to the first answer of
//                               local_exec_status made as soon as the page has loaded
//   shell_bench_app roundtrip N prints the median and mean round trip of N sequential calls
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/async.hpp"
#include "lib/events.hpp"
#include "lib/run.hpp"
#include "platform/ax.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "side_by_side.h"
#include "support/shell_program.hpp"

namespace {

struct Bench {
  velmora::platform::gtk::GtkShell* shell = nullptr;
  bool roundtrip = false;
  int count = 0;
  bool started = false;
};

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  if (event != WEBKIT_LOAD_FINISHED || bench->started) return;
  bench->started = true;
  side_by_side_measure(
      view, bench->roundtrip, bench->count, "window.__VELMORA__.invoke",
      [](int code, void* d) { static_cast<Bench*>(d)->shell->exit(code); }, bench);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  Bench bench;
  if (argc < 2) return 2;
  bench.roundtrip = std::string(argv[1]) == "roundtrip";
  bench.count = argc > 2 ? std::atoi(argv[2]) : 1;
  testing::ShellProgram program;
  auto app = program.build();
  if (!app.ok()) return 2;
  auto& shell = app.value()->gtk_shell();
  bench.shell = &shell;
  shell.on_ready([&](platform::gtk::GtkShell& s) {
    auto* main = s.window("main");
    if (main) g_signal_connect(main->view, "load-changed", G_CALLBACK(on_load), &bench);
  });
  int code = app.value()->run(&on_run_event);
  std::fflush(nullptr);
  _exit(code);
}
