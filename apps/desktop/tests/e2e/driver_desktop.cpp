/*
 * Runs a case's desktop steps: starting and stopping apps, waiting for and answering the shell's
 * confirmation dialogs, sending keys, and restarting the accessibility bus. Each step waits on the
 * main loop through poll_until or a GLib timeout, prints one JSON line and calls next, or calls
 * fail. Dialog steps use m_shell.confirmations().shown_count() as a serial: a changed count, or no
 * visible dialog, means the dialog was answered. Work that blocks on the accessibility bus runs on
 * detached threads that only set a shared atomic flag, which the main loop polls.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "desktop_tools.hpp"
#include "driver.hpp"
#include "driver_page.hpp"
#include "x11_front.hpp"

namespace velmora::e2e {
std::unique_ptr<testing::ChildProcess> Driver::spawn(const std::vector<std::string>& argv) {
  // Flushing before the swap sends buffered driver lines to the real stdout. The child inherits fd
  // 1 while it still points at stderr. If dup fails, stdout stays on stderr.
  std::cout.flush();
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto child = std::make_unique<testing::ChildProcess>(argv);
  if (saved >= 0) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  return child;
}

void Driver::start_app(const json::Value& spec) {
  std::string name = text_of(spec, "app", "");
  std::vector<std::string> argv{name};
  // A name found in the app table starts that table's command line; any other name is run as the
  // program itself. Extra args are appended in both cases.
  if (auto known = m_apps.find(name); known != m_apps.end()) argv = known->second;
  if (const json::Value* extra = spec.find("args"); extra && extra->is_array()) {
    for (const auto& a : extra->items()) argv.push_back(scalar_text(a));
  }
  auto report = [this, name](bool ready) {
    if (!ready) return fail(name + " did not come up");
    print("{\"step\":\"start\",\"app\":" + json::quoted(name) + ",\"ready\":true}");
    next();
  };
  if (spec.find("wm") && spec.find("wm")->is_bool() && spec.find("wm")->as_bool()) {
    // Started once the display takes clients (else it ends at once), and again should it end.
    m_children.push_back(std::make_unique<testing::ChildProcess>());
    // An index is captured, not a reference, because later pushes can reallocate m_children.
    std::size_t slot = m_children.size() - 1;
    return poll_until(
        [this, slot, argv] {
          if (testing::window_manager_running()) return true;
          if (!testing::display_accepts_clients()) return false;
          if (m_children[slot]->exited()) m_children[slot] = spawn(argv);
          return false;
        },
        kDeadlineMs, report);
  }
  std::string id = text_of(spec, "id", "");
  m_children.push_back(spawn(argv));
  // The pid is kept under the app's name for send_keys (the "front" check) and stop_app.
  m_app_pids[name] = m_children.back()->pid();
  // The bus is asked on a thread of its own: the shell answers the bus on this one.
  auto ready = std::make_shared<std::atomic<int>>(0);
  // ready is 0 while waiting, 1 once the first running application for id has a focused window
  // element, and 2 when kAppStartDeadline passes first. The thread captures m_ax by reference.
  std::thread([&ax = m_ax, id, ready] {
    bool on_bus = testing::wait_until(
        [&ax, &id] {
          auto apps = ax.running_applications(id);
          if (apps.empty()) return false;
          auto app = ax.create_application(apps[0].pid);
          if (!app) return false;
          auto window = ax.copy_attribute_value(app, ax::kFocusedWindow);
          auto* element = std::get_if<ax::Element>(&window);
          return element && *element != nullptr;
        },
        kAppStartDeadline);
    ready->store(on_bus ? 1 : 2);
  }).detach();
  // The report deadline runs 5 s past the thread's, normally leaving room for its verdict. With
  // 100 s this is 105000 ms; a flag still at 0 then reports not ready.
  constexpr int kReportMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kAppStartDeadline).count() + 5000;
  poll_until([ready] { return ready->load() != 0; }, kReportMs,
             [ready, report](bool) { report(ready->load() == 1); });
}

ConfirmationDialog* Driver::shown_dialog() {
  ConfirmationDialog* d = m_shell.confirmations().current();
  // Null when no dialog is current, it has no window yet, or its window is hidden.
  return d && d->window() && gtk_widget_get_visible(d->window()) ? d : nullptr;
}

void Driver::when_dialog_ready(const std::string& label, bool armed, std::shared_ptr<bool> pending,
                               std::function<void(ConfirmationDialog*)> then) {
  // Zero means focused, or not yet seen without focus. Otherwise it holds when the dialog was last
  // seen without focus or last nudged, so a dialog that stays unfocused is brought forward about
  // every kFocusNudgeMs.
  auto unfocused_since = std::make_shared<gint64>(0);
  poll_until(
      [this, label, armed, pending, unfocused_since] {
        // The pending flag is checked first, so an answered call ends the wait even while a dialog
        // is showing.
        if (pending && !*pending) return true;
        ConfirmationDialog* d = shown_dialog();
        if (!d || !d->button(label)) return false;
        if (gtk_window_is_active(GTK_WINDOW(d->window()))) {
          *unfocused_since = 0;
          return !armed || d->accepts_input();
        }
        gint64 now = g_get_monotonic_time();
        if (*unfocused_since == 0) *unfocused_since = now;
        if (now - *unfocused_since > kFocusNudgeMs * 1000LL) {
          bring_forward(*d);
          *unfocused_since = now;
        }
        return false;
      },
      kCallDeadlineMs,
      [this, label, pending, then](bool ok) {
        // An answered call takes precedence over a timeout, so a call that needed no dialog never
        // fails here.
        if (pending && !*pending) return then(nullptr);
        if (!ok) return fail("no dialog with a button " + label + " took input");
        then(shown_dialog());
      });
}

bool Driver::real_input(ConfirmationDialog& dialog, const std::string& label,
                        const std::string& keys) {
  if (!keys.empty()) {
    // Keys are split into words and typed 80 ms apart. Without keys the button's centre, in root
    // coordinates, is clicked instead.
    std::vector<std::string> args{"key", "--delay", "80"};
    for (auto& k : words(keys)) args.push_back(k);
    return xdotool(args);
  }
  int x = 0, y = 0;
  GtkWidget* button = dialog.button(label);
  if (!button || !root_center(button, x, y)) return false;
  // Real pointer input, through XTEST from this process: the pointer may already rest on the
  // button (the same button of the previous dialog), when a move makes no motion to wait for.
  return xtest_click(x, y);
}

void Driver::answer_for_real(const std::string& label, const std::string& keys, int tries,
                             std::function<void(bool)> then) {
  when_dialog_ready(
      label, true, nullptr, [this, label, keys, tries, then](ConfirmationDialog* dialog) {
        // The serial is read before the input, so a dialog that closes, or is replaced by the next
        // one, counts as answered.
        std::uint64_t serial = m_shell.confirmations().shown_count();
        if (!real_input(*dialog, label, keys)) return fail("no real input reached the display");
        restore_front(x11_window_id(dialog->window()));
        poll_until(
            [this, serial] {
              return !shown_dialog() || m_shell.confirmations().shown_count() != serial;
            },
            kAnswerWaitMs,
            [this, label, keys, tries, then](bool answered) {
              // Each retry waits again for the dialog to be ready. With kClickTries 3 there are at
              // most three inputs, each given kAnswerWaitMs.
              if (answered || tries <= 1) return then(answered);
              answer_for_real(label, keys, tries - 1, then);
            });
      });
}

void Driver::restore_front(unsigned long dialog_window) {
  // The exchange clears the saved window, so it is restored at most once per call. A window
  // manager is required because windowactivate asks it to switch the active window.
  auto front = std::exchange(m_front_before, std::nullopt);
  if (!front || *front == dialog_window || !testing::window_manager_running()) return;
  xdotool({"windowactivate", "--sync", std::to_string(*front)});
}

void Driver::handle_dialog(const json::Value& spec) {
  std::uint64_t wait_ms = 0;
  if (const json::Value* n = spec.find("wait_ms")) wait_ms = n->as_u64().value_or(0);
  std::string press = text_of(spec, "press", "");
  std::string keys = text_of(spec, "keys", "");
  bool geometry =
      spec.find("geometry") && spec.find("geometry")->is_bool() && spec.find("geometry")->as_bool();
  std::optional<std::uint64_t> queued;
  // A non-numeric "queued" becomes 0, which any queue length satisfies.
  if (const json::Value* n = spec.find("queued")) queued = n->as_u64().value_or(0);
  auto look = [this, press, keys, geometry, queued] {
    poll_until(
        [this, geometry, queued] {
          ConfirmationDialog* d = shown_dialog();
          if (queued && m_shell.confirmations().waiting() < *queued) return false;
          // The geometry is read once the dialog is on screen with its final size.
          return d && (!geometry || gtk_widget_get_mapped(d->window()));
        },
        kCallDeadlineMs,
        [this, press, keys, geometry, queued](bool) {
          auto dialogs = open_dialogs();
          if (dialogs.empty()) return fail("no dialog came");
          json::Writer w;
          w.begin_object().key("step").string("dialog");
          w.key("open").number(static_cast<std::uint64_t>(dialogs.size()));
          if (queued) {
            w.key("queued").number(static_cast<std::uint64_t>(m_shell.confirmations().waiting()));
          }
          w.key("text").string(dialogs[0]->title()).key("detail").string(dialogs[0]->body());
          if (geometry) write_geometry(w, *dialogs[0]);
          w.end_object();
          print(w.take());
          if (press.empty() && keys.empty()) return next();
          // With only keys given, the deny button's label serves just to wait until the dialog is
          // ready; the keys do the answering.
          answer_for_real(press.empty() ? deny_label(*dialogs[0]) : press, keys, kClickTries,
                          [this, press](bool answered) {
                            if (!answered) return fail("the dialog did not take " + press);
                            next();
                          });
        });
  };
  if (wait_ms == 0) return look();
  // The one-shot timeout removes itself after running, and its destroy notify then frees the boxed
  // callback.
  auto box = std::make_unique<std::function<void()>>(std::move(look));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait_ms),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box.release(),
      [](gpointer data) {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
      });
}

void Driver::try_to_answer(const json::Value& spec, const std::string& step) {
  std::string press = text_of(spec, "press", "");
  // Early and burst input does not wait for the dialog to take input, so it lands inside the
  // dialog's delay. Every other way waits until the dialog is armed.
  bool early = step == "dialog-early" || step == "dialog-burst";
  when_dialog_ready(press, !early, nullptr, [this, step, press](ConfirmationDialog* dialog) {
    std::uint64_t serial = m_shell.confirmations().shown_count();
    auto report = [this, step, press, serial](std::string how) {
      poll_until(
          [this, serial] {
            return !shown_dialog() || m_shell.confirmations().shown_count() != serial;
          },
          kSettleMs,
          [this, step, press, how](bool taken) {
            json::Writer w;
            w.begin_object().key("step").string(step).key("press").string(press);
            // The line counts the first click plus the burst: 1 + kBurstClicks = 20.
            if (step == "dialog-burst") w.key("clicks").number(std::uint64_t{kBurstClicks + 1});
            if (!how.empty()) w.key("action").string(how);
            w.key("taken").boolean(taken);
            w.key("open").number(static_cast<std::uint64_t>(open_dialogs().size()));
            w.end_object();
            print(w.take());
            next();
          });
    };
    if (step == "dialog-early") {
      // Clicked from this process the moment the dialog has the focus: starting a helper
      // program first could take longer than the delay on a busy machine.
      int x = 0, y = 0;
      if (!root_center(dialog->button(press), x, y)) return fail("no button " + press);
      if (!xtest_click(x, y)) return fail("the display has no XTEST");
      return report("");
    }
    if (step == "dialog-burst") {
      // A user clicking again and again at one spot, quicker than the dialog's delay, from the
      // moment it has the focus: real clicks (XTEST) on the button, every kBurstIntervalMs.
      int x = 0, y = 0;
      if (!root_center(dialog->button(press), x, y)) return fail("no button " + press);
      // One click is sent at once, and each tick sends one more until left reaches 0. With 19 and
      // 120 ms, clicks fall at 0, 120 … 2280 ms, and the tick at 2400 ms reports.
      auto left = std::make_shared<int>(kBurstClicks);
      auto tick =
          std::make_unique<std::function<gboolean()>>([this, x, y, left, report]() -> gboolean {
            if (*left == 0) {
              report("");
              return G_SOURCE_REMOVE;
            }
            --*left;
            if (!xtest_click(x, y)) {
              fail("the display has no XTEST");
              return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
          });
      xtest_click(x, y);
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, kBurstIntervalMs,
          [](gpointer data) -> gboolean {
            return (*static_cast<std::function<gboolean()>*>(data))();
          },
          tick.release(),
          [](gpointer data) {
            std::unique_ptr<std::function<gboolean()>> owned(
                static_cast<std::function<gboolean()>*>(data));
          });
      return;
    }
    if (step == "dialog-synthetic") {
      int x = 0, y = 0;
      if (!root_center(dialog->button(press), x, y)) return fail("no button " + press);
      std::string xid = std::to_string(x11_window_id(dialog->window()));
      // The pointer really moves over the button; the click and the keys are sent events.
      bool sent = xtest_move(x, y) && xdotool({"click", "--window", xid, "1"});
      for (const char* key : {"Tab", "Return", "space", "Escape"})
        sent = sent && send_key_event(dialog->window(), key);
      if (!sent) return fail("the synthetic input was not sent");
      return report("");
    }
    // Otherwise the atspi-press helper from the app table is given this process's pid and the
    // button label, and report is handed to run_helper.
    auto helper = m_apps.find("atspi-press");
    if (helper == m_apps.end()) return fail("no atspi-press helper was given");
    std::vector<std::string> argv = helper->second;
    argv.push_back(std::to_string(::getpid()));
    argv.push_back(press);
    run_helper(argv, report);
  });
}

void Driver::send_keys(const json::Value& spec) {
  std::string keys = text_of(spec, "keys", "");
  std::string front = text_of(spec, "front", "");
  std::uint64_t after_ms = 0;
  if (const json::Value* n = spec.find("after_ms")) after_ms = n->as_u64().value_or(0);
  std::optional<long> front_pid;
  if (!front.empty()) {
    auto found = m_app_pids.find(front);
    if (found == m_app_pids.end()) return fail("no started app " + front);
    front_pid = found->second;
  }
  auto started = g_get_monotonic_time();
  poll_until(
      [started, after_ms, front_pid] {
        // Keys wait at least after_ms and, with "front", until that started app's pid is the
        // frontmost one.
        if (g_get_monotonic_time() - started < static_cast<gint64>(after_ms) * 1000) return false;
        return !front_pid || frontmost_pid() == *front_pid;
      },
      kDeadlineMs,
      [this, keys, front](bool ok) {
        if (!ok) return fail(front + " never came to the front");
        // The keys string is passed to xdotool as a single argument. g_spawn_sync holds the main
        // loop until xdotool exits.
        gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("key"),
                         const_cast<gchar*>(keys.c_str()), nullptr};
        gint status = 0;
        GError* error = nullptr;
        bool ran = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                nullptr, nullptr, &status, &error);
        if (error) g_error_free(error);
        if (!ran || !g_spawn_check_wait_status(status, nullptr)) return fail("xdotool failed");
        json::Writer w;
        w.begin_object().key("step").string("key").key("keys").string(keys);
        if (!front.empty()) w.key("front").string(front);
        w.end_object();
        print(w.take());
        next();
      });
}

namespace {

// The process that owns `name` on the session bus, or 0.
pid_t bus_name_owner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return 0;
  }
  // The bus daemon reports the owner's pid, with a 5 s timeout. Any failure gives 0, which the
  // caller reads as no accessibility bus.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  // Non-numeric entries of /proc are skipped. So are processes that vanish before their stat is
  // read, because getline then fails.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name is in parentheses and may hold spaces: the fields go on after the last.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    // After the last ')' come the state and then the parent pid. For example, "123 (a b) S 1 …"
    // yields state "S" and parent 1.
    rest >> state >> parent;
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent));
  }
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, in breadth-first order, so an index is used instead of
  // iterators that push_back could invalidate.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, parent] : parents)
      if (parent == tree[i]) tree.push_back(pid);
  }
  return tree;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  // A zombie counts as gone: "42 (x) Z 1" has " Z " right after the ')', so it is not alive. An
  // unreadable stat also means gone.
  return close != std::string::npos && line.find(" Z ", close) != close + 1;
}

}  // namespace

void Driver::stop_app(const json::Value& spec) {
  std::string name = text_of(spec, "app", "");
  auto known = m_app_pids.find(name);
  if (known == m_app_pids.end()) return fail("no started app " + name);
  // Every child with the kept pid is stopped, but it stays in m_children. Erasing the name makes a
  // second stop of the same app fail.
  for (auto& child : m_children) {
    if (child && child->pid() == known->second) child->stop();
  }
  m_app_pids.erase(known);
  print("{\"step\":\"stop\",\"app\":" + json::quoted(name) + "}");
  next();
}

void Driver::restart_accessibility_bus() {
  pid_t launcher = bus_name_owner("org.a11y.Bus");
  if (launcher <= 0) return fail("the session has no accessibility bus");
  std::vector<pid_t> tree = process_tree(launcher);
  // The launcher that owns org.a11y.Bus and every process below it get SIGKILL.
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  // The bus's own processes go first; then the desktop switches accessibility on again, which
  // starts a new bus, and the shell's backend must find it (on a thread: the shell answers the
  // bus on this one).
  auto trusted = std::make_shared<std::atomic<int>>(0);
  // The thread waits up to 20 s for every killed process to be gone, then up to 30 s for the
  // backend to report trust again. The flag is 1 only when both waits succeed.
  std::thread([&ax = m_ax, tree, trusted] {
    bool gone = testing::wait_until(
        [&tree] {
          for (pid_t pid : tree)
            if (alive(pid)) return false;
          return true;
        },
        std::chrono::seconds(20));
    bool back = gone && testing::wait_until([&ax] { return ax.is_process_trusted_with_prompt(); },
                                            std::chrono::seconds(30));
    trusted->store(back ? 1 : 2);
  }).detach();
  // A poll that times out leaves the flag at 0, which prints trusted false like a failed restart,
  // and the case goes on either way.
  poll_until([trusted] { return trusted->load() != 0; }, kCallDeadlineMs,
             [this, trusted](bool) {
               print(std::string("{\"step\":\"a11y-restart\",\"trusted\":") +
                     (trusted->load() == 1 ? "true" : "false") + "}");
               next();
             });
}

}  // namespace velmora::e2e
