// The two shared state objects that setup registers, built from their files: `LocalExec` from
// local-exec.json (a new device identity is made and saved when the file does not pass), then
// `LocalApp` from local-app.json (never written here).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/shell.hpp"

namespace velmora {

// Loads the device state at `exec_path` and registers `LocalExec`; an object already registered
// stays and the new one is dropped.
void register_local_exec(platform::Shell& shell, const std::filesystem::path& exec_path);
// Loads the preferences at `app_path` and registers `LocalApp`, whose `exec_policy_path` is the
// same directory's local-exec.json.
void register_local_app(platform::Shell& shell, const std::filesystem::path& app_path);

}  // namespace velmora
