// Notification plugin commands, over libnotify.
// Implements: is_permission_granted and request_permission (granted where a notification server
// answers on the session bus: the desktop has no per-app permission), notify (title and body).
// Does not implement: icons, actions, sounds or scheduling.
#include <libnotify/notify.h>

#include <array>

#include "platform/gtk/plugin_helpers.hpp"
#include "platform/gtk/plugins.hpp"
#include "plugins/plugin_args.hpp"

namespace velmora::platform::gtk {
namespace {

// A server answers its identity call; without one no notification can be shown.
bool server_present() {
  gchar* name = nullptr;
  gchar* vendor = nullptr;
  gchar* version = nullptr;
  gchar* spec_version = nullptr;
  const bool present = notify_get_server_info(&name, &vendor, &version, &spec_version);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec_version);
  return present;
}

void is_permission_granted(GtkShell&, PageCall& call) {
  call.answer.resolve(plugin_args::write_permission_granted(server_present()));
}

void request_permission(GtkShell&, PageCall& call) {
  call.answer.resolve(plugin_args::write_permission_state(server_present()));
}

void notify(GtkShell&, PageCall& call) {
  auto note = plugin_args::read_notify(call.args);
  if (!note.ok()) {
    call.answer.reject(note.error().message);
    return;
  }
  ObjectPtr<NotifyNotification> n = ObjectPtr<NotifyNotification>::adopt(notify_notification_new(
      note->title.c_str(), note->body.empty() ? nullptr : note->body.c_str(), nullptr));
  GError* raw = nullptr;
  if (!notify_notification_show(n.get(), &raw)) {
    ErrorPtr error = ErrorPtr::adopt(raw);
    call.answer.reject(error ? error->message : "the notification could not be shown");
    return;
  }
  call.answer.resolve("null");
}

constexpr std::array kCommands = {
    PluginCommand{"plugin:notification|is_permission_granted", &is_permission_granted},
    PluginCommand{"plugin:notification|request_permission", &request_permission},
    PluginCommand{"plugin:notification|notify", &notify}};

}  // namespace

std::span<const PluginCommand> notification_commands() {
  return kCommands;
}

Result<void> init_notifications(std::string_view app_name) {
  if (notify_is_initted()) return {};
  if (!notify_init(std::string(app_name).c_str()))
    return make_error("the notification service could not start");
  return {};
}

}  // namespace velmora::platform::gtk
