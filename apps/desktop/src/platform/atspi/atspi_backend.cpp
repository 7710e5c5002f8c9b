// The Linux accessibility backend.
//
// Implements: every call of ax::Accessibility over AT-SPI 2 (its D-Bus protocol, on a private
// connection to the accessibility bus) and X11 (EWMH, WM_CLASS, XScreenSaver); the trust
// answers over the session bus (org.a11y.Bus, org.a11y.Status).
// Does not implement: objects of one app that live on another bus (they are left out of
// AXChildren), attributes the app-access code does not read, and the value of a password field.
//
// This file: the element calls (attributes, action names, actions, settable values). The rest
// of the backend: session_bus.cpp (the trust answers), connections.cpp (the accessibility bus
// and its apps), object_cache.cpp (each app's object tree), workspace.cpp (running apps, the app
// in front, activation, idle time); backend_impl.hpp holds the state they share.
#include "platform/atspi/atspi_backend.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "platform/atspi/backend_impl.hpp"
#include "platform/atspi/roles.hpp"

namespace velmora::atspi {
namespace {
// The time-out, in milliseconds, that create_application gives each application handle;
// set_messaging_timeout changes it per handle.
constexpr int kDefaultTimeoutMs = 6000;
// Caps the distinct object paths menu_bar_of takes off its queue, so a very large tree ends the
// search with no menu bar instead of costing thousands of calls.
constexpr std::size_t kMenuBarSearchLimit = 2000;

// The state set is a 64-bit mask indexed by AtspiStateType: state number 5 is tested as bit 5, and
// a state numbered 32 or higher reads the high half, which comes from the second state word.
bool has_state(std::uint64_t states, AtspiStateType state) {
  return (states >> static_cast<unsigned>(state)) & 1u;
}

// Null for an element that is not one of this backend's handles, or for an empty element; every
// public call turns that into its bad-argument answer.
const AtspiElement* as_atspi(const ax::Element& element) {
  return dynamic_cast<const AtspiElement*>(element.get());
}

ax::Element make_element(const std::string& bus_name, const std::string& path, int timeout_ms) {
  return std::make_shared<AtspiElement>(bus_name, path, timeout_ms);
}

// Checked in this order: a time-out (including a call skipped because the app is marked silent,
// which is recorded as NO_REPLY) gives kAxCannotComplete, an unknown method, interface or property
// gives the caller's `unsupported`, a vanished object or name or an empty error name gives
// kAxInvalidElement, and anything else gives kAxFailure.
ax::AxCode code_of(const bus::Reply& reply, ax::AxCode unsupported) {
  if (reply.timed_out()) return ax::kAxCannotComplete;
  if (reply.no_such_method()) return unsupported;
  if (reply.object_gone()) return ax::kAxInvalidElement;
  return ax::kAxFailure;
}

}  // namespace

// One handle per path, all on the same bus with the same time-out, in the order of `paths`.
std::vector<ax::Element> AtspiAccessibility::Impl::elements(const std::string& bus_name,
                                                            const std::vector<std::string>& paths,
                                                            int timeout_ms) {
  std::vector<ax::Element> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(make_element(bus_name, path, timeout_ms));
  return out;
}

// An application's windows are the children of its root object; a failed read gives an empty list
// rather than an error.
std::vector<std::string> AtspiAccessibility::Impl::windows_of(const AtspiElement& app) {
  return children_of(app.bus_name(), app.path(), app.timeout_ms())
      .value_or(std::vector<std::string>{});
}

// The first window in the app's child order whose node has `state`; windows whose node cannot be
// read are passed over.
std::optional<std::string> AtspiAccessibility::Impl::window_with(const AtspiElement& app,
                                                                 AtspiStateType state) {
  for (const auto& path : windows_of(app)) {
    const Node* node = node_of(app.bus_name(), path, app.timeout_ms());
    if (node && has_state(node->states, state)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> AtspiAccessibility::Impl::menu_bar_of(const AtspiElement& app) {
  // Search roots: the active window, then the showing one, then every window. The queue is
  // breadth-first, so all roots are visited in that order before any child, and the menu bar
  // nearest a window is found first.
  std::vector<std::string> windows;
  for (auto state : {ATSPI_STATE_ACTIVE, ATSPI_STATE_SHOWING}) {
    if (auto w = window_with(app, state)) windows.push_back(*w);
  }
  for (auto& w : windows_of(app)) windows.push_back(w);
  std::unordered_set<std::string> seen;
  std::deque<std::string> queue(windows.begin(), windows.end());
  // The limit counts every distinct path dequeued, including paths whose node cannot be read.
  while (!queue.empty() && seen.size() < kMenuBarSearchLimit) {
    std::string path = std::move(queue.front());
    queue.pop_front();
    // A path queued twice, such as the active window listed again among all windows, is read only
    // once.
    if (!seen.insert(path).second) continue;
    const Node* node = node_of(app.bus_name(), path, app.timeout_ms());
    if (!node) continue;
    if (node->role == ATSPI_ROLE_MENU_BAR) return path;
    // Menus hold no menu bar, and opening their children costs calls.
    if (node->role == ATSPI_ROLE_MENU || node->role == ATSPI_ROLE_MENU_ITEM) continue;
    for (auto& kid :
         children_of(app.bus_name(), path, app.timeout_ms()).value_or(std::vector<std::string>{})) {
      queue.push_back(std::move(kid));
    }
  }
  return std::nullopt;
}

ax::AttributeValue AtspiAccessibility::Impl::attribute(const AtspiElement& el,
                                                       std::string_view name) {
  const std::string& bus_name = el.bus_name();
  const int timeout = el.timeout_ms();
  // An app's root object answers the window and menu-bar names from its children; every other
  // name, and every name on a non-root element, falls through to the node.
  if (el.is_application()) {
    if (name == ax::kWindows) return elements(bus_name, windows_of(el), timeout);
    // The focused window is the first ACTIVE window; the main window is the first SHOWING one.
    if (name == ax::kFocusedWindow || name == ax::kMainWindow) {
      auto path =
          window_with(el, name == ax::kFocusedWindow ? ATSPI_STATE_ACTIVE : ATSPI_STATE_SHOWING);
      if (!path) return ax::NotAvailable{};
      return make_element(bus_name, *path, timeout);
    }
    if (name == ax::kMenuBar) {
      auto path = menu_bar_of(el);
      if (!path) return ax::NotAvailable{};
      return make_element(bus_name, *path, timeout);
    }
  }
  Node* node = node_of(el);
  // Null when the object is gone, so every attribute of a vanished object is not available.
  if (!node) return ax::NotAvailable{};
  if (name == ax::kRole || name == ax::kSubrole) {
    const std::uint32_t role = node->role;
    // The parent's role costs a lookup, so it is read only for the four menu roles; map_role gets
    // ATSPI_ROLE_INVALID for every other role.
    const std::uint32_t parent =
        (role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_MENU_ITEM ||
         role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM)
            ? parent_role(bus_name, *node, timeout)
            : std::uint32_t{ATSPI_ROLE_INVALID};
    // adopt takes ownership of the string libatspi returns; a null name is passed on as "unknown".
    auto role_name = CharsPtr::adopt(atspi_role_get_name(static_cast<AtspiRole>(role)));
    RoleWords words = map_role(role, role_name ? role_name.get() : "unknown", parent);
    if (name == ax::kRole) return std::move(words.role);
    // When map_role gives no subrole, AXSubrole is not available.
    if (words.subrole) return std::move(*words.subrole);
    return ax::NotAvailable{};
  }
  if (name == ax::kTitle) {
    // An empty name or description is reported as not available, not as an empty string.
    if (node->name.empty()) return ax::NotAvailable{};
    return node->name;
  }
  if (name == ax::kDescription) {
    if (node->description.empty()) return ax::NotAvailable{};
    return node->description;
  }
  // Enabled needs both ENABLED and SENSITIVE; either one alone reads as false.
  if (name == ax::kEnabled) {
    return has_state(node->states, ATSPI_STATE_ENABLED) &&
           has_state(node->states, ATSPI_STATE_SENSITIVE);
  }
  if (name == ax::kFocused) return has_state(node->states, ATSPI_STATE_FOCUSED);
  if (name == ax::kValue) return value(el, *node);
  if (name == ax::kPosition || name == ax::kSize) {
    // The extents are x, y, width and height: a box of {10, 20, 300, 40} gives position (10, 20)
    // and size (300, 40).
    const auto& box = extents(el, *node);
    if (!box) return ax::NotAvailable{};
    if (name == ax::kPosition) return ax::Point{double((*box)[0]), double((*box)[1])};
    return ax::Size{double((*box)[2]), double((*box)[3])};
  }
  if (name == ax::kChildren) {
    auto kids = children_of(bus_name, el.path(), timeout);
    // A failed children read is not available, while an object with no children answers an empty
    // list.
    if (!kids) return ax::NotAvailable{};
    return elements(bus_name, *kids, timeout);
  }
  return ax::NotAvailable{};
}

AtspiAccessibility::AtspiAccessibility(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AtspiAccessibility::~AtspiAccessibility() = default;

// Always succeeds, because no bus or display is opened here.
Result<std::unique_ptr<AtspiAccessibility>> AtspiAccessibility::create() {
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::make_unique<Impl>()));
}

ax::Element AtspiAccessibility::create_application(std::int64_t pid) {
  std::lock_guard guard(m_impl->lock);
  m_impl->drain_all();
  // A non-positive pid, or no accessibility bus, gives a null element.
  if (pid <= 0 || !m_impl->a11y()) return nullptr;
  // The first application on the bus whose process id matches wins; its root path is the
  // application element, with the default time-out.
  for (const auto& ref : m_impl->application_refs()) {
    if (m_impl->app_info(ref.bus_name).pid != pid) continue;
    // Every read starts here: what the app shows now is read afresh.
    m_impl->mark_changed(ref.bus_name);
    return make_element(ref.bus_name, kRootPath, kDefaultTimeoutMs);
  }
  return nullptr;
}

void AtspiAccessibility::set_messaging_timeout(const ax::Element& element, float seconds) {
  const AtspiElement* el = as_atspi(element);
  // A zero, negative or NaN time-out is ignored, since the comparison is false for NaN. The
  // handle's time-out is atomic, so no lock is taken.
  if (!el || !(seconds > 0)) return;
  // Capped at 3600 s so the milliseconds fit an int: 2.5 s becomes 2500 ms, and 7200 s becomes
  // 3600000 ms.
  el->set_timeout_ms(static_cast<int>(std::min(seconds, 3600.0f) * 1000.0f));
}

ax::AttributeValue AtspiAccessibility::copy_attribute_value(const ax::Element& element,
                                                            std::string_view attribute) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return ax::NotAvailable{};
  std::lock_guard guard(m_impl->lock);
  // begin runs under the lock before any node is looked up, as at the start of each element call
  // here.
  m_impl->begin(*el);
  return m_impl->attribute(*el, attribute);
}

std::optional<std::vector<std::string>> AtspiAccessibility::copy_action_names(
    const ax::Element& element) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return std::nullopt;
  std::lock_guard guard(m_impl->lock);
  m_impl->begin(*el);
  Node* node = m_impl->node_of(*el);
  if (!node) return std::nullopt;
  const auto& names = m_impl->actions(*el, *node);
  if (!names) return std::nullopt;
  // The app's own action names are turned into the reported names by present_action_names, which
  // also takes the role.
  return present_action_names(*names, node->role);
}

ax::AxCode AtspiAccessibility::perform_action(const ax::Element& element, std::string_view action) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return ax::kAxIllegalArgument;
  std::lock_guard guard(m_impl->lock);
  m_impl->begin(*el);
  // Checked in order: not this backend's handle, no bus, object gone, action names unreadable,
  // name not found; each gives its own code.
  if (!m_impl->a11y()) return ax::kAxApiDisabled;
  Node* node = m_impl->node_of(*el);
  if (!node) return ax::kAxInvalidElement;
  const auto& names = m_impl->actions(*el, *node);
  if (!names) return ax::kAxCannotComplete;
  // The reported name is mapped back to the app's action index, which DoAction takes as an int32.
  auto index = find_action_index(*names, node->role, action);
  if (!index) return ax::kAxActionUnsupported;
  auto reply = bus::call(m_impl->target(el->bus_name(), el->path(), el->timeout_ms()),
                         ATSPI_DBUS_INTERFACE_ACTION, "DoAction", [&](DBusMessageIter* it) {
                           dbus_int32_t i = static_cast<dbus_int32_t>(*index);
                           dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &i);
                         });
  // The tree is marked changed whatever the reply, because the call may have reached the app
  // before its outcome is known.
  m_impl->mark_changed(el->bus_name());
  if (!reply.ok()) return code_of(reply, ax::kAxActionUnsupported);
  // A reply of false, or one without a boolean, counts as not completed.
  return bus::reply_bool(reply).value_or(false) ? ax::kAxSuccess : ax::kAxCannotComplete;
}

