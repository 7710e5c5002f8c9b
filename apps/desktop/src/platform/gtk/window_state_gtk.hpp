// The window-state plugin on GTK: the saved size, position, maximized, visible, decorations and
// fullscreen state of a window in ".window-state.json" under the user's config directory.
#pragma once

#include "platform/gtk/gtk_shell.hpp"

namespace velmora::platform::gtk {

// Applies the saved state of the entry's window over the sizes it was created with (a position
// on a screen that is gone falls back to the primary screen) and saves the state again whenever
// it changes. Call once, after the window is built and before it is shown. The saved visibility
// is not applied: the window is shown at every start.
void restore_and_track_window_state(GtkShell& shell, GtkWindowEntry& entry);

// Takes the window's size and place while it is still on the screen; call just before hiding it.
void note_window_place_before_hide(GtkWindowEntry& entry);

}  // namespace velmora::platform::gtk
