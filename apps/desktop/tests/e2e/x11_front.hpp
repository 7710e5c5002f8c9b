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

// The window in front as the window manager tells it (its X window id), if any.
std::optional<unsigned long> active_window_id();

// The X window id of a realized toplevel, as xdotool takes it.
unsigned long x11_window_id(GtkWidget* toplevel);

// Sends a press and a release of the key `keysym` (e.g. "Return") to the toplevel with
// XSendEvent, as any client of the display can; the server marks such events as sent. (xdotool
// --window types through XTEST instead when the window has the focus.) False for an unknown key.
bool send_key_event(GtkWidget* toplevel, const char* keysym);

// The pixels of a widget as the display shows them, read back from the X server (0xRRGGBB, row
// by row): only the part on the screen; none when it cannot be read.
struct ScreenPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;
};
std::optional<ScreenPixels> grab_widget(GtkWidget* widget);

// Moves the pointer to (x, y) on the screen through XTEST, as a physical mouse would; returns once
// the server has taken the move, without waiting for a motion event (a move to where the pointer
// already rests makes none). False when the display has no XTEST.
bool xtest_move(int x, int y);

// Moves the pointer to (x, y) and clicks its first button through XTEST, from this process and at
// once (no helper program to start first).
bool xtest_click(int x, int y);

}  // namespace velmora::e2e
