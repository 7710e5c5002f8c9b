// Internal to the AT-SPI backend's sources: the state behind AtspiAccessibility (its Impl), the
// object cache's types and the element handle. Nothing outside platform/atspi includes this.
//
// Why a private connection rather than libatspi's calls: the shell is itself a GTK app, and
// GTK's accessibility bridge in this process shares libatspi's one accessibility-bus connection
// and global state, dispatched by the GTK main loop. Calling libatspi from the blocking pool
// would race that loop. A connection of our own is touched by nobody else.
//
// Threading: one mutex (`lock`) serialises everything that touches that connection or the
// object cache. A dedicated thread would add a thread hand-off to every attribute read
// (thousands per window read) and buy no concurrency: the app-access commands already run one
// at a time, and one app answers one request at a time anyway. X11 is guarded by its own lock so
// the front-app polling of an action never waits behind a slow app; the trust answers use GDBus
// (thread-safe) and take no lock, so they are quick even on the main thread.
#pragma once

#include <atspi/atspi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "platform/atspi/atspi_backend.hpp"
#include "platform/atspi/bus.hpp"
#include "platform/atspi/handles.hpp"
#include "platform/atspi/x11_workspace.hpp"
#include "platform/ax.hpp"

namespace velmora::atspi {

using Clock = std::chrono::steady_clock;
inline constexpr int kSessionTimeoutMs = 1000;

inline constexpr const char* kAccessible = ATSPI_DBUS_INTERFACE_ACCESSIBLE;
inline constexpr const char* kRootPath = ATSPI_DBUS_PATH_ROOT;
inline constexpr const char* kRegistryName = ATSPI_DBUS_NAME_REGISTRY;

enum Interface : std::uint32_t {
  IfaceAction = 1u << 0,
  IfaceComponent = 1u << 1,
  IfaceText = 1u << 2,
  IfaceEditableText = 1u << 3,
  IfaceValue = 1u << 4,
};

// What the backend knows of one object, for the life of its tree.
struct Node {
  bool known = false;  // role, name, description, states, interfaces, parent
  std::string parent;  // parent's path on the same bus, "" when none
  std::int32_t index = -1;
  std::int32_t child_count = -1;
  std::uint32_t role = ATSPI_ROLE_INVALID;
  std::string name;
  std::string description;
  std::uint64_t states = 0;
  std::uint32_t interfaces = 0;

  std::optional<std::vector<std::string>> children;
  bool extents_asked = false;
  std::optional<std::array<std::int32_t, 4>> extents;
  bool actions_asked = false;
  std::optional<std::vector<std::string>> actions;  // the app's own names
  bool value_asked = false;
  ax::AttributeValue value;
};

struct ObjectTree {
  std::unordered_map<std::string, Node> nodes;
  // Children by parent path as the bulk answer gives them (unordered; `index` orders them).
  std::unordered_map<std::string, std::vector<std::string>> bulk_children;
  bool filled = false;
  bool stale = false;
  Clock::time_point filled_at;
};

// How long an app that let a call time out is taken as not answering: every call to it fails
// at once meanwhile (its attributes are "not available"). Longer than an ask, a read or an
// action takes, so that a hung app costs each of them one time-out, not one per call (an ask
// makes many: the app's ids, its windows, each element); short enough that an app that answers
// again is soon read again.
inline constexpr auto kNotAnsweringFor = std::chrono::seconds(5);

struct AppInfo {
  std::int64_t pid = -1;
  std::string name;
  std::string desktop_id;  // from the process's launch environment, "" when none
  std::string executable;  // the file name of what the process runs, "" when unknown
  std::string flatpak_id;  // the sandbox's application id, "" outside a Flatpak sandbox
};

class AtspiElement final : public ax::ElementRef {
 public:
  AtspiElement(std::string bus_name, std::string path, int timeout_ms)
      : m_bus_name(std::move(bus_name)), m_path(std::move(path)), m_timeout_ms(timeout_ms) {}
  const std::string& bus_name() const { return m_bus_name; }
  const std::string& path() const { return m_path; }
  int timeout_ms() const { return m_timeout_ms.load(); }
  // The time-out is a setting of the handle, not of the object: changing it is allowed on a
  // shared (const) element.
  void set_timeout_ms(int ms) const { m_timeout_ms.store(ms); }
  bool is_application() const { return m_path == kRootPath; }

