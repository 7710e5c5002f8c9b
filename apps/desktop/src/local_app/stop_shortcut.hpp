// The emergency brake of app actions: the global stop shortcut (registered only while an action
// may still happen), the tray's busy title that names the app and the shortcut, and the pause
// that a press of the shortcut sets.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "local_app/state.hpp"
#include "platform/services.hpp"

namespace velmora {

// The tray icon that carries the busy title.
inline constexpr std::string_view kBusyTitleTray = "tray";

// "velmora is using NAME · Ctrl+Alt+Super+. to stop"; `app_name` is already cleaned by the caller.
std::string busy_title(std::string_view app_name);

// Registers the stop shortcut on the main thread. Any failure (the combination is held by
// another client, the main thread cannot be reached) is a failure; its text is not used.
Result<void> register_stop_shortcut(platform::Services& services);
// Releases it; failures are ignored.
void unregister_stop_shortcut(platform::Services& services);
// Sets / removes the tray icon's title; a missing icon or a failure is ignored.
void show_busy_title(platform::Services& services, std::string_view app_name);
void clear_busy_title(platform::Services& services);

// Sets `stop` and `paused` under the preferences lock and saves local-app.json. Both flags stay
// set in memory when the save fails; the answer is then the save's error.
Result<LocalAppPrefs> pause_app_actions(LocalApp& state);

// The handler of the global-shortcut facility: a press of the stop shortcut pauses app actions;
// releases and other shortcuts are ignored. Takes no operation lock, so it acts mid-action.
void on_stop_shortcut(LocalApp& state, std::string_view shortcut, platform::ShortcutState event);

// Holds the stop shortcut and the busy title for one action run. Dropping it (at the end of
// the run, or when the run is abandoned) clears the title, then releases the shortcut.
class StopArming {
 public:
  // Registers the shortcut, then shows the busy title. When registration fails nothing is
  // shown and the failure is returned.
  static Result<StopArming> arm(platform::Services& services, std::string_view app_name);

  StopArming(StopArming&& other) noexcept;
  StopArming& operator=(StopArming&&) = delete;
  StopArming(const StopArming&) = delete;
  StopArming& operator=(const StopArming&) = delete;
  ~StopArming();

  // Takes the title and the shortcut away now (idempotent).
  void disarm();

 private:
  explicit StopArming(platform::Services& services) : m_services(&services) {}
  platform::Services* m_services;
};

}  // namespace velmora
