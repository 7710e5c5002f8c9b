// Process plugin commands.
// Implements: restart (the program replaces itself with a fresh start of the installed program,
// with the same arguments; after an update that is the new build).
// Does not implement: exit (not admitted).
#include <array>
#include <cstdio>
#include <vector>

#include "core/fs.hpp"
#include "platform/gtk/plugin_helpers.hpp"
#include "platform/gtk/plugins.hpp"
#include "plugins/process.hpp"

namespace velmora::platform::gtk {
namespace {

// Read at start: once an update has replaced the program, /proc/self/exe names the deleted file.
[[maybe_unused]] const std::filesystem::path& g_program_at_start = process::program_path();

void restart(GtkShell&, PageCall& call) {
  const std::vector<std::string> args = own_command_line();
  const auto& program = process::program_path();
  if (args.empty() || program.empty()) {
    call.answer.reject("the program's path or arguments are unknown");
    return;
  }
  std::fflush(nullptr);
  call.answer.reject(process::restart(program, args).message);
}

constexpr std::array kCommands = {PluginCommand{"plugin:process|restart", &restart}};

}  // namespace

std::span<const PluginCommand> process_commands() {
  return kCommands;
}

}  // namespace velmora::platform::gtk
