/*
 * Chooses the shell that runs commands. choose_login_shell holds the rule over two injected
 * checks, and login_shell feeds it the real access test and the password lookup.
 */
#include "spawn_disclaim/login_shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace velmora::spawn {

namespace {

constexpr const char* kPreferred = "/bin/zsh";
constexpr const char* kFallback = "/bin/sh";

bool can_run(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// This user's shell from the password database.
std::optional<std::string> user_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit; the buffer then has 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // No entry for the user leaves found null, and that gives nothing too.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_shell) {
    return std::nullopt;
  }
  return std::string(found->pw_shell);
}

}  // namespace

std::string choose_login_shell(const std::function<bool(const std::string&)>& can_run,
                               const std::function<std::optional<std::string>()>& user_shell) {
  if (can_run(kPreferred)) return kPreferred;
  auto shell = user_shell();
  // A relative path is skipped because access would resolve it against the current directory.
  if (shell && shell->starts_with('/') && can_run(*shell)) return *shell;
  return kFallback;
}

std::string login_shell() {
  return choose_login_shell(can_run, user_shell);
}

}  // namespace velmora::spawn
