/*
 * Handlers the shell calls for application-wide events. Each one either shows the main window,
 * hides it or exits. Deep-link payloads are only validated here, and the URLs in them are not
 * acted on by these functions.
 */
#include "lib/events.hpp"

#include "core/json.hpp"
#include "lib/navigation.hpp"

namespace velmora {

void show_main_window(platform::Shell& shell) {
  // Without a main window all three steps are skipped.
  if (!shell.has_window(kMainWindowLabel)) return;
  (void)shell.unminimize_window(kMainWindowLabel);
  (void)shell.show_window(kMainWindowLabel);
  (void)shell.focus_window(kMainWindowLabel);
}

void on_run_event(platform::Shell& shell, platform::RunEvent event) {
  if (event == platform::RunEvent::Reopen) show_main_window(shell);
}

void on_window_event(platform::Shell& shell, std::string_view label, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested || label != kMainWindowLabel) return;
  // Set even on the exit path below: the close is always replaced, either by a shell exit or by
  // hiding the window.
  event.prevent_close = true;
  if (!shell.tray_reachable()) return shell.exit(kQuitExitCode);
  (void)shell.hide_window(label);
}

void on_tray_menu_event(platform::Shell& shell, std::string_view item_id) {
  if (item_id == kTrayOpenItem) {
    show_main_window(shell);
  } else if (item_id == kTrayQuitItem) {
    shell.exit(kQuitExitCode);
  }
}

bool is_deep_link_payload(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value.ok() || !value->is_array()) return false;
  for (const auto& item : value->items()) {
    if (!item.is_string()) return false;
    auto url = parse_url_parts(item.text());
    if (!url) return false;
    bool needs_host = url->scheme == "http" || url->scheme == "https" || url->scheme == "ws" ||
                      url->scheme == "wss" || url->scheme == "ftp";
    if (needs_host && url->host.empty()) return false;
  }
  return true;
}

void on_deep_link(platform::Shell& shell, std::string_view payload) {
  if (!is_deep_link_payload(payload)) return;
  show_main_window(shell);
}

}  // namespace velmora
