// Where a command runs: the request's working directory, resolved against the home directory.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"

namespace velmora {

// The working directory of a run, or the refusal message that names the trimmed request text.
Result<std::string> resolve_exec_cwd(const std::optional<std::string>& cwd,
                                     const std::string& home);

// The user's home directory, "/" when there is none.
std::string exec_home_directory();

}  // namespace velmora
