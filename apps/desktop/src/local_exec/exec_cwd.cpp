/*
 * Resolves a run's requested working directory to an absolute path of an existing directory, and
 * finds the home directory it is resolved against. Absent or blank input means home, and "~" or
 * "~/…" is rebased onto home.
 */
#include "local_exec/exec_cwd.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "local_app/text_rules.hpp"

namespace velmora {

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> resolve_exec_cwd(const std::optional<std::string>& cwd,
                                     const std::string& home) {
  if (!cwd) return home;
  std::string t(trim_white_space(*cwd));
  if (t.empty()) return home;
  std::string path;
  if (t == "~") {
    path = home;
  } else if (t.starts_with("~/")) {
    path = home;
    if (!path.ends_with('/')) path.push_back('/');
    // With home "/home/u", " ~/src " trims to "~/src" and becomes "/home/u/src"; with home "/" no
    // slash is doubled. "~user" is not expanded and then fails as not absolute.
    path.append(t, 2);
  } else {
    path = t;
  }
  if (!path.starts_with('/')) {
    return make_error("the working directory " + t + " is not an absolute path");
  }
  // c_str() ends the path at an embedded NUL, so stat would test a shorter path than the one
  // returned.
  if (path.find('\0') != std::string::npos || !is_directory(path)) {
    return make_error("the working directory " + t + " does not exist");
  }
  return path;
}

std::string exec_home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // sysconf answers -1 when there is no fixed bound, hence the 16384-byte fallback.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace velmora
