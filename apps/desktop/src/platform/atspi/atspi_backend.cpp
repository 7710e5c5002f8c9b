// The Linux accessibility backend.
//
// Implements: every call of ax::Accessibility over AT-SPI 2 (its D-Bus protocol, on a private
// connection to the accessibility bus) and X11 (EWMH, WM_CLASS, XScreenSaver); the trust
// answers over the session bus (org.a11y.Bus, org.a11y.Status).
// Does not implement: objects of one app that live on another bus (they are left out of
// AXChildren), attributes the app-access code does not read, and the value of a password field.
//
// Why a private connection rather than libatspi's calls: the shell is itself a GTK app, and
// GTK's accessibility bridge in this process shares libatspi's one accessibility-bus connection
// and global state, dispatched by the GTK main loop. Calling libatspi from the blocking pool
// would race that loop. A connection of our own is touched by nobody else.
//
// Threading: one mutex (m_lock) serialises everything that touches that connection or the
// object cache. A dedicated thread would add a thread hand-off to every attribute read
// (thousands per window read) and buy no concurrency: the app-access commands already run one
// at a time, and one app answers one request at a time anyway. X11 has its own lock so the
// front-app polling of an action never waits behind a slow app; the trust answers use GDBus
// (thread-safe) and take no lock, so they are quick even on the main thread.
//
// The object cache: the interface asks attribute by attribute, but AT-SPI's costly part is the
// round trip. So per app (bus name) the backend keeps an ObjectTree filled by one
// org.a11y.atspi.Cache.GetItems call (role, name, description, states, interfaces and tree
// shape of every object at once). Only extents, action names and text are then asked per
// object, and kept in the same tree. The tree is dropped when create_application is called for
// the app (every window read starts with it), after anything that changes the app (an action,
// a focus or value change), and when it is older than kMaxTreeAge; the next read refills it.
// Objects missing from the app's answer, and apps without the Cache interface, are read one
// call at a time and kept the same way. GTK3 answers index -1 for menu items and child count -1
// for menus: children whose order the tree cannot prove are asked with GetChildren.
#include "platform/atspi/atspi_backend.hpp"

#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/atspi/bus.hpp"
#include "platform/atspi/handles.hpp"
#include "platform/atspi/roles.hpp"
#include "platform/atspi/x11_workspace.hpp"

namespace velmora::atspi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutMs = 6000;
constexpr auto kMaxTreeAge = std::chrono::seconds(3);
constexpr int kSessionTimeoutMs = 1000;
// How long the switch-on of accessibility is given to show in its status.
constexpr auto kSwitchOnDeadline = std::chrono::seconds(2);
constexpr auto kSwitchOnPoll = std::chrono::milliseconds(20);
// Longer values are cut here (in characters); readers show far less.
constexpr std::size_t kMaxValueChars = 1024;
constexpr std::size_t kMaxChildren = 4096;
constexpr std::size_t kMaxActions = 32;
// Siblings whose details are asked together (a read takes the first 60 children).
constexpr std::size_t kPrefetch = 60;
constexpr std::size_t kMenuBarSearchLimit = 2000;

constexpr const char* kAccessible = ATSPI_DBUS_INTERFACE_ACCESSIBLE;
constexpr const char* kRootPath = ATSPI_DBUS_PATH_ROOT;
constexpr const char* kRegistryName = ATSPI_DBUS_NAME_REGISTRY;

enum Interface : std::uint32_t {
  kIfaceAction = 1u << 0,
  kIfaceComponent = 1u << 1,
  kIfaceText = 1u << 2,
  kIfaceEditableText = 1u << 3,
  kIfaceValue = 1u << 4,
};

std::uint32_t interface_bit(std::string_view name) {
  if (name == ATSPI_DBUS_INTERFACE_ACTION) return kIfaceAction;
  if (name == ATSPI_DBUS_INTERFACE_COMPONENT) return kIfaceComponent;
  if (name == ATSPI_DBUS_INTERFACE_TEXT) return kIfaceText;
  if (name == ATSPI_DBUS_INTERFACE_EDITABLE_TEXT) return kIfaceEditableText;
  if (name == ATSPI_DBUS_INTERFACE_VALUE) return kIfaceValue;
  return 0;
}

bool has_state(std::uint64_t states, AtspiStateType state) {
  return (states >> static_cast<unsigned>(state)) & 1u;
}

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
  // The app let a call time out: the rest of this tree's life asks it nothing more, so a hung
  // app costs one time-out per read rather than one per attribute.
  bool silent = false;
  Clock::time_point filled_at;
};

