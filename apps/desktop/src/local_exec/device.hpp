// The device identity and the run policy of commands, kept in local-exec.json, and the state
// object that the command runner's commands share.
#pragma once

#include <filesystem>
#include <string>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "local_app/grants.hpp"
#include "local_app/records.hpp"
#include "platform/app_context.hpp"
#include "spawn_disclaim/supervisor_slot.hpp"

namespace velmora {

struct DeviceState {
  std::string device_id;
  Policy policy = Policy::Ask;

  bool operator==(const DeviceState&) const = default;
};

struct LocalExecStatus {
  std::string device_id;
  Policy policy = Policy::Ask;
};

class LocalExec {
 public:
  LocalExec(std::filesystem::path policy_path, DeviceState initial);
  LocalExec(const LocalExec&) = delete;
  LocalExec& operator=(const LocalExec&) = delete;

  const std::filesystem::path policy_path;
  // local-exec.json is written only while this lock is held.
  Guarded<DeviceState> device;
  GrantMap grants;
  AsyncMutex op_lock;
  // The next run's supervisor, started ahead.
  spawn::SupervisorSlot supervisors;
};

inline constexpr std::string_view kAlwaysNotAvailable =
    "Always allow is not available yet: this computer asks every time.";

// Reads local-exec.json strictly; a missing, unusable file or an id without "dev_" gives a new
// identity with policy ask, saved if possible. Never fails (a broken random source is fatal).
DeviceState load_device_state(const std::filesystem::path& path);
// Strict reading of the file's text: an object {deviceId, policy} or the array [id, policy].
Result<DeviceState> parse_device_state(std::string_view text);
std::string device_state_text(const DeviceState& state);
Result<void> save_device_state(const std::filesystem::path& path, const DeviceState& state);

LocalExecStatus exec_status(LocalExec& state);
Result<LocalExecStatus> set_exec_policy(LocalExec& state, Policy policy);
std::string write_exec_status(const LocalExecStatus& status);

// The immediate commands.
Result<std::string> local_exec_status(AppContext& ctx, const json::Value& args);
Result<std::string> local_exec_set_policy(AppContext& ctx, const json::Value& args);

}  // namespace velmora
