/*
 * Loads each file first, then moves the loaded device state or preferences into a new shared
 * object that the shell manages; loading always finishes before registration.
 */
#include "lib/registry_state.hpp"

#include "local_app/state.hpp"
#include "local_exec/device.hpp"

namespace velmora {

void register_local_exec(platform::Shell& shell, const std::filesystem::path& exec_path) {
  auto device = load_device_state(exec_path);
  shell.manage(std::make_shared<LocalExec>(exec_path, std::move(device)));
}

void register_local_app(platform::Shell& shell, const std::filesystem::path& app_path) {
  auto prefs = load_local_app_prefs(app_path);
  shell.manage(std::make_shared<LocalApp>(app_path, std::move(prefs)));
}

}  // namespace velmora