struct AppInfo {
  std::int64_t pid = -1;
  std::string name;
  std::string desktop_id;  // from the process's launch environment, "" when none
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

const AtspiElement* as_atspi(const ax::Element& element) {
  return dynamic_cast<const AtspiElement*>(element.get());
}

ax::Element make_element(const std::string& bus_name, const std::string& path, int timeout_ms) {
  return std::make_shared<AtspiElement>(bus_name, path, timeout_ms);
}

ax::AxCode code_of(const bus::Reply& reply, ax::AxCode unsupported) {
  if (reply.timed_out()) return ax::kAxCannotComplete;
  if (reply.no_such_method()) return unsupported;
  if (reply.object_gone()) return ax::kAxInvalidElement;
  return ax::kAxFailure;
}

ax::AttributeValue number_value(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9.2e18 && v <= 9.2e18) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

std::string cut_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// The desktop-file id an app was launched with (GIO and most launchers set this).
std::string desktop_id_of(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::ostringstream environ;
  environ << in.rdbuf();
  return desktop_id_from_environ(environ.str(), pid);
}

}  // namespace

struct AtspiAccessibility::Impl {
  std::mutex lock;  // the connection, trees and app infos
  PrivateConnection connection;
  // Direct connections to apps that offer one: half the round trip of going through the bus.
  std::unordered_map<std::string, PrivateConnection> direct;
  std::unordered_set<std::string> no_direct;
  std::unordered_map<std::string, ObjectTree> trees;
  std::unordered_map<std::string, AppInfo> apps;

  std::mutex x11_lock;
  X11Workspace x11;

  // ---- session bus (thread-safe, no lock) ----

  GObjectPtr<GDBusConnection> session() {
    GErrorHandle error;
    return GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  }

