// How the webviews render: decided once at start-up from what the machine has.
//
// Accelerated compositing draws the page's layers with OpenGL. On a GPU that is the fastest and
// smoothest way; on software GL (llvmpipe, the case of every machine without a GPU driver, a
// virtual display or a remote X server) it costs several core-seconds at every start and on every
// repaint, for a page that the plain software painter draws as well for a fraction of that.
#pragma once

typedef struct _WebKitSettings WebKitSettings;

namespace velmora::platform::gtk {

enum class RenderingMode {
  Software,     // no accelerated compositing: WebKit paints with its software painter
  Accelerated,  // WebKit's own default for a GPU
};

// What start-up finds out about the machine's graphics, without creating a GL context.
struct GraphicsFacts {
  bool software_gl_requested = false;  // LIBGL_ALWAYS_SOFTWARE asks Mesa for software GL
  bool compositing_forced = false;     // WEBKIT_FORCE_COMPOSITING_MODE asks WebKit for it
  bool render_node = false;            // a DRM render node this process may open (a GPU driver)
  bool direct_rendering = false;       // the display lets clients render on the GPU (X11: DRI2
                                       // or DRI3; Wayland: always)
};

RenderingMode choose_rendering_mode(const GraphicsFacts& facts);

// The facts of this process's machine and default display (call after GTK is initialised).
GraphicsFacts probe_graphics();

const char* rendering_mode_name(RenderingMode mode);

// What the mode needs from the toolkit: once, before the first window.
void prepare_toolkit(RenderingMode mode);

// The settings of a webview that renders in `mode` (before its first load).
void apply_rendering_mode(WebKitSettings* settings, RenderingMode mode);

}  // namespace velmora::platform::gtk
