// Opener plugin commands, over GIO.
// Implements: open_url (https only; the system's default handler for the scheme).
// Does not implement: choosing a particular application, opening paths, revealing files.
#include <gio/gio.h>

#include <array>

#include "platform/gtk/plugin_helpers.hpp"
#include "platform/gtk/plugins.hpp"
#include "plugins/plugin_args.hpp"

namespace velmora::platform::gtk {
namespace {

void open_url(GtkShell& shell, PageCall& call) {
  auto url = plugin_args::read_open_url(call.args);
  if (!url.ok()) {
    call.answer.reject(url.error().message);
    return;
  }
  auto opened = shell.open_url(*url);
  if (!opened.ok()) {
    call.answer.reject(opened.error().message);
    return;
  }
  call.answer.resolve("null");
}

constexpr std::array kCommands = {PluginCommand{"plugin:opener|open_url", &open_url}};

}  // namespace

std::span<const PluginCommand> opener_commands() {
  return kCommands;
}

Result<void> open_with_default_handler(std::string_view url) {
  std::string text(url);
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
    ErrorPtr error = ErrorPtr::adopt(raw);
    return make_error(error ? error->message : "no application handles the URL");
  }
  return {};
}

}  // namespace velmora::platform::gtk