  GVariantHandle session_call(const char* interface, const char* method, ::GVariant* args,
                              const char* reply_type) {
    auto bus = session();
    if (!bus) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return {};
    }
    GErrorHandle error;
    return GVariantHandle(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        kSessionTimeoutMs, nullptr, error.out()));
  }

  std::optional<std::string> a11y_address() {
    auto reply = session_call("org.a11y.Bus", "GetAddress", nullptr, "(s)");
    if (!reply) return std::nullopt;
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return std::nullopt;
    return std::string(address);
  }

  std::optional<bool> is_enabled() {
    auto reply = session_call("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
    if (!reply) return std::nullopt;
    GVariantHandle inner;
    g_variant_get(reply.get(), "(v)", inner.out());
    if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(inner.get()) != FALSE;
  }

  bool switch_on() {
    return static_cast<bool>(session_call(
        "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr));
  }

  // ---- the accessibility bus (under `lock`) ----

  // We subscribe to nothing, but the bus sends a few messages unasked (NameAcquired) and a late
  // answer to a call that timed out stays queued: drop them. Only between calls: while calls
  // are on their way, their answers wait in the same queue.
  static void drain(DBusConnection* c) {
    while (DBusMessage* unasked = dbus_connection_pop_message(c)) dbus_message_unref(unasked);
  }

  void drain_all() {
    if (connection) drain(connection.get());
    for (auto& [name, c] : direct) drain(c.get());
  }

  DBusConnection* a11y() {
    if (connection && dbus_connection_get_is_connected(connection.get())) return connection.get();
    connection.reset();
    direct.clear();
    no_direct.clear();
    // Unique names may be handed out again by a restarted bus: forget what they meant.
    apps.clear();
    for (auto& [name, tree] : trees) tree.stale = true;
    auto address = a11y_address();
    if (!address) return nullptr;
    DBusErrorScope error;
    PrivateConnection opened(dbus_connection_open_private(address->c_str(), error.get()));
    if (!opened) return nullptr;
    dbus_connection_set_exit_on_disconnect(opened.get(), FALSE);
    DBusErrorScope register_error;
    if (!dbus_bus_register(opened.get(), register_error.get())) return nullptr;
    connection = std::move(opened);
    return connection.get();
  }

  bus::Target target(const std::string& bus_name, const std::string& path, int timeout_ms) {
    DBusConnection* c = connection_to(bus_name, timeout_ms);
    return bus::Target{c, &bus_name, &path, timeout_ms, &trees[bus_name].silent};
  }

  // The app's own connection when it offers one (AT-SPI's GetApplicationBusAddress), else the
  // accessibility bus.
  DBusConnection* connection_to(const std::string& bus_name, int timeout_ms) {
    DBusConnection* bus = a11y();
    if (!bus || bus_name.empty() || bus_name.front() != ':') return bus;
    if (auto found = direct.find(bus_name); found != direct.end()) {
      if (dbus_connection_get_is_connected(found->second.get())) return found->second.get();
      direct.erase(found);
      no_direct.insert(bus_name);
      return bus;
    }
    if (no_direct.count(bus_name)) return bus;
    no_direct.insert(bus_name);  // one try per app
    static const std::string root = kRootPath;
    auto address =
        bus::reply_string(bus::call(bus::Target{bus, &bus_name, &root, timeout_ms},
                                    ATSPI_DBUS_INTERFACE_APPLICATION, "GetApplicationBusAddress"));
    if (!address || address->empty()) return bus;
    DBusErrorScope error;
    PrivateConnection opened(dbus_connection_open_private(address->c_str(), error.get()));
    if (!opened) return bus;
    dbus_connection_set_exit_on_disconnect(opened.get(), FALSE);
    no_direct.erase(bus_name);
    return direct.emplace(bus_name, std::move(opened)).first->second.get();
  }

  // ---- running apps ----

  std::vector<bus::ObjectRef> application_refs() {
    static const std::string registry = kRegistryName;
    static const std::string root = kRootPath;
    auto refs = bus::reply_object_refs(
        bus::call(target(registry, root, kSessionTimeoutMs), kAccessible, "GetChildren"));
    return refs ? std::move(*refs) : std::vector<bus::ObjectRef>{};
  }

  AppInfo app_info(const std::string& bus_name) {
    auto found = apps.find(bus_name);
    if (found != apps.end()) return found->second;
    AppInfo info;
    static const std::string daemon = "org.freedesktop.DBus";
    static const std::string daemon_path = "/org/freedesktop/DBus";
    auto pid = bus::reply_u32(
        bus::call(target(daemon, daemon_path, kSessionTimeoutMs), "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", [&](DBusMessageIter* it) {
                    const char* name = bus_name.c_str();
                    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &name);
                  }));
    if (pid) info.pid = *pid;
    static const std::string root = kRootPath;
    info.name = bus::reply_string(bus::get_property(target(bus_name, root, kSessionTimeoutMs),
                                                    kAccessible, "Name"))
                    .value_or("");
    if (info.pid > 0) info.desktop_id = desktop_id_of(info.pid);
    // A bus name is never reused, so what it tells stays true while it exists.
    if (info.pid > 0) apps.emplace(bus_name, info);
    return info;
  }

  // ---- the object tree ----

  // Refills the app's tree when it is missing, dropped or old. Called only at the start of a
  // public call, so no Node pointer is held across a refill.
  void refresh(const std::string& bus_name, int timeout_ms) {
    drain_all();
    if (!a11y()) return;
    ObjectTree& tree = trees[bus_name];
    if (tree.filled && !tree.stale && Clock::now() - tree.filled_at < kMaxTreeAge) return;
    tree = ObjectTree{};
    tree.filled = true;
    tree.filled_at = Clock::now();
    static const std::string cache_path = "/org/a11y/atspi/cache";
    auto reply =
        bus::call(target(bus_name, cache_path, timeout_ms), ATSPI_DBUS_INTERFACE_CACHE, "GetItems");
    if (reply.ok()) read_items(reply, bus_name, tree);
  }

  static void read_items(const bus::Reply& reply, const std::string& bus_name, ObjectTree& tree) {
    DBusMessageIter it;
    if (!bus::first_argument(reply, &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
      return;
    }
    DBusMessageIter items;
    dbus_message_iter_recurse(&it, &items);
    for (; dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT;
         dbus_message_iter_next(&items)) {
      DBusMessageIter f;
      dbus_message_iter_recurse(&items, &f);
      auto self = bus::read_object_ref(&f);
      if (!self || !dbus_message_iter_next(&f) || !dbus_message_iter_next(&f)) continue;
      auto parent = bus::read_object_ref(&f);
      if (!parent || !dbus_message_iter_next(&f)) continue;
      Node node;
      std::optional<std::vector<std::string>> listed;
      if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_INT32) {
        dbus_message_iter_get_basic(&f, &node.index);
        if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_INT32)
          continue;
        dbus_message_iter_get_basic(&f, &node.child_count);
      } else if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_ARRAY) {
        // The older answer lists the children themselves, in order.
        listed.emplace();
        DBusMessageIter kids;
        dbus_message_iter_recurse(&f, &kids);
        for (; dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&kids)) {
          if (auto kid = bus::read_object_ref(&kids); kid && kid->bus_name == bus_name) {
            listed->push_back(std::move(kid->path));
          }
        }
      } else {
        continue;
      }
      if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_ARRAY)
        continue;
      DBusMessageIter names;
      dbus_message_iter_recurse(&f, &names);
      for (; dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING;
           dbus_message_iter_next(&names)) {
        node.interfaces |= interface_bit(bus::read_string(&names).value_or(""));
      }
      if (!dbus_message_iter_next(&f)) continue;
      auto name = bus::read_string(&f);
      if (!name || !dbus_message_iter_next(&f) ||
          dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_UINT32)
        continue;
      dbus_message_iter_get_basic(&f, &node.role);
      if (!dbus_message_iter_next(&f)) continue;
      auto description = bus::read_string(&f);
      if (!description || !dbus_message_iter_next(&f) ||
          dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_ARRAY)
        continue;
      node.states = bus::read_state_words(&f);
      node.name = std::move(*name);
      node.description = std::move(*description);
      node.known = true;
      if (parent->bus_name == bus_name && parent->path != ATSPI_DBUS_PATH_NULL &&
          parent->path != self->path) {
        node.parent = parent->path;
        if (!listed) tree.bulk_children[node.parent].push_back(self->path);
      }
      if (listed) {
        node.child_count = static_cast<std::int32_t>(listed->size());
        node.children = std::move(*listed);
      }
      tree.nodes[self->path] = std::move(node);
    }
  }

  // Reads an object the tree does not hold, one call at a time.
  bool fill(const bus::Target& t, Node& node) {
    auto role = bus::reply_u32(bus::call(t, kAccessible, "GetRole"));
    if (!role) return false;
    node.role = *role;
    node.name = bus::reply_string(bus::get_property(t, kAccessible, "Name")).value_or("");
    node.description =
        bus::reply_string(bus::get_property(t, kAccessible, "Description")).value_or("");
    node.states = bus::reply_states(bus::call(t, kAccessible, "GetState")).value_or(0);
    for (const auto& name : bus::reply_strings(bus::call(t, kAccessible, "GetInterfaces"))
                                .value_or(std::vector<std::string>{})) {
      node.interfaces |= interface_bit(name);
    }
    if (auto parent = bus::reply_object_ref(bus::get_property(t, kAccessible, "Parent"));
        parent && parent->bus_name == *t.bus_name && parent->path != ATSPI_DBUS_PATH_NULL) {
      node.parent = parent->path;
    }
    node.known = true;
    return true;
  }

  // The node of an element, read when the tree lacks it; null when the object is gone.
  Node* node_of(const std::string& bus_name, const std::string& path, int timeout_ms) {
    if (!a11y()) return nullptr;
    ObjectTree& tree = trees[bus_name];
    Node& node = tree.nodes[path];
    if (!node.known && !fill(target(bus_name, path, timeout_ms), node)) {
      tree.nodes.erase(path);
      return nullptr;
    }
    return &node;
  }

  Node* node_of(const AtspiElement& el) {
    return node_of(el.bus_name(), el.path(), el.timeout_ms());
  }

  void begin(const AtspiElement& el) { refresh(el.bus_name(), el.timeout_ms()); }

  std::uint32_t parent_role(const std::string& bus_name, const Node& node, int timeout_ms) {
    if (node.parent.empty()) return ATSPI_ROLE_INVALID;
    std::string parent = node.parent;  // node_of may rehash the tree
    const Node* p = node_of(bus_name, parent, timeout_ms);
    return p ? p->role : std::uint32_t{ATSPI_ROLE_INVALID};
  }

  // Children in the app's order. From the bulk answer when its indexes prove the order, else
  // asked of the app.
  std::optional<std::vector<std::string>> children_of(const std::string& bus_name,
                                                      const std::string& path, int timeout_ms) {
    Node* node = node_of(bus_name, path, timeout_ms);
    if (!node) return std::nullopt;
    if (node->children) return node->children;
    ObjectTree& tree = trees[bus_name];
    if (node->child_count >= 0) {
      auto found = tree.bulk_children.find(path);
      const std::size_t count = static_cast<std::size_t>(node->child_count);
      const std::size_t have = found == tree.bulk_children.end() ? 0 : found->second.size();
      if (have == count) {
        std::vector<std::string> ordered(count);
        bool proven = true;
        for (std::size_t i = 0; i < have && proven; ++i) {
          const Node& kid = tree.nodes[found->second[i]];
          if (kid.index < 0 || static_cast<std::size_t>(kid.index) >= count ||
              !ordered[kid.index].empty()) {
            proven = false;
          } else {
            ordered[kid.index] = found->second[i];
          }
        }
        if (proven) return node->children = std::move(ordered);
      }
    }
    auto t = target(bus_name, path, timeout_ms);
    auto reply = bus::call(t, kAccessible, "GetChildren");
    std::vector<std::string> kids;
    if (auto refs = bus::reply_object_refs(reply)) {
      for (auto& ref : *refs) {
        if (ref.bus_name == bus_name && ref.path != ATSPI_DBUS_PATH_NULL) {
          kids.push_back(std::move(ref.path));
        }
      }
    } else if (reply.no_such_method()) {
      auto count = bus::reply_i32(bus::get_property(t, kAccessible, "ChildCount"));
      if (!count) return std::nullopt;
      for (std::int32_t i = 0; i < *count && static_cast<std::size_t>(i) < kMaxChildren; ++i) {
        auto ref = bus::reply_object_ref(
            bus::call(t, kAccessible, "GetChildAtIndex", [&](DBusMessageIter* it) {
              dbus_int32_t index = i;
              dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &index);
            }));
        if (ref && ref->bus_name == bus_name && ref->path != ATSPI_DBUS_PATH_NULL) {
          kids.push_back(std::move(ref->path));
        }
      }
    } else {
      return std::nullopt;
    }
    if (kids.size() > kMaxChildren) kids.resize(kMaxChildren);
    node = node_of(bus_name, path, timeout_ms);
    if (!node) return std::nullopt;
    return node->children = std::move(kids);
  }

  std::vector<ax::Element> elements(const std::string& bus_name,
                                    const std::vector<std::string>& paths, int timeout_ms) {
    std::vector<ax::Element> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(make_element(bus_name, path, timeout_ms));
    return out;
  }

  // ---- per-object questions that the bulk answer does not cover ----

  const std::optional<std::array<std::int32_t, 4>>& extents(const AtspiElement& el, Node& node) {
    if (!node.extents_asked) ask_details(el, node);
    return node.extents;
  }

  const std::optional<std::vector<std::string>>& actions(const AtspiElement& el, Node& node) {
    if (!node.actions_asked) ask_details(el, node);
    return node.actions;
  }

  const ax::AttributeValue& value(const AtspiElement& el, Node& node) {
    if (!node.value_asked) ask_details(el, node);
    return node.value;
  }

  // The siblings after `node` (in the app's order) that the tree already knows, at most
  // kPrefetch - 1 of them.
  std::vector<std::pair<std::string, Node*>> batch_from(const AtspiElement& el, Node& node) {
    std::vector<std::pair<std::string, Node*>> batch;
    batch.emplace_back(el.path(), &node);
    if (node.parent.empty()) return batch;
    ObjectTree& tree = trees[el.bus_name()];
    auto parent = tree.nodes.find(node.parent);
    if (parent == tree.nodes.end() || !parent->second.children) return batch;
    const auto& kids = *parent->second.children;
    auto at = std::find(kids.begin(), kids.end(), el.path());
    if (at == kids.end()) return batch;
    for (++at; at != kids.end() && batch.size() < kPrefetch; ++at) {
      auto kid = tree.nodes.find(*at);
      if (kid != tree.nodes.end() && kid->second.known) batch.emplace_back(*at, &kid->second);
    }
    return batch;
  }

  // Asks what the bulk answer lacks (extents, action names, value) of this element and of the
  // siblings after it, with all requests on their way at once: a read asks the same of each
  // sibling next, and requests that travel together cost about one round trip instead of one
  // each. Untranslated action names need the action count first: a second wave.
  void ask_details(const AtspiElement& el, Node& node) {
    struct Asked {
      Node* node;
      bus::Pending extents, actions, value;
      bool number = false;
      std::vector<bus::Pending> names;
    };
    auto batch = batch_from(el, node);
    std::vector<Asked> asked;
    asked.reserve(batch.size());
    for (auto& [path, n] : batch) {
      Asked a{n, {}, {}, {}, false, {}};
      auto t = target(el.bus_name(), path, el.timeout_ms());
      if (!n->extents_asked && (n->interfaces & kIfaceComponent)) {
        a.extents =
            bus::send(t, ATSPI_DBUS_INTERFACE_COMPONENT, "GetExtents", [](DBusMessageIter* it) {
              dbus_uint32_t coords = ATSPI_COORD_TYPE_SCREEN;
              dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &coords);
            });
      }
      if (!n->actions_asked && (n->interfaces & kIfaceAction)) {
        a.actions = bus::send(t, ATSPI_DBUS_INTERFACE_ACTION, "GetActions");
      }
      // A password's text is never asked: it must not leave the app.
      if (!n->value_asked && n->role != ATSPI_ROLE_PASSWORD_TEXT) {
        if (n->interfaces & kIfaceText) {
          a.value = bus::send(t, ATSPI_DBUS_INTERFACE_TEXT, "GetText", [](DBusMessageIter* it) {
            dbus_int32_t start = 0, end = -1;
            dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &start);
            dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &end);
          });
        } else if (n->interfaces & kIfaceValue) {
          a.number = true;
          a.value = bus::send(t, "org.freedesktop.DBus.Properties", "Get", [](DBusMessageIter* it) {
            const char* interface = ATSPI_DBUS_INTERFACE_VALUE;
            const char* property = "CurrentValue";
            dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &interface);
            dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &property);
          });
        }
      }
      asked.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
      Asked& a = asked[i];
      Node& n = *a.node;
      if (!n.extents_asked) {
        n.extents_asked = true;
        if (a.extents.call) n.extents = bus::reply_extents(bus::finish(a.extents));
      }
      if (!n.actions_asked) {
        if (!(n.interfaces & kIfaceAction)) {
          n.actions_asked = true;
          n.actions.emplace();
        } else if (a.actions.call) {
          n.actions = bus::reply_action_names(bus::finish(a.actions));
          if (n.actions && n.actions->size() > kMaxActions) n.actions->resize(kMaxActions);
          auto t = target(el.bus_name(), batch[i].first, el.timeout_ms());
          for (std::size_t k = 0; n.actions && k < n.actions->size(); ++k) {
            a.names.push_back(
                bus::send(t, ATSPI_DBUS_INTERFACE_ACTION, "GetName", [&](DBusMessageIter* it) {
                  dbus_int32_t index = static_cast<dbus_int32_t>(k);
                  dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &index);
                }));
          }
        }
      }
      if (!n.value_asked) {
        n.value_asked = true;
        if (a.value.call) {
          auto reply = bus::finish(a.value);
          if (a.number) {
            if (auto v = bus::reply_double(reply)) n.value = number_value(*v);
          } else if (auto text = bus::reply_string(reply)) {
            n.value = cut_chars(std::move(*text), kMaxValueChars);
          }
        }
      }
    }
    // GetActions answers localized names ("Click", or "Klicken"); the names to match are the
    // untranslated ones ("click").
    for (Asked& a : asked) {
      Node& n = *a.node;
      if (n.actions_asked) continue;
      n.actions_asked = true;
      for (std::size_t k = 0; k < a.names.size() && n.actions; ++k) {
        auto name = bus::reply_string(bus::finish(a.names[k]));
        if (name && !name->empty()) (*n.actions)[k] = std::move(*name);
      }
    }
  }

  // ---- application-level attributes ----

  std::vector<std::string> windows_of(const AtspiElement& app) {
    return children_of(app.bus_name(), app.path(), app.timeout_ms())
        .value_or(std::vector<std::string>{});
  }

  std::optional<std::string> window_with(const AtspiElement& app, AtspiStateType state) {
    for (const auto& path : windows_of(app)) {
      const Node* node = node_of(app.bus_name(), path, app.timeout_ms());
      if (node && has_state(node->states, state)) return path;
    }
    return std::nullopt;
  }

  std::optional<std::string> menu_bar_of(const AtspiElement& app) {
    std::vector<std::string> windows;
    for (auto state : {ATSPI_STATE_ACTIVE, ATSPI_STATE_SHOWING}) {
      if (auto w = window_with(app, state)) windows.push_back(*w);
    }
    for (auto& w : windows_of(app)) windows.push_back(w);
    std::unordered_set<std::string> seen;
    std::deque<std::string> queue(windows.begin(), windows.end());
    while (!queue.empty() && seen.size() < kMenuBarSearchLimit) {
      std::string path = std::move(queue.front());
      queue.pop_front();
      if (!seen.insert(path).second) continue;
      const Node* node = node_of(app.bus_name(), path, app.timeout_ms());
      if (!node) continue;
      if (node->role == ATSPI_ROLE_MENU_BAR) return path;
      // Menus hold no menu bar, and opening their children costs calls.
      if (node->role == ATSPI_ROLE_MENU || node->role == ATSPI_ROLE_MENU_ITEM) continue;
      for (auto& kid : children_of(app.bus_name(), path, app.timeout_ms())
                           .value_or(std::vector<std::string>{})) {
        queue.push_back(std::move(kid));
      }
    }
    return std::nullopt;
  }

  void mark_changed(const std::string& bus_name) {
    auto found = trees.find(bus_name);
    if (found != trees.end()) found->second.stale = true;
  }

  ax::AttributeValue attribute(const AtspiElement& el, std::string_view name) {
    const std::string& bus_name = el.bus_name();
    const int timeout = el.timeout_ms();
    if (el.is_application()) {
      if (name == ax::kWindows) return elements(bus_name, windows_of(el), timeout);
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
    if (!node) return ax::NotAvailable{};
    if (name == ax::kRole || name == ax::kSubrole) {
      const std::uint32_t role = node->role;
      const std::uint32_t parent =
          (role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_MENU_ITEM ||
           role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM)
              ? parent_role(bus_name, *node, timeout)
              : std::uint32_t{ATSPI_ROLE_INVALID};
      GCharHandle role_name(atspi_role_get_name(static_cast<AtspiRole>(role)));
      RoleWords words = map_role(role, role_name ? role_name.get() : "unknown", parent);
      if (name == ax::kRole) return std::move(words.role);
      if (words.subrole) return std::move(*words.subrole);
      return ax::NotAvailable{};
    }
    if (name == ax::kTitle) {
      if (node->name.empty()) return ax::NotAvailable{};
      return node->name;
    }
    if (name == ax::kDescription) {
      if (node->description.empty()) return ax::NotAvailable{};
      return node->description;
    }
    if (name == ax::kEnabled) {
      return has_state(node->states, ATSPI_STATE_ENABLED) &&
             has_state(node->states, ATSPI_STATE_SENSITIVE);
    }
    if (name == ax::kFocused) return has_state(node->states, ATSPI_STATE_FOCUSED);
    if (name == ax::kValue) return value(el, *node);
    if (name == ax::kPosition || name == ax::kSize) {
      const auto& box = extents(el, *node);
      if (!box) return ax::NotAvailable{};
      if (name == ax::kPosition) return ax::Point{double((*box)[0]), double((*box)[1])};
      return ax::Size{double((*box)[2]), double((*box)[3])};
    }
    if (name == ax::kChildren) {
      auto kids = children_of(bus_name, el.path(), timeout);
      if (!kids) return ax::NotAvailable{};
      return elements(bus_name, *kids, timeout);
    }
    return ax::NotAvailable{};
  }
};

