/*
 * Keeps the device identity and the run policy of commands in a JSON file and serves the two
 * immediate commands over them. load_device_state reads the file at start and, when it is missing,
 * unreadable or holds an id without "dev_", makes and saves a fresh identity with policy Ask.
 * set_exec_policy changes the policy under the device lock and saves while it still holds that
 * lock, so writes of the file never interleave.
 */
#include "local_exec/device.hpp"

#include "core/fs.hpp"
#include "core/random.hpp"

namespace velmora {

namespace {
constexpr std::string_view kDevicePrefix = "dev_";
}

LocalExec::LocalExec(std::filesystem::path path, DeviceState initial)
    : policy_path(std::move(path)), device(std::move(initial)) {}

Result<DeviceState> parse_device_state(std::string_view text) {
  auto doc = TRY(json::parse(text));
  DeviceState state;
  if (doc.is_array()) {
    // The array form must be exactly [id, policy]; anything else is an error, not a fresh identity
    // here.
    if (doc.items().size() != 2) return Error{"expected an array of two elements"};
    state.device_id = TRY(json::read_string(doc.items()[0]));
    state.policy = TRY(read_policy_argument(doc.items()[1]));
    return state;
  }
  // In the object form both fields are required.
  TRY(json::read_fields(doc, {
                                 json::field("deviceId", true, state.device_id, json::read_string),
                                 json::field("policy", true, state.policy, read_policy_argument),
                             }));
  return state;
}

std::string device_state_text(const DeviceState& state) {
  std::string text = "{\n  \"deviceId\": ";
  json::append_quoted(text, state.device_id);
  text += ",\n  \"policy\": \"";
  text += policy_word(state.policy);
  text += "\"\n}";
  return text;
}

Result<void> save_device_state(const std::filesystem::path& path, const DeviceState& state) {
  return save_file_atomically(path, device_state_text(state));
}

DeviceState load_device_state(const std::filesystem::path& path) {
  if (auto text = read_file(path)) {
    auto loaded = parse_device_state(*text);
    // A file that parses but whose id lacks "dev_" is treated like a missing file.
    if (loaded && loaded->device_id.starts_with(kDevicePrefix)) return std::move(loaded).value();
  }
  auto hex = random_hex(16);
  if (!hex) fatal("random device id", hex.error());
  DeviceState fresh{std::string(kDevicePrefix) + *hex, Policy::Ask};
  (void)save_device_state(path, fresh);  // a failed save makes another identity next start
  return fresh;
}

LocalExecStatus exec_status(LocalExec& state) {
  // The id and policy are copied out while the lock is held.
  auto device = state.device.lock();
  return LocalExecStatus{device->device_id, device->policy};
}

Result<LocalExecStatus> set_exec_policy(LocalExec& state, Policy policy) {
  // Always is refused before the lock is taken, so neither the stored policy nor the file changes.
  if (policy == Policy::Always) return Error{std::string(kAlwaysNotAvailable)};
  auto device = state.device.lock();
  device->policy = policy;  // stays in force even when the save fails
  // Saved while the device lock is still held, so the file gets the latest policy.
  auto saved = save_device_state(state.policy_path, *device);
  // On a failed save the caller gets an error even though the new policy is already in force.
  if (!saved) return save_failure(state.policy_path, saved.error());
  return LocalExecStatus{device->device_id, device->policy};
}

std::string write_exec_status(const LocalExecStatus& status) {
  json::Writer w;
  w.begin_object().key("deviceId").string(status.device_id);
  w.key("policy").string(policy_word(status.policy)).end_object();
  return w.take();
}

Result<std::string> local_exec_status(AppContext& ctx, const json::Value&) {
  return write_exec_status(exec_status(ctx.local_exec));
}

Result<std::string> local_exec_set_policy(AppContext& ctx, const json::Value& args) {
  constexpr std::string_view kCommand = "local_exec_set_policy";
  Policy policy = TRY(read_argument(args, kCommand, "policy", read_policy_argument));
  auto status = TRY(set_exec_policy(ctx.local_exec, policy));
  return write_exec_status(status);
}

}  // namespace velmora
