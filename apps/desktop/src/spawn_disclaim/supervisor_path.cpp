/*
 * Locates the supervisor executable once per process: first beside the running program's resolved
 * path or in its ../libexec/velmora, then, only when the program itself runs from inside the build
 * directory, the build's own supervisor. The answer is cached, so every later call returns the
 * same string, empty when nothing was found.
 */
#include "spawn_disclaim/supervisor_path.hpp"

#include <unistd.h>

#include <string_view>
#include <system_error>

namespace velmora::spawn {

namespace {

bool is_executable(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

std::string find_supervisor() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  if (auto installed = installed_supervisor(self); !installed.empty()) return installed.string();
  const std::string_view build_dir = VELMORA_BUILD_DIR;
  const std::string self_text = self.string();
  // The '/' check keeps a sibling directory from matching, such as program /x/build2/app against
  // build directory /x/build.
  if (self_text.size() > build_dir.size() &&
      self_text.compare(0, build_dir.size(), build_dir) == 0 &&
      self_text[build_dir.size()] == '/' && is_executable(VELMORA_SUPERVISOR_BUILD_PATH))
    return VELMORA_SUPERVISOR_BUILD_PATH;
  return {};
}

}  // namespace

std::filesystem::path installed_supervisor(const std::filesystem::path& program) {
  constexpr std::string_view kName = "velmora-run-supervisor";
  const std::filesystem::path dir = program.parent_path();
  // The copy beside the program wins; lexically_normal folds the "..".
  for (const auto& candidate :
       {dir / kName, (dir / ".." / "libexec" / "velmora" / kName).lexically_normal()}) {
    if (is_executable(candidate)) return candidate;
  }
  return {};
}

const std::string& supervisor_program() {
  // A function-local static is initialised once, even with concurrent first callers.
  static const std::string kProgram = find_supervisor();
  return kProgram;
}

}  // namespace velmora::spawn
