// Restart of the program: the process image is replaced by a fresh start of the installed
// program, so an update installed meanwhile is what runs next.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/result.hpp"

namespace velmora::process {

// The path of the running program, read on the first call: call it at start, before an update
// can replace the file (the link of a replaced program would name the deleted file).
const std::filesystem::path& program_path();

// Executes `program` with `args` (args[0] included) in place of this process; descriptors opened
// with close-on-exec are closed. Returns only when that fails, with the system's error.
Error restart(const std::filesystem::path& program, std::span<const std::string> args);

}  // namespace velmora::process