AtspiAccessibility::AtspiAccessibility(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AtspiAccessibility::~AtspiAccessibility() = default;

Result<std::unique_ptr<AtspiAccessibility>> AtspiAccessibility::create() {
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::make_unique<Impl>()));
}

bool AtspiAccessibility::is_process_trusted() {
  return m_impl->a11y_address().has_value() && m_impl->is_enabled().value_or(false);
}

bool AtspiAccessibility::is_process_trusted_with_prompt() {
  if (is_process_trusted()) return true;
  // The Linux way to let the user's tools in: switch accessibility on for the session. Unlike a
  // prompt that waits for the user, this takes effect at once, so the answer is the state after
  // it: the settings page shows "Granted" without being asked again.
  if (!m_impl->a11y_address() || !m_impl->switch_on()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kSwitchOnDeadline;
  while (!is_process_trusted()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSwitchOnPoll);
  }
  return true;
}

ax::Element AtspiAccessibility::create_application(std::int64_t pid) {
  std::lock_guard guard(m_impl->lock);
  m_impl->drain_all();
  if (pid <= 0 || !m_impl->a11y()) return nullptr;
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
  if (!el || !(seconds > 0)) return;
  el->set_timeout_ms(static_cast<int>(std::min(seconds, 3600.0f) * 1000.0f));
}

