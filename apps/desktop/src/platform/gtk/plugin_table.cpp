// The union of the plugin command tables, looked up by command key.
#include <array>

#include "platform/gtk/plugins.hpp"

namespace velmora::platform::gtk {

PluginHandler find_plugin_command(std::string_view key) {
  const std::array tables = {deep_link_commands(), event_commands(),  notification_commands(),
                             opener_commands(),    window_commands(), process_commands(),
                             updater_commands()};
  for (const auto& table : tables)
    for (const auto& command : table)
      if (command.key == key) return command.handler;
  return nullptr;
}

}  // namespace velmora::platform::gtk
