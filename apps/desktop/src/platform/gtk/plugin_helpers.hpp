// Small helpers shared by the plugin command files.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace velmora::platform::gtk {

// The window a window command is about: the `label` argument when given, else the caller's.
inline GtkWindowEntry* target_window(GtkShell& shell, const PageCall& call) {
  const json::Value* label = call.args.find("label");
  if (label && label->is_string()) return shell.window(label->text());
  return shell.window(call.window_label);
}

inline const json::Value* string_arg(const PageCall& call, std::string_view key) {
  const json::Value* v = call.args.find(key);
  return v && v->is_string() ? v : nullptr;
}

inline std::string plugin_invalid_args(std::string_view command, std::string_view key,
                                       std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(problem);
}

}  // namespace velmora::platform::gtk
