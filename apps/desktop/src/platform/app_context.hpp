// The application handle that every command body receives: the shell's services, the
// accessibility backend, the async runtime and the two state objects registered at setup.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace velmora {

class Runtime;
class LocalApp;
class LocalExec;
namespace ax {
class Accessibility;
}
namespace platform {
class Services;
}

struct AppContext {
  platform::Services& services;
  ax::Accessibility& ax;
  Runtime& runtime;
  LocalApp& local_app;
  LocalExec& local_exec;
};

// The bridge's invalid-argument text: names the argument key and the command, then the problem.
inline Error invalid_args(std::string_view command, std::string_view key,
                          std::string_view problem) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(problem);
  return Error{std::move(text)};
}

// The value of `key` in a command's arguments; the bridge's invalid-argument error, with the
// dispatcher's own text, when the arguments are not an object or have no such key.
inline Result<const json::Value*> command_argument(const json::Value& args,
                                                   std::string_view command, std::string_view key) {
  const json::Value* value = args.is_object() ? args.find(key) : nullptr;
  if (!value) return invalid_args(command, key, "missing required key " + std::string(key));
  return value;
}

// The argument `key` read with `reader` (json::read_string, a record's reader, ...); what the
// reader refuses comes back as the bridge's invalid-argument error naming the key.
template <class Reader>
auto read_argument(const json::Value& args, std::string_view command, std::string_view key,
                   Reader reader) -> decltype(reader(args)) {
  const json::Value* value = TRY(command_argument(args, command, key));
  auto read = reader(*value);
  if (!read) return invalid_args(command, key, read.error().message);
  return read;
}

}  // namespace velmora
