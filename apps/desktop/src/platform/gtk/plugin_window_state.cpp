// Window-state plugin on GTK.
// Implements: restoring size, position, maximized, decorations and fullscreen of a window from
// ".window-state.json" in $XDG_CONFIG_HOME/<identifier>/, with the fallback to the primary
// monitor's work area for a place on a screen that is gone; saving them with the visibility
// (shortly after a move or resize, at once after a change of maximized, fullscreen or
// visibility; the place is taken before a hide, as a hidden window has none).
// Does not implement: restoring the saved visibility: a window hidden at the last exit (closed to
// the tray) shows again at the next start, as a launch that shows nothing looks like a failure.
// Nor the per-window choice of the kinds saved (all six always are).
#include <memory>
#include <vector>

#include "platform/gtk/window_state_gtk.hpp"
#include "plugins/window_state.hpp"

namespace velmora::platform::gtk {
namespace {

constexpr guint kSaveDelayMs = 400;

struct Tracker {
  std::filesystem::path file;
  std::string label;
  GtkWindow* window = nullptr;
  window_state::WindowState normal;  // size and place while neither maximized nor fullscreen
  guint timer = 0;
};

void free_tracker(gpointer data) {
  std::unique_ptr<Tracker> tracker(static_cast<Tracker*>(data));
  if (tracker->timer) g_source_remove(tracker->timer);
}

std::vector<window_state::Rect> monitor_work_areas(GtkWindow* window) {
  std::vector<window_state::Rect> areas;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    window_state::Rect rect{r.x, r.y, r.width, r.height};
    if (m == primary)
      areas.insert(areas.begin(), rect);
    else
      areas.push_back(rect);
  }
  return areas;
}

void save_now(Tracker& t) {
  auto states = window_state::load_window_states(t.file);
  window_state::WindowState s = t.normal;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window));
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  s.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(t.window));
  s.decorated = gtk_window_get_decorated(t.window);
  if (s.width == 0 || s.height == 0) return;  // never laid out yet: nothing worth saving
  // A window shown as it was saved (every start) changes nothing: no write, no sync.
  if (auto it = states.find(t.label); it != states.end() && it->second == s) return;
  states.insert_or_assign(t.label, s);
  // The state is a convenience: a failed save is not worth an error anywhere.
  (void)window_state::save_window_states(t.file, states);
}

gboolean on_save_timer(gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  t->timer = 0;
  save_now(*t);
  return G_SOURCE_REMOVE;
}

void save_soon(Tracker& t) {
  if (t.timer) g_source_remove(t.timer);
  t.timer = g_timeout_add(kSaveDelayMs, &on_save_timer, &t);
}

void remember_normal_geometry(Tracker& t) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window));
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return;
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(t.window, &w, &h);
  gtk_window_get_position(t.window, &x, &y);
  if (w <= 0 || h <= 0) return;
  t.normal.width = static_cast<std::uint32_t>(w);
  t.normal.height = static_cast<std::uint32_t>(h);
  t.normal.x = x;
  t.normal.y = y;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  remember_normal_geometry(*t);
  save_soon(*t);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  save_now(*static_cast<Tracker*>(data));
  return FALSE;
}

void on_visibility(GObject*, GParamSpec*, gpointer data) {
  auto* t = static_cast<Tracker*>(data);
  // Once hidden the window has no place on the screen: keep the one taken before the hide.
  if (gtk_widget_get_visible(GTK_WIDGET(t->window))) remember_normal_geometry(*t);
  save_now(*t);
}

constexpr const char* kTrackerKey = "velmora-window-state";

std::filesystem::path state_file(const GtkShell& shell) {
  return std::filesystem::path(g_get_user_config_dir()) / shell.config().identifier /
         std::string(window_state::kFileName);
}

}  // namespace

void note_window_place_before_hide(GtkWindowEntry& entry) {
  auto* t = static_cast<Tracker*>(g_object_get_data(G_OBJECT(entry.window), kTrackerKey));
  if (!t || !gtk_widget_get_visible(entry.window)) return;
  remember_normal_geometry(*t);
}

void restore_and_track_window_state(GtkShell& shell, GtkWindowEntry& entry) {
  auto tracker = std::make_unique<Tracker>();
  tracker->file = state_file(shell);
  tracker->label = entry.label;
  tracker->window = GTK_WINDOW(entry.window);
  auto states = window_state::load_window_states(tracker->file);
  if (auto it = states.find(entry.label); it != states.end()) {
    auto s = window_state::fit_to_monitors(it->second, monitor_work_areas(tracker->window));
    gtk_window_set_decorated(tracker->window, s.decorated);
    gtk_window_set_default_size(tracker->window, static_cast<int>(s.width),
                                static_cast<int>(s.height));
    gtk_window_resize(tracker->window, static_cast<int>(s.width), static_cast<int>(s.height));
    gtk_window_move(tracker->window, s.x, s.y);
    if (s.maximized) gtk_window_maximize(tracker->window);
    if (s.fullscreen) gtk_window_fullscreen(tracker->window);
    tracker->normal = s;
  }
  Tracker* t = tracker.get();
  g_object_set_data_full(G_OBJECT(entry.window), kTrackerKey, tracker.release(), &free_tracker);
  g_signal_connect(entry.window, "configure-event", G_CALLBACK(on_configure), t);
  g_signal_connect(entry.window, "window-state-event", G_CALLBACK(on_window_state), t);
  g_signal_connect(entry.window, "notify::visible", G_CALLBACK(on_visibility), t);
}

}  // namespace velmora::platform::gtk
