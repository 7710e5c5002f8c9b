// The front window as the window manager sees it (see x11_front.cpp).
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::e2e {

// The process id of the window in front, as the window manager tells it.
std::optional<long> frontmost_pid();

// Asks the window manager to bring this toplevel forward, as a pager does.
void activate_window(GtkWidget* toplevel);

// The pixels of a widget as the display shows them, read back from the X server (0xRRGGBB, row
// by row): only the part on the screen; none when it cannot be read.
struct ScreenPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
};
std::optional<ScreenPixels> grab_widget(GtkWidget* widget);

}  // namespace velmora::e2e
