// The environment that a spawned process gets: name and value pairs, and their "NAME=VALUE"
// entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::spawn {

struct EnvVar {
  std::string name;
  std::string value;
};

// "NAME=VALUE", or nothing when the text would hold a NUL byte.
std::optional<std::string> env_entry(std::string_view name, std::string_view value);

// The environment of this process at this moment, every variable.
std::vector<EnvVar> current_environment();

}  // namespace velmora::spawn
