// EWMH, WM_CLASS and XScreenSaver over a private Xlib display.
#include "platform/atspi/x11_workspace.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <cstring>

namespace velmora::atspi {
namespace {

// Windows vanish between listing and asking; such errors on our own display are expected and
// must not reach the process's handler (whose default ends the program). Errors on any other
// display go to the handler that was installed before ours.
std::atomic<Display*> g_our_display{nullptr};
// This is the handler in place before the first install. The check in display() keeps it from ever
// being on_x_error itself when a second workspace installs again, which would make errors recurse.
XErrorHandler g_previous_handler = nullptr;

// Returning 0 drops the error for our display; errors on other displays go to the previous
// handler, or are dropped when there was none.
int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_our_display.load()) return 0;
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The limit is counted in 32-bit units: up to 16 KiB of text in text_property, or 4096 ids from
// the client list; longer values are cut short.
constexpr long kMaxPropertyLongs = 4096;

}  // namespace

X11Workspace::X11Workspace() = default;

// Only the shared pointer is cleared, so later errors on any display go to the previous handler;
// on_x_error itself stays installed.
X11Workspace::~X11Workspace() {
  if (m_display) g_our_display.store(nullptr);
}

Display* X11Workspace::display() {
  // `m_tried` makes a failed open final (for example, when there is no X server): later calls
  // return null at once and never retry.
  if (!m_display && !m_tried) {
    m_tried = true;
    m_display.reset(XOpenDisplay(nullptr));
    if (m_display) {
      g_our_display.store(m_display.get());
      XErrorHandler previous = XSetErrorHandler(on_x_error);
      if (previous != on_x_error) g_previous_handler = previous;
    }
  }
  return m_display.get();
}

Atom X11Workspace::atom(const char* name) {
  return XInternAtom(display(), name, False);
}

// Reads one 32-bit item of type WINDOW. Xlib returns format-32 data as C longs, so the value is
// copied at the size of Window; None means unset.
std::optional<Window> X11Workspace::window_property(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  XHandle<unsigned char> data;
  if (XGetWindowProperty(display(), window, atom(name), 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, data.out()) != Success ||
      !data || format != 32 || count < 1) {
    return std::nullopt;
  }
  Window value = 0;
  std::memcpy(&value, data.get(), sizeof(value));
  if (value == None) return std::nullopt;
  return value;
}

// Same read as window_property, for _NET_WM_PID as a CARDINAL; pid 0 is treated as unknown.
std::optional<std::int64_t> X11Workspace::window_pid(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  XHandle<unsigned char> data;
  if (XGetWindowProperty(display(), window, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, data.out()) != Success ||
      !data || format != 32 || count < 1) {
    return std::nullopt;
  }
  unsigned long pid = 0;
  std::memcpy(&pid, data.get(), sizeof(pid));
  if (pid == 0) return std::nullopt;
  return static_cast<std::int64_t>(pid);
}

// Any type is accepted if it is 8-bit; `count` is then the byte count, so the text is taken by
// length, not up to a NUL. A failed read or any other format gives "".
std::string X11Workspace::text_property(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  XHandle<unsigned char> data;
  if (XGetWindowProperty(display(), window, atom(name), 0, kMaxPropertyLongs, False,
                         AnyPropertyType, &type, &format, &count, &after, data.out()) != Success ||
      !data || format != 8) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(data.get()), count);
}

std::vector<TopLevelWindow> X11Workspace::top_level_windows() {
  std::vector<TopLevelWindow> out;
  Display* d = display();
  if (!d) return out;
  Window root = DefaultRootWindow(d);
  std::vector<Window> ids;

  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  XHandle<unsigned char> data;
  if (XGetWindowProperty(d, root, atom("_NET_CLIENT_LIST"), 0, kMaxPropertyLongs, False, XA_WINDOW,
                         &type, &format, &count, &after, data.out()) == Success &&
      data && format == 32) {
    const auto* windows = reinterpret_cast<const unsigned long*>(data.get());
    ids.assign(windows, windows + count);
  } else {
    // No window manager: the top-level windows are the root's children.
    Window root_out = 0, parent = 0;
    XHandle<Window> children;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_out, &parent, children.out(), &n) && children) {
      ids.assign(children.get(), children.get() + n);
    }
  }
  // A window without a _NET_WM_PID is dropped below, because it cannot be matched to a process.
  for (Window id : ids) {
    TopLevelWindow window;
    window.id = id;
    window.pid = window_pid(id).value_or(-1);
    window.application_id = text_property(id, "_GTK_APPLICATION_ID");
    XClassHint hint{};
    // The strings are copied before XHandle takes them over, so they are freed at the end of the
    // block.
    if (XGetClassHint(d, id, &hint)) {
      if (hint.res_class) window.class_name = hint.res_class;
      if (hint.res_name) window.instance_name = hint.res_name;
      auto res_name = XHandle<char>::adopt(hint.res_name);
      auto res_class = XHandle<char>::adopt(hint.res_class);
    }
    if (window.pid >= 0) out.push_back(std::move(window));
  }
  return out;
}

std::optional<std::int64_t> X11Workspace::frontmost_pid() {
  Display* d = display();
  if (!d) return std::nullopt;
  Window root = DefaultRootWindow(d);
  if (auto active = window_property(root, "_NET_ACTIVE_WINDOW")) {
    if (auto pid = window_pid(*active)) return pid;
  }
  // Without a window manager's answer, the window with the input focus (or its nearest
  // ancestor that names a process) is in front.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // Walks up at most 16 ancestors and stops at None, PointerRoot or the root, since none of these
  // is an app's window.
  for (int hops = 0; focus != None && focus != PointerRoot && focus != root && hops < 16; ++hops) {
    if (auto pid = window_pid(focus)) return pid;
    Window root_out = 0, parent = 0;
    XHandle<Window> children;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &root_out, &parent, children.out(), &n)) break;
    focus = parent;
  }
  return std::nullopt;
}

// Uses the first window of `pid` in the list order; returns false when there is no display or no
// window of that pid.
bool X11Workspace::activate(std::int64_t pid) {
  Display* d = display();
  if (!d) return false;
  for (const auto& window : top_level_windows()) {
    if (window.pid != pid) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = d;
    event.xclient.window = window.id;
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager, which window managers obey without a timestamp
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    // The request goes to the root window with the substructure masks so the window manager
    // receives it; XFlush sends it at once.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(d);
    return true;
  }
  return false;
}

std::optional<double> X11Workspace::idle_seconds() {
  Display* d = display();
  if (!d) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  auto info = XHandle<XScreenSaverInfo>::adopt(XScreenSaverAllocInfo());
  if (!info || !XScreenSaverQueryInfo(d, DefaultRootWindow(d), info.get())) return std::nullopt;
  // The XScreenSaver idle time is in milliseconds: 2500 gives 2.5 seconds.
  return static_cast<double>(info->idle) / 1000.0;
}

}  // namespace velmora::atspi
