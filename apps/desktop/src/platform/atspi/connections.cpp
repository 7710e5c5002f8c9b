// The accessibility bus: the private connection to it, the direct connections that apps offer,
// and what the bus tells of each app (its process and name). Called under the backend's lock.
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "platform/atspi/backend_impl.hpp"
#include "platform/atspi/roles.hpp"

namespace velmora::atspi {
namespace {
// The desktop-file id an app was launched with (GIO and most launchers set this).
std::string desktop_id_of(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::ostringstream environ;
  environ << in.rdbuf();
  return desktop_id_from_environ(environ.str(), pid);
}

std::string executable_of(std::int64_t pid) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return {};
  return executable_name(std::string_view(target.data(), static_cast<std::size_t>(n)));
}

// The sandbox's own description, seen through the process's root; "" outside a sandbox.
std::string flatpak_id_of(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/root/.flatpak-info", std::ios::binary);
  if (!in) return {};
  std::ostringstream info;
  info << in.rdbuf();
  return flatpak_id_from_info(info.str());
}

// We subscribe to nothing, but the bus sends a few messages unasked (NameAcquired) and a late
// answer to a call that timed out stays queued: drop them. Only between calls: while calls
// are on their way, their answers wait in the same queue.
void drain(DBusConnection* c) {
  while (DBusMessage* unasked = dbus_connection_pop_message(c)) dbus_message_unref(unasked);
}

}  // namespace

void AtspiAccessibility::Impl::drain_all() {
  if (connection) drain(connection.get());
  for (auto& [name, c] : direct) drain(c.get());
}

DBusConnection* AtspiAccessibility::Impl::a11y() {
  if (connection && dbus_connection_get_is_connected(connection.get())) return connection.get();
  connection.reset();
  direct.clear();
  no_direct.clear();
  // Unique names may be handed out again by a restarted bus: forget what they meant, and what
  // the old bus's calls taught about who answers.
  apps.clear();
  for (auto& [name, tree] : trees) tree.stale = true;
  // Reset, never erased: calls on their way keep pointers to these.
  for (auto& [name, mark] : silence) mark = bus::Silence{};
  auto address = a11y_address();
  if (!address) return nullptr;
  DBusErrorScope error;
  auto opened =
      PrivateConnection::adopt(dbus_connection_open_private(address->c_str(), error.get()));
  if (!opened) return nullptr;
  dbus_connection_set_exit_on_disconnect(opened.get(), FALSE);
  DBusErrorScope register_error;
  if (!dbus_bus_register(opened.get(), register_error.get())) return nullptr;
  connection = std::move(opened);
  return connection.get();
}

bus::Target AtspiAccessibility::Impl::target(const std::string& bus_name, const std::string& path,
                                             int timeout_ms) {
  DBusConnection* c = connection_to(bus_name, timeout_ms);
  // Only an app (a unique name) is given up on after a time-out; the registry and the bus itself
  // are asked every time, or one slow answer while they start would hide every app.
  const bool app = !bus_name.empty() && bus_name.front() == ':';
  return bus::Target{c, &bus_name, &path, timeout_ms, app ? silence_of(bus_name) : nullptr};
}

bus::Silence* AtspiAccessibility::Impl::silence_of(const std::string& bus_name) {
  bus::Silence& s = silence[bus_name];
  if (s.silent && Clock::now() - s.since >= kNotAnsweringFor) s = bus::Silence{};
  return &s;
}

DBusConnection* AtspiAccessibility::Impl::connection_to(const std::string& bus_name,
                                                        int timeout_ms) {
  DBusConnection* bus = a11y();
  if (!bus || bus_name.empty() || bus_name.front() != ':') return bus;
  if (auto found = direct.find(bus_name); found != direct.end()) {
    if (dbus_connection_get_is_connected(found->second.get())) return found->second.get();
    direct.erase(found);
    no_direct.insert(bus_name);
    return bus;
  }
  if (no_direct.count(bus_name)) return bus;
  if (silence_of(bus_name)->silent) return bus;  // not answering: the try waits until it does
  no_direct.insert(bus_name);                    // one try per app
  static const std::string kRoot = kRootPath;
  auto address = bus::reply_string(
      bus::call(bus::Target{bus, &bus_name, &kRoot, timeout_ms, silence_of(bus_name)},
                ATSPI_DBUS_INTERFACE_APPLICATION, "GetApplicationBusAddress"));
  if (!address || address->empty()) return bus;
  DBusErrorScope error;
  auto opened =
      PrivateConnection::adopt(dbus_connection_open_private(address->c_str(), error.get()));
  if (!opened) return bus;
  dbus_connection_set_exit_on_disconnect(opened.get(), FALSE);
  no_direct.erase(bus_name);
  return direct.emplace(bus_name, std::move(opened)).first->second.get();
}

std::vector<bus::ObjectRef> AtspiAccessibility::Impl::application_refs() {
  static const std::string kRegistry = kRegistryName;
  static const std::string kRoot = kRootPath;
  auto refs = bus::reply_object_refs(
      bus::call(target(kRegistry, kRoot, kSessionTimeoutMs), kAccessible, "GetChildren"));
  return refs ? std::move(*refs) : std::vector<bus::ObjectRef>{};
}

AppInfo AtspiAccessibility::Impl::app_info(const std::string& bus_name) {
  auto found = apps.find(bus_name);
  if (found != apps.end()) return found->second;
  AppInfo info;
  static const std::string kDaemon = "org.freedesktop.DBus";
  static const std::string kDaemonPath = "/org/freedesktop/DBus";
  auto pid = bus::reply_u32(bus::call(target(kDaemon, kDaemonPath, kSessionTimeoutMs),
                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                      [&](DBusMessageIter* it) {
                                        const char* name = bus_name.c_str();
                                        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &name);
                                      }));
  if (pid) info.pid = *pid;
  static const std::string kRoot = kRootPath;
  info.name = bus::reply_string(bus::get_property(target(bus_name, kRoot, kSessionTimeoutMs),
                                                  kAccessible, "Name"))
                  .value_or("");
  if (info.pid > 0) {
    info.desktop_id = desktop_id_of(info.pid);
    info.executable = executable_of(info.pid);
    info.flatpak_id = flatpak_id_of(info.pid);
  }
  // A bus name is never reused, so what it tells stays true while it exists.
  if (info.pid > 0) apps.emplace(bus_name, info);
  return info;
}

}  // namespace velmora::atspi
