// Event commands of the page.
// Implements: listen (a page callback id for one event name, delivered by GtkShell::emit) and
// unlisten.
// Does not implement: emit from the page (never admitted), event targets other than the window.
#include <algorithm>
#include <array>

#include "platform/gtk/plugin_helpers.hpp"
#include "platform/gtk/plugins.hpp"

namespace velmora::platform::gtk {
namespace {

void listen(GtkShell& shell, PageCall& call) {
  const json::Value* event = string_arg(call, "event");
  if (!event) {
    call.answer.reject(plugin_invalid_args("listen", "event", "expected a string"));
    return;
  }
  const json::Value* handler = call.args.find("handler");
  auto id = handler ? handler->as_u64() : std::nullopt;
  if (!id) {
    call.answer.reject(plugin_invalid_args("listen", "handler", "expected an integer"));
    return;
  }
  shell.page_listeners().push_back(PageListener{call.window_label, event->text(), *id});
  call.answer.resolve(std::to_string(*id));
}

void unlisten(GtkShell& shell, PageCall& call) {
  const json::Value* event = string_arg(call, "event");
  const json::Value* event_id = call.args.find("eventId");
  auto id = event_id ? event_id->as_u64() : std::nullopt;
  if (!event || !id) {
    call.answer.reject(plugin_invalid_args("unlisten", "eventId", "expected an event and an id"));
    return;
  }
  auto& listeners = shell.page_listeners();
  std::erase_if(listeners, [&](const PageListener& l) {
    return l.window_label == call.window_label && l.event == event->text() && l.id == *id;
  });
  call.answer.resolve("null");
}

constexpr std::array kCommands = {PluginCommand{"plugin:event|listen", &listen},
                                  PluginCommand{"plugin:event|unlisten", &unlisten}};

}  // namespace

std::span<const PluginCommand> event_commands() {
  return kCommands;
}

}  // namespace velmora::platform::gtk