ax::AxCode AtspiAccessibility::set_attribute_bool(const ax::Element& element,
                                                  std::string_view attribute, bool value) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return ax::kAxIllegalArgument;
  if (attribute != ax::kFocused) return ax::kAxAttributeUnsupported;
  // Focus can be taken, not given away.
  if (!value) return ax::kAxIllegalArgument;
  std::lock_guard guard(m_impl->lock);
  m_impl->begin(*el);
  if (!m_impl->a11y()) return ax::kAxApiDisabled;
  Node* node = m_impl->node_of(*el);
  if (!node) return ax::kAxInvalidElement;
  // GrabFocus belongs to the Component interface, so an object without it cannot take focus here.
  if (!(node->interfaces & IfaceComponent)) return ax::kAxAttributeUnsupported;
  auto reply = bus::call(m_impl->target(el->bus_name(), el->path(), el->timeout_ms()),
                         ATSPI_DBUS_INTERFACE_COMPONENT, "GrabFocus");
  m_impl->mark_changed(el->bus_name());
  if (!reply.ok()) return code_of(reply, ax::kAxAttributeUnsupported);
  return bus::reply_bool(reply).value_or(false) ? ax::kAxSuccess : ax::kAxCannotComplete;
}

ax::AxCode AtspiAccessibility::set_attribute_string(const ax::Element& element,
                                                    std::string_view attribute,
                                                    std::string_view value) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return ax::kAxIllegalArgument;
  if (attribute != ax::kValue) return ax::kAxAttributeUnsupported;
  std::lock_guard guard(m_impl->lock);
  m_impl->begin(*el);
  if (!m_impl->a11y()) return ax::kAxApiDisabled;
  Node* node = m_impl->node_of(*el);
  if (!node) return ax::kAxInvalidElement;
  if (!(node->interfaces & IfaceEditableText)) return ax::kAxAttributeUnsupported;
  // An editable-text object that is not currently EDITABLE gives kAxCannotComplete, not
  // unsupported.
  if (!has_state(node->states, ATSPI_STATE_EDITABLE)) return ax::kAxCannotComplete;
  // Copied so that c_str gives libdbus a NUL-terminated string.
  const std::string text(value);
  // libdbus needs valid UTF-8 in a string argument, and the C string would be cut short at an
  // embedded NUL, so both are refused before anything is sent.
  if (!dbus_validate_utf8(text.c_str(), nullptr) || text.find('\0') != std::string::npos) {
    return ax::kAxIllegalArgument;
  }
  auto reply =
      bus::call(m_impl->target(el->bus_name(), el->path(), el->timeout_ms()),
                ATSPI_DBUS_INTERFACE_EDITABLE_TEXT, "SetTextContents", [&](DBusMessageIter* it) {
                  const char* p = text.c_str();
                  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
                });
  m_impl->mark_changed(el->bus_name());
  if (!reply.ok()) return code_of(reply, ax::kAxAttributeUnsupported);
  return bus::reply_bool(reply).value_or(false) ? ax::kAxSuccess : ax::kAxCannotComplete;
}

bool AtspiAccessibility::is_attribute_settable(const ax::Element& element,
                                               std::string_view attribute) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return false;
  std::lock_guard guard(m_impl->lock);
  m_impl->begin(*el);
  const Node* node = m_impl->node_of(*el);
  if (!node) return false;
  // Value is settable with EditableText and the EDITABLE state, and focus is settable with
  // Component and FOCUSABLE; every other attribute, and a vanished object, is not settable.
  if (attribute == ax::kValue) {
    return (node->interfaces & IfaceEditableText) && has_state(node->states, ATSPI_STATE_EDITABLE);
  }
  if (attribute == ax::kFocused) {
    return (node->interfaces & IfaceComponent) && has_state(node->states, ATSPI_STATE_FOCUSABLE);
  }
  return false;
}

}  // namespace velmora::atspi
