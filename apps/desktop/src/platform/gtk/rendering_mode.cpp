#include "platform/gtk/rendering_mode.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace velmora::platform::gtk {
namespace {

// Set to anything but "" or "0", as Mesa and WebKit read their switches.
bool env_on(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::string_view(value) != "0";
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

bool display_renders_direct() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return true;
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(x, "DRI3", &opcode, &event, &error) ||
           XQueryExtension(x, "DRI2", &opcode, &event, &error);
  }
#endif
  return false;
}

}  // namespace

RenderingMode choose_rendering_mode(const GraphicsFacts& facts) {
  if (facts.compositing_forced) return RenderingMode::Accelerated;
  if (facts.software_gl_requested || !facts.render_node || !facts.direct_rendering)
    return RenderingMode::Software;
  return RenderingMode::Accelerated;
}

GraphicsFacts probe_graphics() {
  GraphicsFacts facts;
  facts.software_gl_requested = env_on("LIBGL_ALWAYS_SOFTWARE");
  facts.compositing_forced = env_on("WEBKIT_FORCE_COMPOSITING_MODE");
  facts.render_node = has_render_node();
  // Without a render node there is no GPU to ask the display about.
  facts.direct_rendering = facts.render_node && display_renders_direct();
  return facts;
}

const char* rendering_mode_name(RenderingMode mode) {
  return mode == RenderingMode::Software ? "software" : "accelerated";
}

void prepare_toolkit(RenderingMode mode) {
  // Overlay scrollbars show themselves when a page loads and then fade out; without compositing
  // every frame of the fade repaints the whole page in software, about as much work again as the
  // page's first paint. Classic scrollbars stay as they are.
  if (mode == RenderingMode::Software)
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
}

void apply_rendering_mode(WebKitSettings* settings, RenderingMode mode) {
  // WebKit's on-demand policy enters compositing for the start page all the same: only "never"
  // keeps it out.
  if (mode == RenderingMode::Software)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace velmora::platform::gtk
