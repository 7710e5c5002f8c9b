// The desktop around the shell as the driver sees and drives it: the confirmation dialogs on
// screen, real input through XTEST (xdotool), helper programs, the tray's menu, the program's
// windows and the URLs handed to the system's handler.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/gtk/confirmation.hpp"

namespace velmora::e2e {
using platform::gtk::ConfirmationDialog;

// The confirmation dialogs shown now.
std::vector<ConfirmationDialog*> open_dialogs();

// Brings the dialog forward as a user would find it: through the window manager when one
// runs, else by giving it the input focus.
void bring_forward(ConfirmationDialog& dialog);

// The centre of `widget` in root-window coordinates; false while it has no window.
bool root_center(GtkWidget* widget, int& x, int& y);

// Runs xdotool with `args`; true when it ran and succeeded.
bool xdotool(std::vector<std::string> args);

// The words of `text`, split at white space.
std::vector<std::string> words(const std::string& text);

// Whether the dialog (with its frame) lies within its monitor, and every button within both.
void write_geometry(json::Writer& w, ConfirmationDialog& dialog);

// The label of the dialog's first button.
std::string deny_label(ConfirmationDialog& dialog);

// Runs a helper program without blocking the main loop (the helper may ask this process over
// the accessibility bus) and hands over its first output line.
void run_helper(const std::vector<std::string>& argv, std::function<void(std::string)> done);

// The tray's menu lives in a popup window of its own, even while no tray host shows it.
GtkWidget* find_menu_item(const std::string& text);

// The URLs handed to the system's handler so far ($VELMORA_E2E_OPENED holds one a line).
std::vector<std::string> opened_urls();

// The program's application windows.
std::size_t count_windows();

}  // namespace velmora::e2e
