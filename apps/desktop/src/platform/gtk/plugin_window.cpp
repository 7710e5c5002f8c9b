// Window commands of the page.
// Implements: is_focused, is_visible, set_badge_count (the desktop launcher's count, sent as the
// com.canonical.Unity.LauncherEntry signal that docks and panels read), start_dragging (a move
// drag with the primary button from the pointer's position).
// Does not implement: any other window command (none is admitted).
#include <array>

#include "platform/gtk/plugin_helpers.hpp"
#include "platform/gtk/plugins.hpp"
#include "plugins/plugin_args.hpp"

namespace velmora::platform::gtk {
namespace {

// Answers the page's window commands. Each handler finds its target window through
// window_or_reject, which rejects the call itself when no window matches, so a handler given null
// must return without answering again. is_focused and is_visible answer "true" or "false".
// set_badge_count checks its argument, then sends a launcher update on the application's D-Bus
// connection. start_dragging begins a move drag from the pointer's current position.
GtkWindowEntry* window_or_reject(GtkShell& shell, PageCall& call) {
  GtkWindowEntry* entry = target_window(shell, call);
  if (!entry) call.answer.reject("window not found");
  return entry;
}

void is_focused(GtkShell& shell, PageCall& call) {
  if (auto* w = window_or_reject(shell, call))
    call.answer.resolve(gtk_window_is_active(GTK_WINDOW(w->window)) ? "true" : "false");
}

void is_visible(GtkShell& shell, PageCall& call) {
  if (auto* w = window_or_reject(shell, call))
    call.answer.resolve(gtk_widget_get_visible(w->window) ? "true" : "false");
}

void set_badge_count(GtkShell& shell, PageCall& call) {
  // The window is checked before the count is read, so a missing window is reported even when the
  // count is also invalid.
  if (!window_or_reject(shell, call)) return;
  auto count = plugin_args::read_badge_count(call.args);
  if (!count.ok()) {
    call.answer.reject(count.error().message);
    return;
  }
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.application()));
  // Without a bus connection no signal is sent, yet the call still resolves with null.
  if (bus) {
    std::string app_uri = "application://" + shell.config().identifier + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // An empty count sends 0 with count-visible false, which hides the badge; a count of 5 sends 5
    // with count-visible true.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count->value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible",
                          g_variant_new_boolean(count->has_value()));
    g_dbus_connection_emit_signal(bus, nullptr, "/", "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
  }
  call.answer.resolve("null");
}

void start_dragging(GtkShell& shell, PageCall& call) {
  auto* w = window_or_reject(shell, call);
  if (!w) return;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // Each lookup may come back empty (a window with no GdkWindow, no seat, no pointer), and any of
  // these ends in the single rejection below.
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) {
    call.answer.reject("no pointer to drag with");
    return;
  }
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the primary button, and the drag starts at the pointer position read just above.
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  call.answer.resolve("null");
}

// A key missing from this table is never found by find_plugin_command, so the page cannot call it.
constexpr std::array kCommands = {PluginCommand{"plugin:window|is_focused", &is_focused},
                                  PluginCommand{"plugin:window|is_visible", &is_visible},
                                  PluginCommand{"plugin:window|set_badge_count", &set_badge_count},
                                  PluginCommand{"plugin:window|start_dragging", &start_dragging}};

}  // namespace

std::span<const PluginCommand> window_commands() {
  return kCommands;
}

}  // namespace velmora::platform::gtk
