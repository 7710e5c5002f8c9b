// The driver of the shell's end-to-end cases: runs the cases of a case file (see
// shell_driver.cpp) against the real shell, one after the other on the main loop, and prints one
// line for each. Its members live in driver.cpp (the page steps), driver_calls.cpp (bridge calls
// and their answers) and driver_desktop.cpp (started apps, dialogs and keys).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case_file.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_session.hpp"
#include "platform/ax.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace velmora::e2e {
using platform::gtk::ConfirmationDialog;
using platform::gtk::GtkShell;
using platform::gtk::GtkWindowEntry;

// Looks at the display this seldom: each look is slow enough to hold back the toolkit's redraw,
// which runs only when nothing of default priority is due.
inline constexpr int kScreenPollMs = 250;
// How long the driver waits for a state it needs (the page loaded, a window shown or in front, a
// window manager up): generous, for first starts in a fresh system on a busy small machine.
inline constexpr int kDeadlineMs = 60000;
inline constexpr int kSettleMs = 2000;  // how long an expected non-event is given to happen anyway
inline constexpr int kFocusNudgeMs = 500;   // a dialog without focus this long is brought forward
inline constexpr int kAnswerWaitMs = 2500;  // a click that did not answer by then is tried again
inline constexpr int kClickTries = 3;
// A burst of clicks: one click and this many more, this far apart (ms).
inline constexpr int kBurstClicks = 19;
inline constexpr guint kBurstIntervalMs = 120;
inline constexpr int kCallDeadlineMs = 60000;  // an awaited call: reads and actions take seconds
inline constexpr auto kAppStartDeadline =
    std::chrono::seconds(100);  // a browser's first start is slow
inline constexpr std::string_view kStartPage = "app://localhost/index.html";
// Another origin, served by a scheme that only this driver registers.
inline constexpr std::string_view kOtherScheme = "velmora-e2e-other";
inline constexpr std::string_view kOtherOrigin = "velmora-e2e-other://elsewhere/";

class Driver {
 public:
  Driver(GtkShell& shell, ax::Accessibility& ax, AppTable apps, std::vector<Case> cases,
         std::size_t first)
      : m_shell(shell),
        m_ax(ax),
        m_apps(std::move(apps)),
        m_cases(std::move(cases)),
        m_index(first) {}

  void start();

 private:
  // ---- the cases and the page steps (driver.cpp) ------------------------------------------------

  void print(const std::string& line);
  void fail(const std::string& why);

  // The apps this driver started end before the shell does (the newest first).
  void finish(int code);

  // Records every decision of the production hooks without changing it.
  void wrap_hooks(GtkWindowEntry& entry);

  void wait_loaded(const std::string& label, const std::string& url,
                   std::function<void(bool)> then);

  void next();

  std::string text_of(const json::Value& spec, std::string_view key, std::string fallback);

  WebKitWebView* view_of(const std::string& label);

  // Puts the asked-for page into the asked-for window.
  void prepare_page(const json::Value& spec, std::function<void()> then);

  void register_other_origin();

  void run_step(const json::Value& spec, const std::string& step);

  // Waits until the page shows its settings, then until the display shows them: each text's box
  // has pixels unlike the most frequent colour (the background), which covers most of the view
  // (a view left blank or unpainted shows no text; one garbled shows no background). The step may
  // name the element to scroll to and the texts to look for ("scroll", "texts", as
  // kSettingsRectsJs takes them), and a PNG file to keep the view's pixels in ("save").
  void screenshot(const json::Value& spec);

  // The settings page as the user reads it (kSettingsJs): once it has the shell's answers, or
  // with "settled" once no change is in progress; "click" clicks an element of it first.
  void settings(const json::Value& spec);

  // One look at the display: which texts are drawn and the share of the background.
  bool check_pixels(const std::string& layout_json, std::vector<std::string>& drawn,
                    double& background);

  void report_window(const std::string& step, const std::string& item);

  // ---- bridge calls and their answers (driver_calls.cpp) ----------------------------------------

  struct PendingCall {
    std::string key;
    json::Value spec;
    bool done = false;
    std::string answer;
    std::int64_t started_us = 0;   // monotonic
    std::int64_t answered_us = 0;  // monotonic
  };

  // A string "<VAR>" or "<VAR.PATH>" becomes the kept value; every other value stays.
  Result<json::Value> substitute(const json::Value& v);

  void run_call(const json::Value& spec);

  void keep_values(const json::Value& spec, const std::string& answer);

  // The call's line; with "within_ms" in its spec, whether it answered within that time.
  void report_call(const PendingCall& call);
  // A call with "max_ms": N answers whether it answered within N ms, on a line of its own.
  void report_time(const PendingCall& call);

  void remember_grant(const std::string& answer);

  // Clicks the dialog's button with real input once the dialog shows it and takes input. A call
  // that answers without showing a dialog ends the wait (its answer line tells what happened).
  void press_when_shown(const std::string& label, std::shared_ptr<bool> pending);

  // ---- desktop steps (driver_desktop.cpp) -------------------------------------------------------

  // A started app's own output goes to stderr: stdout holds only the driver's lines.
  std::unique_ptr<testing::ChildProcess> spawn(const std::vector<std::string>& argv);

  void start_app(const json::Value& spec);

  // ---- confirmation dialogs, answered with real input -------------------------------------------

  // The confirmation dialog on screen, or null.
  ConfirmationDialog* shown_dialog();

  // Waits until the dialog on screen has the button `label`, has the focus and (when `armed`)
  // takes input, then calls `then` with it; with null when `pending` turns false first (the call
  // answered without a dialog).
  void when_dialog_ready(const std::string& label, bool armed, std::shared_ptr<bool> pending,
                         std::function<void(ConfirmationDialog*)> then);

  // Real input, as from the user's own mouse or keyboard: xdotool without --window goes through
  // XTEST.
  bool real_input(ConfirmationDialog& dialog, const std::string& label, const std::string& keys);

  // Answers the dialog on screen with real input and waits until it is gone; tries again (the
  // focus may have moved meanwhile) up to `tries` times.
  void answer_for_real(const std::string& label, const std::string& keys, int tries,
                       std::function<void(bool)> then);

  // Once a call's dialog is answered, the window that was in front before the call comes back to
  // the front, as when the user goes back to the app they were using. The input already
  // sent reaches the dialog first: the X server delivers it before the change of focus.
  void restore_front(unsigned long dialog_window);

  void handle_dialog(const json::Value& spec);

  // Tries to answer the dialog on screen in a way that is not the user's, then reports whether
  // the dialog took it (it is gone within the settle time).
  void try_to_answer(const json::Value& spec, const std::string& step);

  void send_keys(const json::Value& spec);

  // Ends a started app and waits until it is gone.
  void stop_app(const json::Value& spec);

  // Kills the session's accessibility bus and registry, as when the desktop's accessibility
  // service dies; then switches accessibility on again as the desktop would, which starts them
  // anew.
  void restart_accessibility_bus();

  GtkShell& m_shell;
  ax::Accessibility& m_ax;
  AppTable m_apps;
  std::vector<Case> m_cases;
  std::size_t m_index;
  std::vector<std::pair<std::string, bool>> m_decisions;
  std::vector<std::string> m_new_windows;
  std::map<std::string, json::Value> m_vars;
  std::map<std::string, std::shared_ptr<PendingCall>> m_pending;
  std::map<std::string, long> m_app_pids;
  std::vector<std::unique_ptr<testing::ChildProcess>> m_children;
  bool m_other_registered = false;
  std::optional<unsigned long> m_front_before;  // in front before the call that shows a dialog
};

}  // namespace velmora::e2e
