// An in-memory webview application shell for unit tests.
// Implements: windows by label (visible/minimised/focused flags, URL, hooks), the state
// registry (base class), a scripted app data directory, trays, shell-side event listeners with
// emit(), the opener (records URLs), plugin commands (a table tests fill), exit codes, scripted
// dialog answers and a log of every window operation in order, with optional failures.
// Does not implement: a page, an event loop (run_on_main runs in place), real shortcuts.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace velmora::platform {

class FakeShell : public Shell {
 public:
  struct Window {
    WindowOptions options;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    std::string url;
  };

  // Scripted facts and failures.
  std::optional<std::filesystem::path> data_dir;  // nullopt: the resolver fails
  bool fail_window_ops = false;                   // show/hide/unminimize/focus/navigate fail
  bool fail_create_window = false;
  bool fail_create_tray = false;
  bool tray_host = true;                    // a panel shows the tray icons (when one was made)
  std::deque<DialogChoice> dialog_answers;  // empty: Closed
  std::map<std::string, std::function<void(PageCall&)>> plugins;

  // What happened.
  std::vector<std::string> log;  // "unminimize main", "show main", "focus main", "hide main", ...
  std::map<std::string, Window, std::less<>> windows;
  std::vector<TrayOptions> trays;
  std::map<std::string, std::optional<std::string>, std::less<>> tray_titles;
  std::vector<std::string> opened_urls;
  std::vector<MessageDialog> dialogs;
  std::optional<int> exit_code;

  void emit(std::string_view event, std::string_view payload);

  // Services
  // Answers at once, on the calling thread, with the next scripted answer.
  void show_message_dialog(MessageDialog dialog, DialogDone done) override;
  bool set_tray_title(std::string_view tray_id, std::optional<std::string> title) override;
  Result<void> register_shortcut(std::string_view shortcut) override;
  Result<void> unregister_shortcut(std::string_view shortcut) override;
  void set_shortcut_handler(ShortcutHandler handler) override { m_shortcut = std::move(handler); }
  void run_on_main(std::function<void()> fn) override { fn(); }

  // Shell
  Result<std::filesystem::path> app_data_dir() override;
  Result<void> create_window(WindowOptions options) override;
  bool has_window(std::string_view label) override { return windows.contains(label); }
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> navigate(std::string_view label, std::string_view url) override;
  Result<void> create_tray(TrayOptions options) override;
  bool tray_reachable() override { return tray_host && !trays.empty(); }
  void listen(std::string_view event, std::function<void(std::string_view)> handler) override;
  Result<void> open_url(std::string_view url) override;
  bool invoke_plugin(PageCall& call) override;
  void exit(int code) override { exit_code = code; }

  std::set<std::string> shortcuts;

 private:
  Result<Window*> window_op(std::string_view verb, std::string_view label);
  ShortcutHandler m_shortcut;
  std::multimap<std::string, std::function<void(std::string_view)>, std::less<>> m_listeners;
};

}  // namespace velmora::platform
