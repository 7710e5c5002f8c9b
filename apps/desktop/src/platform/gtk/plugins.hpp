// The plugin commands the page may call, by command key. Each plugin file lists its commands in a
// small table; the shell looks a key up in the union of the tables. A handler answers the call
// (at once or later); it runs on the main thread after the permission check.
#pragma once

#include <span>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell.hpp"

namespace velmora::platform::gtk {

class GtkShell;

using PluginHandler = void (*)(GtkShell& shell, PageCall& call);

struct PluginCommand {
  std::string_view key;
  PluginHandler handler;
};

std::span<const PluginCommand> deep_link_commands();
std::span<const PluginCommand> event_commands();
std::span<const PluginCommand> notification_commands();
std::span<const PluginCommand> opener_commands();
std::span<const PluginCommand> window_commands();
std::span<const PluginCommand> process_commands();
std::span<const PluginCommand> updater_commands();

// nullptr when no plugin has the key.
PluginHandler find_plugin_command(std::string_view key);

// Start-time initialisation of the plugins that need it (the notification service's name).
Result<void> init_notifications(std::string_view app_name);

// The system's default handler for `url` (GIO); the error text when it cannot be started.
Result<void> open_with_default_handler(std::string_view url);

}  // namespace velmora::platform::gtk
