// The Linux accessibility backend: reads and drives other apps over AT-SPI 2, and answers the
// workspace questions (running apps, the app in front, activation, idle time) over X11.
//
// Implements every call of ax::Accessibility. Does not implement: Wayland-only sessions (the
// X11 answers are then "none"/0), elements on a bus other than their app's own, attributes
// other than those the app-access code reads, and AXValue of a password field (never read).
//
// Application ids (the bundle ids of the app-access code): a running app is the AT-SPI
// application of a process, and its id is, in this order, the _GTK_APPLICATION_ID of its first
// X11 window that has one, else the desktop-file id it was launched from (only when the launch
// environment names this very process), else the WM_CLASS class of its first window that has
// one; Unicode lower-cased ("org.gnome.Terminal" is reported as "org.gnome.terminal",
// firefox-esr's class "Firefox-esr" as "firefox-esr"). running_applications finds an app by
// that id alone (ASCII case ignored) and reports every other id it answers to (further GTK ids,
// the desktop-file id, WM_CLASS classes and instances, then the file name of the process's
// executable from /proc/PID/exe and a Flatpak sandbox's app id, which the app cannot choose) as
// other_ids. An app without any of these
// (no X11 window, not launched from a desktop file) has no id and cannot be reached. The rule is
// in roles.hpp (app_ids), where it is tested.
//
// Thread-safety: any thread may call; calls are serialised by one lock (see backend_impl.hpp).
#pragma once

#include <memory>

#include "core/result.hpp"
#include "platform/ax.hpp"

namespace velmora::atspi {

class AtspiAccessibility final : public ax::Accessibility {
 public:
  // Succeeds without a display or accessibility bus: those are looked for at each call, and
  // the trust answers say whether the bus is there.
  static Result<std::unique_ptr<AtspiAccessibility>> create();
  ~AtspiAccessibility() override;

  bool is_process_trusted() override;
  bool is_process_trusted_with_prompt() override;
  ax::Element create_application(std::int64_t pid) override;
  void set_messaging_timeout(const ax::Element& element, float seconds) override;
  ax::AttributeValue copy_attribute_value(const ax::Element& element,
                                          std::string_view attribute) override;
  std::optional<std::vector<std::string>> copy_action_names(const ax::Element& element) override;
  ax::AxCode perform_action(const ax::Element& element, std::string_view action) override;
  ax::AxCode set_attribute_bool(const ax::Element& element, std::string_view attribute,
                                bool value) override;
  ax::AxCode set_attribute_string(const ax::Element& element, std::string_view attribute,
                                  std::string_view value) override;
  bool is_attribute_settable(const ax::Element& element, std::string_view attribute) override;
  std::vector<ax::RunningApplication> running_applications(std::string_view bundle_id) override;
  void activate(std::int64_t pid) override;
  std::optional<std::int64_t> frontmost_pid() override;
  double seconds_since_last_input() override;

  struct Impl;

 private:
  explicit AtspiAccessibility(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmora::atspi
