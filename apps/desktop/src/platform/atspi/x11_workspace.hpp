// The X11 side of the workspace: which window is active (EWMH), asking the window manager to
// activate an app's window, application ids and class names of top-level windows, and the
// XScreenSaver idle time. Not thread-safe: the backend calls it under its lock.
//
// Implements: _NET_ACTIVE_WINDOW / input focus -> _NET_WM_PID, _NET_ACTIVE_WINDOW requests,
// _NET_CLIENT_LIST (else the root's children) with _NET_WM_PID, _GTK_APPLICATION_ID and
// WM_CLASS, XScreenSaverQueryInfo. Does not implement: Wayland (no display -> no answers).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/handles.hpp"

namespace velmora::atspi {

struct TopLevelWindow {
  Window id = 0;
  std::int64_t pid = -1;
  std::string application_id;  // _GTK_APPLICATION_ID, "" when unset
  std::string class_name;      // the class part of WM_CLASS, "" when unset
  std::string instance_name;   // the instance part of WM_CLASS, "" when unset
};

class X11Workspace {
 public:
  X11Workspace();
  ~X11Workspace();
  X11Workspace(const X11Workspace&) = delete;
  X11Workspace& operator=(const X11Workspace&) = delete;

  std::vector<TopLevelWindow> top_level_windows();
  std::optional<std::int64_t> frontmost_pid();
  // Sends a _NET_ACTIVE_WINDOW request for the first top-level window of `pid`.
  bool activate(std::int64_t pid);
  std::optional<double> idle_seconds();

 private:
  Display* display();
  Atom atom(const char* name);
  std::optional<std::int64_t> window_pid(Window window);
  std::optional<Window> window_property(Window window, const char* name);
  std::string text_property(Window window, const char* name);

  DisplayHandle m_display;
  bool m_tried = false;
};

}  // namespace velmora::atspi
