/*
 * Finds the running program through /proc/self/exe, and replaces this process with a new run of a
 * given program via execv, returning only if the exec fails.
 */
#include "plugins/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmora::process {

const std::filesystem::path& program_path() {
  static const std::filesystem::path kPath = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::path{};
    std::string text = p.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // Once the file is unlinked, the kernel appends " (deleted)" to the link text. Stripping it
    // yields the path where a replacement may now sit.
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return std::filesystem::path(text);
  }();
  return kPath;
}

Error restart(const std::filesystem::path& program, std::span<const std::string> args) {
  std::vector<char*> argv;
  std::string arg0 = program.string();
  if (args.empty()) argv.push_back(arg0.data());
  // execv takes char*, so the arguments are copied into mutable strings that stay alive through
  // the call.
  std::vector<std::string> copies(args.begin(), args.end());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return os_error(errno);
}

}  // namespace velmora::process
