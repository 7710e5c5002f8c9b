// Where the run's supervisor program is: installed beside the program, or in this build.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::spawn {

// The supervisor program installed for `program`: beside it (as in the build), or in the
// installation's directory of helper programs (/usr/libexec/velmora beside /usr/bin). Empty when
// neither is there. An update replaces it together with the program.
std::filesystem::path installed_supervisor(const std::filesystem::path& program);

// The supervisor program of this process, found once: the one installed for it, or, for a program
// that itself runs from the build tree (a test, a benchmark), the build's own. Empty when none is
// there.
const std::string& supervisor_program();

}  // namespace velmora::spawn
