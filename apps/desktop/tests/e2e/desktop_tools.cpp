#include "desktop_tools.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "desktop_session.hpp"
#include "x11_front.hpp"

namespace velmora::e2e {
namespace {
bool within(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// The menu item labelled `text` in `widget` or below it; null when none.
GtkWidget* find_menu_item_in(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (label && text == label) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next)
    found = find_menu_item_in(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

}  // namespace

// The confirmation dialogs shown now.
std::vector<ConfirmationDialog*> open_dialogs() {
  std::vector<ConfirmationDialog*> dialogs;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    ConfirmationDialog* d = ConfirmationDialog::of(GTK_WIDGET(l->data));
    if (d && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialogs.push_back(d);
  }
  g_list_free(tops);
  return dialogs;
}

// Brings the dialog forward as a user would find it: through the window manager when one
// runs, else by giving it the input focus.
void bring_forward(ConfirmationDialog& dialog) {
  if (testing::window_manager_running()) {
    activate_window(dialog.window());
  } else {
    gtk_window_present(GTK_WINDOW(dialog.window()));
  }
}

// The centre of `widget` in root-window coordinates; false while it has no window.
bool root_center(GtkWidget* widget, int& x, int& y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(top);
  if (!window) return false;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(widget, top, a.width / 2, a.height / 2, &tx, &ty))
    return false;
  gdk_window_get_origin(window, &ox, &oy);
  x = ox + tx;
  y = oy + ty;
  return true;
}

// Runs xdotool with `args`; true when it ran and succeeded.
bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                          nullptr, nullptr, &status, &error);
  if (error) g_error_free(error);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// The words of `text`, split at white space.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Whether the dialog (with its frame) lies within its monitor, and every button within both.
void write_geometry(json::Writer& w, ConfirmationDialog& dialog) {
  GdkWindow* window = gtk_widget_get_window(dialog.window());
  GdkRectangle frame{}, screen{};
  gdk_window_get_frame_extents(window, &frame);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), window);
  gdk_monitor_get_geometry(monitor, &screen);
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  bool buttons = true;
  for (GtkWidget* button : dialog.buttons()) {
    GtkAllocation a;
    gtk_widget_get_allocation(button, &a);
    int bx = 0, by = 0;
    gtk_widget_translate_coordinates(button, dialog.window(), 0, 0, &bx, &by);
    GdkRectangle rect{ox + bx, oy + by, a.width, a.height};
    buttons = buttons && gtk_widget_get_mapped(button) && a.width > 0 && a.height > 0 &&
              within(rect, screen) && within(rect, frame);
  }
  w.key("fits").boolean(within(frame, screen)).key("buttonsOnScreen").boolean(buttons);
}

// The label of the dialog's first button.
std::string deny_label(ConfirmationDialog& dialog) {
  const char* text = gtk_button_get_label(GTK_BUTTON(dialog.buttons().front()));
  return text ? text : "";
}

// Runs a helper program without blocking the main loop (the helper may ask this process over
// the accessibility bus) and hands over its first output line.
void run_helper(const std::vector<std::string>& argv, std::function<void(std::string)> done) {
  std::vector<const gchar*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) {
    std::string why = error ? error->message : "cannot start";
    if (error) g_error_free(error);
    return done("error: " + why);
  }
  auto box = std::make_unique<std::function<void(std::string)>>(std::move(done));
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(
            static_cast<std::function<void(std::string)>*>(data));
        gchar* out = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr);
        std::string text = out ? out : "";
        g_free(out);
        g_object_unref(source);
        (*cb)(text.substr(0, text.find('\n')));
      },
      box.release());
}

// The tray's menu lives in a popup window of its own, even while no tray host shows it.
GtkWidget* find_menu_item(const std::string& text) {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next)
    found = find_menu_item_in(GTK_WIDGET(l->data), text);
  g_list_free(tops);
  return found;
}

// The URLs handed to the system's handler so far ($VELMORA_E2E_OPENED holds one a line).
std::vector<std::string> opened_urls() {
  std::vector<std::string> urls;
  const char* path = std::getenv("VELMORA_E2E_OPENED");
  if (!path) return urls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) urls.push_back(line);
  return urls;
}

// The program's application windows.
std::size_t count_windows() {
  std::size_t n = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_APPLICATION_WINDOW(l->data)) ++n;
  g_list_free(tops);
  return n;
}

}  // namespace velmora::e2e
