// The window manager's view of the front window, for the driver: which process is in front, and
// bringing one of the shell's windows forward. Uses the toolkit's own X connection (main thread
// only); X headers stay out of the driver, whose names they would clash with.
#include "x11_front.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <memory>

namespace velmora::e2e {
namespace {

std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return value;
}

}  // namespace

// The X process id of the window in front, as the window manager tells it.
std::optional<long> frontmost_pid() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return std::nullopt;
  Display* d = gdk_x11_display_get_xdisplay(gdk);
  // The active window may be gone by the time it is asked about.
  gdk_x11_display_error_trap_push(gdk);
  std::optional<long> pid;
  auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active && *active != 0) {
    if (auto p = cardinal_property(d, static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL)) {
      pid = static_cast<long>(*p);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return pid;
}

// Asks the window manager to bring this toplevel forward, as a pager does.
void activate_window(GtkWidget* toplevel) {
  GdkWindow* gdk_window = gtk_widget_get_window(toplevel);
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk_window || !gdk || !GDK_IS_X11_DISPLAY(gdk)) return;
  Display* d = gdk_x11_display_get_xdisplay(gdk);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.send_event = True;
  event.xclient.display = d;
  event.xclient.window = gdk_x11_window_get_xid(gdk_window);
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(d);
}

bool send_key_event(GtkWidget* toplevel, const char* keysym) {
  GdkWindow* gdk_window = gtk_widget_get_window(toplevel);
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk_window || !gdk || !GDK_IS_X11_DISPLAY(gdk)) return false;
  Display* d = gdk_x11_display_get_xdisplay(gdk);
  KeySym sym = XStringToKeysym(keysym);
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  Window w = gdk_x11_window_get_xid(gdk_window);
  for (int type : {KeyPress, KeyRelease}) {
    XEvent event{};
    event.xkey.type = type;
    event.xkey.display = d;
    event.xkey.window = w;
    event.xkey.root = DefaultRootWindow(d);
    event.xkey.time = CurrentTime;
    event.xkey.x = event.xkey.y = event.xkey.x_root = event.xkey.y_root = 1;
    event.xkey.keycode = code;
    event.xkey.same_screen = True;
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
  }
  XFlush(d);
  return true;
}

std::optional<unsigned long> active_window_id() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return std::nullopt;
  Display* d = gdk_x11_display_get_xdisplay(gdk);
  auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  return active;
}

unsigned long x11_window_id(GtkWidget* toplevel) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  return window ? GDK_WINDOW_XID(window) : 0;
}

std::optional<ScreenPixels> grab_widget(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(top);
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  // Where the widget lies in its toplevel (below a header bar, say).
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) return std::nullopt;
  // Only what is on the screen can be read (a window may reach past its edge).
  int left = 0, upper = 0;
  gdk_window_get_origin(window, &left, &upper);
  Screen* screen = gdk_x11_screen_get_xscreen(gtk_widget_get_screen(top));
  const int w = std::min(gtk_widget_get_allocated_width(widget), WidthOfScreen(screen) - left - x);
  const int h =
      std::min(gtk_widget_get_allocated_height(widget), HeightOfScreen(screen) - upper - y);
  if (w <= 0 || h <= 0) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(display);
  XImage* image = XGetImage(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), x, y,
                            static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  if (!image) return std::nullopt;
  std::unique_ptr<XImage, int (*)(XImage*)> owned(image,
                                                  [](XImage* i) { return XDestroyImage(i); });
  if (failed) return std::nullopt;
  ScreenPixels pixels{w, h, {}};
  pixels.rgb.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      pixels.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j)) & 0xffffffu);
  return pixels;
}

bool xtest_move(int x, int y) {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return false;
  Display* d = gdk_x11_display_get_xdisplay(gdk);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return false;
  // A move to where the pointer already is makes no motion event; nothing here waits for one.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  return true;
}

bool xtest_click(int x, int y) {
  if (!xtest_move(x, y)) return false;
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  // The server takes the requests of one connection in order: the button goes down where the
  // move left the pointer.
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return true;
}

}  // namespace velmora::e2e