ax::AttributeValue AtspiAccessibility::copy_attribute_value(const ax::Element& element,
                                                            std::string_view attribute) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return ax::NotAvailable{};
  std::lock_guard guard(m_impl->lock);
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
  return present_action_names(*names, node->role);
}

ax::AxCode AtspiAccessibility::perform_action(const ax::Element& element, std::string_view action) {
  const AtspiElement* el = as_atspi(element);
  if (!el) return ax::kAxIllegalArgument;
  std::lock_guard guard(m_impl->lock);
  m_impl->begin(*el);
  if (!m_impl->a11y()) return ax::kAxApiDisabled;
  Node* node = m_impl->node_of(*el);
  if (!node) return ax::kAxInvalidElement;
  const auto& names = m_impl->actions(*el, *node);
  if (!names) return ax::kAxCannotComplete;
  auto index = find_action_index(*names, node->role, action);
  if (!index) return ax::kAxActionUnsupported;
  auto reply = bus::call(m_impl->target(el->bus_name(), el->path(), el->timeout_ms()),
                         ATSPI_DBUS_INTERFACE_ACTION, "DoAction", [&](DBusMessageIter* it) {
                           dbus_int32_t i = static_cast<dbus_int32_t>(*index);
                           dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &i);
                         });
  m_impl->mark_changed(el->bus_name());
  if (!reply.ok()) return code_of(reply, ax::kAxActionUnsupported);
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
  if (!(node->interfaces & kIfaceComponent)) return ax::kAxAttributeUnsupported;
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
  if (!(node->interfaces & kIfaceEditableText)) return ax::kAxAttributeUnsupported;
  if (!has_state(node->states, ATSPI_STATE_EDITABLE)) return ax::kAxCannotComplete;
  const std::string text(value);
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
  if (attribute == ax::kValue) {
    return (node->interfaces & kIfaceEditableText) && has_state(node->states, ATSPI_STATE_EDITABLE);
  }
  if (attribute == ax::kFocused) {
    return (node->interfaces & kIfaceComponent) && has_state(node->states, ATSPI_STATE_FOCUSABLE);
  }
  return false;
}

