// End-to-end driver of the shell: starts the real shell (GTK window, WebKit page served from the
// embedded assets, the real bridge and permission table) and runs a case file of JSON lines
// against it, printing one JSON line per case. Cases:
//   {"call": KEY, "args": {...}, "window": "main", "page": "app"|"other"|"blank",
//    "acl": true (print only whether the call was admitted), "dialog": BUTTON (click it)}
//   (a string "<grant>" anywhere in args stands for the grant of the last ask answer, null
//   before any)
//   {"step": "fetch", "url": U}          a fetch from the page; reports a policy violation
//   {"step": "inline-script"}            an inline script added to the page; did it run?
//   {"step": "navigate", "url": U}       the page sets location.href; what the policy decided
//   {"step": "open", "url": U}           window.open(U); {"step": "click-blank", ...} a link
//   {"step": "opened", "count": N}       the URLs the system handler received so far
//   {"step": "close-main"}               the main window's close, as its close button does
//   {"step": "tray", "item": TEXT}       activates the tray menu's item with that text
//   {"step": "screenshot"}               once the page shows its settings, grabs the main
//                                        window's pixels from the display and prints the
//                                        rendering mode, the view's hardware-acceleration
//                                        policy and which of the settings' texts are drawn
// Calls may also carry:
//   "async": NAME     the call runs on while the next cases go on; its line is printed by
//                     {"step": "await", "name": NAME}; {"step": "pending", "name": NAME} tells
//                     whether it has answered yet
//   "save": {VAR: PATH}   keeps parts of the answer; a string "<VAR>" or "<VAR.PATH>" anywhere in
//                     later args stands for that value ("<grant>" is always the last grant)
//   "show": {LABEL: PATH} prints only these parts of the answer instead of all of it
//   "within_ms": N    the line also tells whether the answer came within N ms of the call
//                     ("inTime")
// A PATH walks the answer {"ok": ...} or {"err": ...}: keys joined by dots, "[N]" an array item,
// "[k=v,k2=v2]" the first array item whose fields have these texts.
// Desktop steps (apps come from VELMORA_E2E_APPS, see main):
//   {"step": "start", "app": NAME, "args": [...], "id": APP_ID}  starts the app (NAME is a
//                     program when no app of that name is listed) and waits until it is on the
//                     accessibility bus with a window; "wm": true waits for a window manager
//                     instead of an app id
//   {"step": "dialog", "press": BUTTON, "wait_ms": N}  waits for a confirmation dialog (after N ms,
//                     so that a dialog that should not come has time to), prints how many are open
//                     and the first one's texts, and presses its button; "keys": KEYS types these
//                     keys instead (e.g. "Tab Return"); "geometry": true also prints whether the
//                     dialog and its buttons lie within the screen; "queued": N first waits
//                     until N more dialogs wait their turn behind it and prints how many do
//   Dialogs are answered as the user does: once the dialog takes input, a real pointer click
//   (XTEST, from the driver itself) on the button, or real key presses (xdotool). When the dialog
//   has no focus the driver brings it forward first, as a user clicking a window's entry in a task
//   bar would; once a call's dialog is answered, the window that was in front before the call comes
//   back.
//   {"step": "dialog-atspi", "press": BUTTON}      another process performs the button's "click"
//                     action over the accessibility bus; prints whether the dialog took it
//   {"step": "dialog-synthetic", "press": BUTTON}  moves the pointer over the button (XTEST),
//                     clicks it with an event sent to its window (xdotool click --window) and
//                     types Tab, Return, space and Escape with events sent to the dialog's window
//                     (XSendEvent); prints whether the dialog took any
//   {"step": "dialog-early", "press": BUTTON}      a real click on the button as soon as the
//                     dialog has the focus, before its buttons take input; prints whether taken
//   {"step": "activate", "window": LABEL}  brings the shell's window to the front
//   {"step": "key", "keys": KEYS, "after_ms": N, "front": NAME}  after N ms and once the started
//                     app NAME is in front, types the keys with xdotool
//   {"step": "stop", "app": NAME}        ends the started app NAME
//   {"step": "a11y-restart"}             kills the session's accessibility bus and registry, then
//                     switches accessibility on again (which starts them anew) and prints whether
//                     the shell's backend finds the bus trusted again
// Pages: "app" is the start page of the embedded origin, "other" a page of another origin put
// into the window by the driver (bypassing the navigation policy, to test the bridge alone),
// "blank" about:blank reached by the page itself. "window": "other" is a second window that the
// driver opens on the start page.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "case_file.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/leak_check.hpp"
#include "driver.hpp"
#include "lib/events.hpp"
#include "lib/run.hpp"
#include "platform/ax.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/shell_program.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  // The toolkit reads the command line itself, so the apps a case may start come in
  // VELMORA_E2E_APPS: "--app NAME ARGV..." one word a line.
  if (argc != 2) {
    std::cerr << "usage: shell_driver CASES.jsonl\n";
    return 2;
  }
  e2e::AppTable apps;
  if (const char* listed = std::getenv("VELMORA_E2E_APPS")) {
    std::istringstream words(listed);
    std::string word, current;
    while (std::getline(words, word)) {
      if (word.empty()) continue;
      if (word == "--app") {
        if (!std::getline(words, current)) break;
        apps[current].clear();
      } else if (!current.empty()) {
        apps[current].push_back(word);
      }
    }
  }
  auto cases = e2e::read_cases(argv[1]);
  std::size_t first = 0;
  if (const char* resume = std::getenv("VELMORA_E2E_RESUME")) {
    first = std::strtoul(resume, nullptr, 10);
    const char* key = std::getenv("VELMORA_E2E_RESUME_KEY");
    std::cout << "{\"call\":" << json::quoted(key ? key : "") << ",\"restarted\":true}"
              << std::endl;
    ::unsetenv("VELMORA_E2E_RESUME");
  }

  testing::ShellProgram program;
  auto app = program.build();
  if (!app.ok()) {
    std::cerr << "error while building velmora: " << app.error().message << "\n";
    return 2;
  }
  auto& shell = app.value()->gtk_shell();
  std::unique_ptr<e2e::Driver> driver;
  shell.on_ready([&](platform::gtk::GtkShell& s) {
    driver =
        std::make_unique<e2e::Driver>(s, *program.ax, std::move(apps), std::move(cases), first);
    driver->start();
  });
  int code = app.value()->run(&on_run_event);
  std::cout.flush();
  std::fflush(nullptr);
  check_leaks_before_exit();
  _exit(code);
}
