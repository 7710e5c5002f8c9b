// The accessibility and application services through which the shell reads and drives other
// apps. The calls mirror what the app-access code relies on: each is synchronous, an attribute
// is either a value of a known type or "not available", and an element is a reference-counted
// handle (copying it adds a reference, dropping the last copy releases it).
//
// Backends: platform/atspi (AT-SPI 2 + X11, the real one on Linux) and platform/fake (an
// in-memory desktop scripted by tests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::ax {

// A backend's element. The handle is shared: the backend's reference is released when the last
// copy goes away.
class ElementRef {
 public:
  virtual ~ElementRef() = default;
};
using Element = std::shared_ptr<ElementRef>;

struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct NotAvailable {};

// The value of an attribute, tested by type before use. Numbers come as a signed 64-bit integer
// when they are one, else as a double.
using AttributeValue = std::variant<NotAvailable, std::string, std::int64_t, double, bool,
                                    std::vector<Element>, Element, Point, Size>;

// Result codes of the calls that change something: 0 is success, anything else is the
// backend's error code (negative, as the platform's accessibility errors are).
using AxCode = std::int32_t;
inline constexpr AxCode kAxSuccess = 0;
inline constexpr AxCode kAxFailure = -25200;
inline constexpr AxCode kAxIllegalArgument = -25201;
inline constexpr AxCode kAxInvalidElement = -25202;
inline constexpr AxCode kAxCannotComplete = -25204;
inline constexpr AxCode kAxAttributeUnsupported = -25205;
inline constexpr AxCode kAxActionUnsupported = -25206;
inline constexpr AxCode kAxNotImplemented = -25208;
inline constexpr AxCode kAxApiDisabled = -25211;

// A running instance of an app, as the workspace reports it.
struct RunningApplication {
  bool terminated = false;
  std::optional<std::string> bundle_id;
  std::optional<std::string> localized_name;
  std::int64_t pid = -1;  // negative when the instance has no process
  // Further ids the instance answers to besides bundle_id (on Linux: the GTK application ids of
  // its other windows, its desktop-file id, its WM_CLASS names, and what it cannot choose: the
  // file name of its executable and, in a Flatpak sandbox, the sandbox's app id). Never used to
  // find an app; the never and browser tests look at them too, so no choice of id lets an app
  // escape them.
  std::vector<std::string> other_ids;
};

// Attribute names the shell reads and sets.
inline constexpr std::string_view kRole = "AXRole";
inline constexpr std::string_view kSubrole = "AXSubrole";
inline constexpr std::string_view kTitle = "AXTitle";
inline constexpr std::string_view kDescription = "AXDescription";
inline constexpr std::string_view kValue = "AXValue";
inline constexpr std::string_view kEnabled = "AXEnabled";
inline constexpr std::string_view kFocused = "AXFocused";
inline constexpr std::string_view kPosition = "AXPosition";
inline constexpr std::string_view kSize = "AXSize";
inline constexpr std::string_view kFocusedWindow = "AXFocusedWindow";
inline constexpr std::string_view kMainWindow = "AXMainWindow";
inline constexpr std::string_view kMenuBar = "AXMenuBar";
inline constexpr std::string_view kWindows = "AXWindows";
inline constexpr std::string_view kChildren = "AXChildren";
inline constexpr std::string_view kPressAction = "AXPress";

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // True when this process may use the accessibility interface (no prompt).
  virtual bool is_process_trusted() = 0;
  // The same answer; when false, asks the system to let the user grant access.
  virtual bool is_process_trusted_with_prompt() = 0;

  // An element for the application whose process is `pid`.
  virtual Element create_application(std::int64_t pid) = 0;
  // Later calls on `element` give up after `seconds`.
  virtual void set_messaging_timeout(const Element& element, float seconds) = 0;

  virtual AttributeValue copy_attribute_value(const Element& element,
                                              std::string_view attribute) = 0;
  // The element's action names, or none when the call fails.
  virtual std::optional<std::vector<std::string>> copy_action_names(const Element& element) = 0;
  virtual AxCode perform_action(const Element& element, std::string_view action) = 0;
  virtual AxCode set_attribute_bool(const Element& element, std::string_view attribute,
                                    bool value) = 0;
  virtual AxCode set_attribute_string(const Element& element, std::string_view attribute,
                                      std::string_view value) = 0;
  // True only when the call succeeds and answers settable.
  virtual bool is_attribute_settable(const Element& element, std::string_view attribute) = 0;

  // Workspace: running instances of the app with this bundle id.
  virtual std::vector<RunningApplication> running_applications(std::string_view bundle_id) = 0;
  // Asks the app with process `pid` to come to the front; the answer is not reported.
  virtual void activate(std::int64_t pid) = 0;
  // The process id of the app in front, if any.
  virtual std::optional<std::int64_t> frontmost_pid() = 0;
  // Seconds since the user's last keyboard or mouse input.
  virtual double seconds_since_last_input() = 0;
};

}  // namespace velmora::ax
