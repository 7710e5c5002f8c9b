// Deep-link plugin commands.
// Implements: get_current (the URLs the program was started with, or null).
// Does not implement: registering the URL scheme with the desktop (the package's desktop file
// does that); delivery of later URLs is the shell's single-instance "open" handling.
#include <array>

#include "platform/gtk/plugin_helpers.hpp"
#include "platform/gtk/plugins.hpp"
#include "plugins/plugin_args.hpp"

namespace velmora::platform::gtk {
namespace {

void get_current(GtkShell& shell, PageCall& call) {
  call.answer.resolve(plugin_args::write_current_urls(shell.start_urls()));
}

constexpr std::array kCommands = {PluginCommand{"plugin:deep-link|get_current", &get_current}};

}  // namespace

std::span<const PluginCommand> deep_link_commands() {
  return kCommands;
}

}  // namespace velmora::platform::gtk
