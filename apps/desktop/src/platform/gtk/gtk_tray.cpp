// The tray on GTK: an ayatana app indicator (a StatusNotifierItem; the library itself falls back
// to an XEmbed system-tray icon when no StatusNotifier watcher runs).
// Implements: the icon, by name from a private directory added to the icon search path (a
// template image becomes a symbolic icon, which the panel recolours to suit light and dark
// panels), the menu, the title (hosts that show a tooltip show it: this library's item has no
// tooltip of its own), the label beside the icon, and whether a panel shows the icon now.
// Does not implement: clicks on the icon itself (the menu opens on every click).
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.hpp"
#include "platform/gtk/gtk_shell.hpp"
// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace velmora::platform::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kWatcherTimeoutMs = 1000;

using MenuBinding = std::pair<std::function<void(std::string_view)>*, std::string*>;

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<MenuBinding*>(data);
  (*binding->first)(*binding->second);
}

// Writes the icon's image as NAME.EXT in `dir` and, for hosts that read the directory as an icon
// theme, under hicolor/ too.
Result<void> write_icon(const std::filesystem::path& dir, const std::string& file,
                        std::string_view bytes, bool scalable) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return os_error(errno);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return os_error(errno);
  TRY(save_file_atomically(dir / file, bytes));
  const char* size = scalable ? "scalable" : "48x48";
  return save_file_atomically(dir / "hicolor" / size / "apps" / file, bytes);
}

// Asks the StatusNotifier watcher whether a host (a panel) shows the items: nullopt when no
// watcher runs.
std::optional<bool> status_notifier_host() {
  GError* raw = nullptr;
  auto bus = ObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr bus_error = ErrorPtr::adopt(raw);
  if (!bus) return std::nullopt;
  raw = nullptr;
  auto reply = VariantPtr::adopt(g_dbus_connection_call_sync(
      bus.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, &raw));
  ErrorPtr call_error = ErrorPtr::adopt(raw);
  if (!reply) return std::nullopt;
  GVariant* inner_raw = nullptr;
  g_variant_get(reply.get(), "(v)", &inner_raw);
  auto inner = VariantPtr::adopt(inner_raw);
  return inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(inner.get());
}

void free_strv(char** v) {
  g_strfreev(v);
}
using StrvPtr = Handle<char*, &free_strv>;

// Puts the icon's directory on the default icon theme's search path. Without a StatusNotifier
// watcher the indicator library falls back to an icon of its own, and before it does, it looks
// for this directory in that search path and appends it when missing; that look-up reads on past
// the end of the path list when the directory is not in it (a crash when the list ends at a
// page's end). With the directory already in the list, the look-up stops at it.
void add_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  char** raw = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &raw, &count);
  StrvPtr paths = StrvPtr::adopt(raw);
  for (gint i = 0; i < count; ++i)
    if (g_strcmp0(paths.get()[i], dir.c_str()) == 0) return;
  gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// An XEmbed system tray on the X11 screen (where the library's fallback icon goes).
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

}  // namespace

Result<std::filesystem::path> GtkShell::write_tray_icon(const std::string& file,
                                                        std::string_view bytes, bool scalable) {
  if (!m_tray_icon_dir.empty()) {
    TRY(write_icon(m_tray_icon_dir, file, bytes, scalable));
    return m_tray_icon_dir;
  }
  std::string failures;
  // The user's runtime directory is private to the user and goes with the session.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
    std::filesystem::path dir = std::filesystem::path(runtime) / m_config.identifier;
    auto written = write_icon(dir, file, bytes, scalable);
    if (written.ok()) return m_tray_icon_dir = dir;
    failures = dir.string() + ": " + written.error().message;
  } else {
    failures = "XDG_RUNTIME_DIR is not set";
  }
  // Else a fresh directory of our own (mode 0700) under the temporary directory, removed at exit.
  std::string pattern = m_config.identifier + "-XXXXXX";
  GError* raw = nullptr;
  CharsPtr made = CharsPtr::adopt(g_dir_make_tmp(pattern.c_str(), &raw));
  ErrorPtr error = ErrorPtr::adopt(raw);
  if (!made) {
    failures += "; " + std::string(g_get_tmp_dir()) + ": " + (error ? error->message : "failed");
    return make_error("no private directory for the tray icon's image (" + failures + ")");
  }
  std::filesystem::path dir = made.get();
  auto written = write_icon(dir, file, bytes, scalable);
  if (!written.ok()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return make_error("the tray icon's image could not be written (" + failures + "; " +
                      dir.string() + ": " + written.error().message + ")");
  }
  m_temporary_icon_dir = dir;
  return m_tray_icon_dir = dir;
}

void GtkShell::remove_temporary_files() {
  if (m_temporary_icon_dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(m_temporary_icon_dir, ignored);
  m_temporary_icon_dir.clear();
}

Result<void> GtkShell::create_tray(TrayOptions options) {
  auto tray = std::make_unique<Tray>();
  tray->id = options.id;
  tray->on_menu_event = std::move(options.on_menu_event);
  // The indicator takes its icon by name, from files: the panel reads them in its own process.
  const bool symbolic = options.icon_is_template && !options.icon_symbolic_svg.empty();
  std::string icon_name = m_config.identifier + "-" + options.id + (symbolic ? "-symbolic" : "");
  std::string_view bytes =
      symbolic ? options.icon_symbolic_svg
               : std::string_view(reinterpret_cast<const char*>(options.icon_png.data()),
                                  options.icon_png.size());
  auto dir = TRY(write_tray_icon(icon_name + (symbolic ? ".svg" : ".png"), bytes, symbolic));

  tray->menu = gtk_menu_new();
  for (const auto& item : options.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) return make_error("the tray menu item could not be created");
    auto id = std::make_unique<std::string>(item.id);
    auto binding = std::make_unique<MenuBinding>(&tray->on_menu_event, id.get());
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_tray_item), binding.release(),
        [](gpointer p, GClosure*) {
          std::unique_ptr<MenuBinding> owned(static_cast<MenuBinding*>(p));
        },
        GConnectFlags(0));
    tray->item_ids.push_back(std::move(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }
  gtk_widget_show_all(tray->menu);
  add_icon_search_path(dir);
  tray->indicator =
      app_indicator_new_with_path(options.id.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!tray->indicator) return make_error("the tray icon could not be built");
  app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), options.tooltip.c_str());
  app_indicator_set_title(tray->indicator, options.tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  m_trays.push_back(std::move(tray));
  return {};
}

bool GtkShell::tray_reachable() {
  if (m_trays.empty()) return false;
  // A running watcher decides: the library registers with it and does not fall back then.
  if (auto host = status_notifier_host()) return *host;
  return xembed_tray_present();
}

bool GtkShell::set_tray_title(std::string_view tray_id, std::optional<std::string> title) {
  bool found = false;
  std::string id(tray_id);
  run_on_main([&] {
    for (auto& tray : m_trays) {
      if (tray->id != id) continue;
      found = true;
      app_indicator_set_label(tray->indicator, title ? title->c_str() : "", nullptr);
    }
  });
  return found;
}

}  // namespace velmora::platform::gtk
