/*
 * Builds "NAME=VALUE" entries for a spawn, and reads this process's environ into name and value
 * pairs.
 */
#include "spawn_disclaim/environment.hpp"

extern char** environ;

namespace velmora::spawn {

std::optional<std::string> env_entry(std::string_view name, std::string_view value) {
  // A C environment string ends at its first NUL, so an entry holding one would be cut short.
  if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  return entry;
}

std::vector<EnvVar> current_environment() {
  std::vector<EnvVar> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;  // not a variable
    // The split is at the first '=': "A=b=c" gives name "A" and value "b=c".
    vars.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
  }
  return vars;
}

}  // namespace velmora::spawn
