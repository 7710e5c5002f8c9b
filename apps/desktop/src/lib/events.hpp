// The shell events that live for the whole run: the re-activation of the running application,
// the close request on the main window, the tray's two menu items and delivered deep links.
#pragma once

#include <string_view>

#include "platform/shell.hpp"

namespace velmora {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr int kQuitExitCode = 0;
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Unminimises, shows and focuses `main`, in that order, each failure ignored; nothing when there
// is no such window.
void show_main_window(platform::Shell& shell);

// Only a re-activation (the program launched again while it runs) is handled: it shows `main`.
// Exit requests are never prevented.
void on_run_event(platform::Shell& shell, platform::RunEvent event);

// A close request on `main` is prevented and the window hidden instead, while a tray icon is
// there to bring it back. With no tray in reach the close quits (exit code 0): a hidden window
// with no way back would leave a process the user can neither see nor end.
void on_window_event(platform::Shell& shell, std::string_view label, platform::WindowEvent& event);

// `open` shows `main`; `quit` exits with code 0; any other id is ignored.
void on_tray_menu_event(platform::Shell& shell, std::string_view item_id);

// True when the payload is a JSON array (white space around it allowed) whose every element is a
// string holding an absolute URL.
bool is_deep_link_payload(std::string_view payload);

// A payload that reads as a JSON array of absolute URL strings (an empty one included) shows
// `main`; anything else is dropped.
void on_deep_link(platform::Shell& shell, std::string_view payload);

}  // namespace velmora
