// The front window as the window manager sees it (see x11_front.cpp).
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace velmora::e2e {

// The process id of the window in front, as the window manager tells it.
std::optional<long> frontmost_pid();

// Asks the window manager to bring this toplevel forward, as a pager does.
void activate_window(GtkWidget* toplevel);

}  // namespace velmora::e2e
