/*
 * An in-memory shell for tests that records each request in public fields and answers from
 * scripted ones: dialog answers, the data directory, failure flags and the plugin table. Every
 * window operation but creation goes through window_op, which logs the verb and label before it
 * fails or finds the window, so the log also holds failed and unknown-window attempts. Handlers
 * added by listen run only when a test calls emit.
 */
#include "platform/fake/fake_shell.hpp"

namespace velmora::platform {

void FakeShell::emit(std::string_view event, std::string_view payload) {
  // For equal keys the multimap keeps insertion order, so handlers run in the order listen added
  // them; an event with no listener runs nothing.
  auto [begin, end] = m_listeners.equal_range(event);
  for (auto it = begin; it != end; ++it) it->second(payload);
}

void FakeShell::show_message_dialog(MessageDialog dialog, DialogDone done) {
  // The dialog is recorded before it is answered, and done runs at once on the calling thread.
  dialogs.push_back(std::move(dialog));
  DialogChoice answer = DialogChoice::Closed;
  if (!dialog_answers.empty()) {
    answer = dialog_answers.front();
    dialog_answers.pop_front();
  }
  done(answer);
}

bool FakeShell::set_tray_title(std::string_view tray_id, std::optional<std::string> title) {
  // Only a tray that create_tray stored can take a title; an unknown id records nothing and
  // returns false.
  for (const auto& t : trays) {
    if (t.id == tray_id) {
      tray_titles[std::string(tray_id)] = std::move(title);
      return true;
    }
  }
  return false;
}

Result<void> FakeShell::register_shortcut(std::string_view shortcut) {
  // emplace reports false for a shortcut already in the set, so a duplicate fails and leaves the
  // set unchanged.
  if (!shortcuts.emplace(shortcut).second) return make_error("the shortcut is already registered");
  return {};
}

Result<void> FakeShell::unregister_shortcut(std::string_view shortcut) {
  if (shortcuts.erase(std::string(shortcut)) == 0)
    return make_error("the shortcut is not registered");
  return {};
}

Result<std::filesystem::path> FakeShell::app_data_dir() {
  if (!data_dir) return make_error("no data directory");
  return *data_dir;
}

Result<void> FakeShell::create_window(WindowOptions options) {
  // Logged before the failure check, so a failed creation still appears in the log.
  log.push_back("create " + options.label);
  if (fail_create_window) return make_error("the window could not be created");
  Window w;
  w.url = options.url;
  // The label is copied before options is moved; a second window with the same label replaces the
  // first.
  std::string label = options.label;
  w.options = std::move(options);
  windows[label] = std::move(w);
  return {};
}

Result<FakeShell::Window*> FakeShell::window_op(std::string_view verb, std::string_view label) {
  log.push_back(std::string(verb) + " " + std::string(label));
  if (fail_window_ops) return make_error(std::string(verb) + " failed");
  auto it = windows.find(label);
  if (it == windows.end()) return make_error("no such window");
  // Map nodes do not move, so this pointer stays valid while the window remains in the map.
  return &it->second;
}

Result<void> FakeShell::show_window(std::string_view label) {
  auto w = TRY(window_op("show", label));
  w->visible = true;
  return {};
}

Result<void> FakeShell::hide_window(std::string_view label) {
  auto w = TRY(window_op("hide", label));
  w->visible = false;
  w->focused = false;
  return {};
}

Result<void> FakeShell::unminimize_window(std::string_view label) {
  auto w = TRY(window_op("unminimize", label));
  w->minimized = false;
  return {};
}

Result<void> FakeShell::focus_window(std::string_view label) {
  auto w = TRY(window_op("focus", label));
  w->focused = true;
  return {};
}

Result<void> FakeShell::navigate(std::string_view label, std::string_view url) {
  auto w = TRY(window_op("navigate", label));
  w->url = std::string(url);
  return {};
}

Result<void> FakeShell::create_tray(TrayOptions options) {
  log.push_back("tray " + options.id);
  // Like windows, a failed tray is still logged.
  if (fail_create_tray) return make_error("the tray icon could not be built");
  trays.push_back(std::move(options));
  return {};
}

void FakeShell::listen(std::string_view event, std::function<void(std::string_view)> handler) {
  m_listeners.emplace(std::string(event), std::move(handler));
}

Result<void> FakeShell::open_url(std::string_view url) {
  opened_urls.emplace_back(url);
  return {};
}

bool FakeShell::invoke_plugin(PageCall& call) {
  auto it = plugins.find(call.command);
  if (it == plugins.end()) return false;
  it->second(call);
  return true;
}

}  // namespace velmora::platform
