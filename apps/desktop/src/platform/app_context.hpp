// The application handle that every command body receives: the shell's services, the
// accessibility backend, the async runtime and the two state objects registered at setup.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace velmora
