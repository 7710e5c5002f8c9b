/*
 * Carries out the stop shortcut's helpers and the StopArming guard. An action run calls
 * StopArming::arm, which registers the shortcut and then shows the busy title; disarm or the
 * destructor clears the title, then releases the shortcut. A press given to on_stop_shortcut sets
 * the shared stop flag and the paused preference and saves them.
 */
#include "local_app/stop_shortcut.hpp"

#include <mutex>
#include <utility>

namespace velmora {

std::string busy_title(std::string_view app_name) {
  std::string title = "velmora is using ";
  // Space, middle dot, space, the Control, Option and Command key symbols, a full stop.
  title.append(app_name).append(" \u00B7 Ctrl+Alt+Super+. to stop");
  return title;
}

Result<void> register_stop_shortcut(platform::Services& services) {
  return services.register_shortcut(platform::kStopShortcut);
}

void unregister_stop_shortcut(platform::Services& services) {
  (void)services.unregister_shortcut(platform::kStopShortcut);
}

void show_busy_title(platform::Services& services, std::string_view app_name) {
  (void)services.set_tray_title(kBusyTitleTray, busy_title(app_name));
}

void clear_busy_title(platform::Services& services) {
  (void)services.set_tray_title(kBusyTitleTray, std::nullopt);
}

// The stop flag is set before paused and the save, so a running action can see it without waiting
// for the disk; after a failed save both flags stay set.
Result<LocalAppPrefs> pause_app_actions(LocalApp& state) {
  auto prefs = state.prefs.lock();
  state.stop->store(true, std::memory_order_release);
  prefs->paused = true;
  auto saved = save_local_app_file(state.store_path, *prefs);
  if (!saved) return std::move(saved).error();
  return *prefs;
}

void on_stop_shortcut(LocalApp& state, std::string_view shortcut, platform::ShortcutState event) {
  if (event != platform::ShortcutState::Pressed) return;
  if (shortcut != platform::kStopShortcut) return;
  // A failed save is not reported: the pause holds in memory for this process.
  (void)pause_app_actions(state);
}

Result<StopArming> StopArming::arm(platform::Services& services, std::string_view app_name) {
  auto registered = register_stop_shortcut(services);
  if (!registered) return std::move(registered).error();
  StopArming armed(services);
  show_busy_title(services, app_name);
  return armed;
}

// The moved-from guard holds a null pointer, so its destructor does nothing and the title and
// shortcut are released once.
StopArming::StopArming(StopArming&& other) noexcept
    : m_services(std::exchange(other.m_services, nullptr)) {}

StopArming::~StopArming() {
  disarm();
}

// Exchanging the pointer to null first makes a second call, or the destructor after an explicit
// disarm, return at once.
void StopArming::disarm() {
  auto* services = std::exchange(m_services, nullptr);
  if (!services) return;
  clear_busy_title(*services);
  unregister_stop_shortcut(*services);
}

}  // namespace velmora