std::vector<ax::RunningApplication> AtspiAccessibility::running_applications(
    std::string_view bundle_id) {
  std::vector<TopLevelWindow> windows;
  {
    std::lock_guard guard(m_impl->x11_lock);
    windows = m_impl->x11.top_level_windows();
  }
  std::vector<ax::RunningApplication> out;
  std::lock_guard guard(m_impl->lock);
  m_impl->drain_all();
  if (!m_impl->a11y()) return out;
  std::unordered_set<std::int64_t> seen;
  for (const auto& ref : m_impl->application_refs()) {
    const AppInfo info = m_impl->app_info(ref.bus_name);
    if (info.pid <= 0 || seen.count(info.pid)) continue;
    AppIdSources sources;
    sources.desktop_id = info.desktop_id;
    for (const auto& w : windows) {
      if (w.pid != info.pid) continue;
      sources.gtk_ids.push_back(w.application_id);
      sources.class_names.push_back(w.class_name);
      sources.instance_names.push_back(w.instance_name);
    }
    auto ids = app_ids(sources);
    if (!ids || !same_app_id(ids->id, bundle_id)) continue;
    seen.insert(info.pid);
    ax::RunningApplication app;
    app.bundle_id = std::move(ids->id);
    app.other_ids = std::move(ids->others);
    if (!info.name.empty()) {
      app.localized_name = info.name;
    } else if (!sources.class_names.empty() && !sources.class_names.front().empty()) {
      app.localized_name = sources.class_names.front();
    }
    app.pid = info.pid;
    app.terminated = ::access(("/proc/" + std::to_string(info.pid)).c_str(), F_OK) != 0;
    out.push_back(std::move(app));
  }
  return out;
}

void AtspiAccessibility::activate(std::int64_t pid) {
  std::lock_guard guard(m_impl->x11_lock);
  m_impl->x11.activate(pid);
}

std::optional<std::int64_t> AtspiAccessibility::frontmost_pid() {
  std::lock_guard guard(m_impl->x11_lock);
  return m_impl->x11.frontmost_pid();
}

double AtspiAccessibility::seconds_since_last_input() {
  std::lock_guard guard(m_impl->x11_lock);
  // Unknown counts as "just now": acting blind on a busy user is the worse mistake.
  return m_impl->x11.idle_seconds().value_or(0.0);
}

}  // namespace velmora::atspi