 private:
  std::string m_bus_name;
  std::string m_path;
  mutable std::atomic<int> m_timeout_ms;
};

struct AtspiAccessibility::Impl {
  std::mutex lock;  // the connection, trees and app infos
  PrivateConnection connection;
  // Direct connections to apps that offer one: half the round trip of going through the bus.
  std::unordered_map<std::string, PrivateConnection> direct;
  std::unordered_set<std::string> no_direct;
  std::unordered_map<std::string, ObjectTree> trees;
  std::unordered_map<std::string, AppInfo> apps;
  // By bus name; kept when a tree is dropped (a read starts with a fresh tree, and the hung
  // app must not cost it a time-out again). Entries are never erased: calls keep pointers.
  std::unordered_map<std::string, bus::Silence> silence;

  Guarded<X11Workspace> x11;

  // ---- session bus (thread-safe, no lock; session_bus.cpp) ----
  ObjectPtr<GDBusConnection> session();
  VariantPtr session_call(const char* interface, const char* method, ::GVariant* args,
                          const char* reply_type);
  std::optional<std::string> a11y_address();
  std::optional<bool> is_enabled();
  bool switch_on();

  // ---- the accessibility bus and the apps on it (under `lock`; connections.cpp) ----
  void drain_all();
  DBusConnection* a11y();
  bus::Target target(const std::string& bus_name, const std::string& path, int timeout_ms);
  // The app's "not answering" mark for a call, cleared once kNotAnsweringFor has passed.
  bus::Silence* silence_of(const std::string& bus_name);

  // The app's own connection when it offers one (AT-SPI's GetApplicationBusAddress), else the
  // accessibility bus.
  DBusConnection* connection_to(const std::string& bus_name, int timeout_ms);
  std::vector<bus::ObjectRef> application_refs();
  AppInfo app_info(const std::string& bus_name);

  // ---- the object tree (under `lock`; object_cache.cpp) ----
  // Refills the app's tree when it is missing, dropped or old. Called only at the start of a
  // public call, so no Node pointer is held across a refill.
  void refresh(const std::string& bus_name, int timeout_ms);

  // Reads an object the tree does not hold, one call at a time.
  bool fill(const bus::Target& t, Node& node);

  // The node of an element, read when the tree lacks it; null when the object is gone.
  Node* node_of(const std::string& bus_name, const std::string& path, int timeout_ms);
  Node* node_of(const AtspiElement& el);
  void begin(const AtspiElement& el);
  std::uint32_t parent_role(const std::string& bus_name, const Node& node, int timeout_ms);

  // Children in the app's order. From the bulk answer when its indexes prove the order, else
  // asked of the app.
  std::optional<std::vector<std::string>> children_of(const std::string& bus_name,
                                                      const std::string& path, int timeout_ms);
  const std::optional<std::array<std::int32_t, 4>>& extents(const AtspiElement& el, Node& node);
  const std::optional<std::vector<std::string>>& actions(const AtspiElement& el, Node& node);
  const ax::AttributeValue& value(const AtspiElement& el, Node& node);

  // The siblings after `node` (in the app's order) that the tree already knows, at most
  // kPrefetch - 1 of them.
  std::vector<std::pair<std::string, Node*>> batch_from(const AtspiElement& el, Node& node);

  // Asks what the bulk answer lacks (extents, action names, value) of this element and of the
  // siblings after it, with all requests on their way at once: a read asks the same of each
  // sibling next, and requests that travel together cost about one round trip instead of one
  // each. Untranslated action names need the action count first: a second wave.
  void ask_details(const AtspiElement& el, Node& node);
  void mark_changed(const std::string& bus_name);

  // ---- attributes (under `lock`; atspi_backend.cpp) ----
  std::vector<ax::Element> elements(const std::string& bus_name,
                                    const std::vector<std::string>& paths, int timeout_ms);
  std::vector<std::string> windows_of(const AtspiElement& app);
  std::optional<std::string> window_with(const AtspiElement& app, AtspiStateType state);
  std::optional<std::string> menu_bar_of(const AtspiElement& app);
  ax::AttributeValue attribute(const AtspiElement& el, std::string_view name);
};

}  // namespace velmora::atspi
