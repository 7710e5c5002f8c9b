// The login shell that runs a command (as "LOGIN_SHELL -lc COMMAND").
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora::spawn {

// /bin/zsh where it can be run, else this user's shell from the password database when it is an
// absolute path that can be run, else /bin/sh.
std::string login_shell();

// The same choice over what the system answers: whether a program can be run, and the user's shell
// as the password database holds it (nothing when the user has no entry there), which is looked up
// only when /bin/zsh cannot be run.
std::string choose_login_shell(const std::function<bool(const std::string&)>& can_run,
                               const std::function<std::optional<std::string>()>& user_shell);

}  // namespace velmora::spawn
