// A stand-in for a desktop panel's tray on the test's session bus: it owns the StatusNotifier
// watcher's name, says that a host shows the items (or, with --no-host, that none does, as on a
// desktop without a tray extension), and prints one JSON line per line of news on stdout:
//   {"ready":true}                                      the name is owned
//   {"item":SERVICE,"iconName":..,"iconThemePath":..,"title":..,"iconFile":BOOL}
//                                                       an item registered; iconFile tells
//                                                       whether the icon's file is in the path
// Runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Introspection data for the watcher object; on_bus parses it and registers only its first
// interface, and both methods take a single string, which on_call reads the same way for either.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// State shared by on_call and on_get through the user-data pointer given to g_bus_own_name; it
// lives in main's frame, which never returns while the loop runs.
struct Host {
  bool shows_items = true;
  // Only one entry is kept: a new registration replaces the previous one, and on_get reports it as
  // a one-element array, or an empty one before any registration.
  std::string items;  // the last registered item
};

// Escapes only '"' and '\' for the JSON lines; a null pointer gives "" (e.g. a"b becomes "a\"b").
std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* p = s ? s : ""; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

// Returns "" when the property is absent or is not of string type, since the typed lookup then
// yields null.
std::string property(GVariant* all, const char* name) {
  GVariant* v = g_variant_lookup_value(all, name, G_VARIANT_TYPE_STRING);
  std::string text = v ? g_variant_get_string(v, nullptr) : "";
  if (v) g_variant_unref(v);
  return text;
}

// True when DIR/NAME.svg or DIR/NAME.png exists, e.g. dir "/x" and name "app" checks "/x/app.svg"
// first.
bool icon_file_in(const std::string& dir, const std::string& name) {
  if (dir.empty() || name.empty()) return false;
  for (const char* ext : {".svg", ".png"})
    if (std::filesystem::exists(std::filesystem::path(dir) / (name + ext))) return true;
  return false;
}

// Asks the item for all its properties with a blocking call (5 s timeout), so no other bus traffic
// is served until it answers or fails; a failure prints an "itemError" line instead.
void report_item(GDBusConnection* bus, const std::string& sender, const std::string& path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Each line is flushed at once so a reader of the pipe sees it without waiting for the buffer.
  if (!reply) {
    std::printf("{\"itemError\":%s}\n", quoted(error ? error->message : "").c_str());
    if (error) g_error_free(error);
    std::fflush(stdout);
    return;
  }
  GVariant* all = g_variant_get_child_value(reply, 0);
  std::string icon = property(all, "IconName"), dir = property(all, "IconThemePath");
  std::printf("{\"item\":%s,\"iconName\":%s,\"iconThemePath\":%s,\"title\":%s,\"iconFile\":%s}\n",
              quoted((sender + path).c_str()).c_str(), quoted(icon.c_str()).c_str(),
              quoted(dir.c_str()).c_str(), quoted(property(all, "Title").c_str()).c_str(),
              icon_file_in(dir, icon) ? "true" : "false");
  std::fflush(stdout);
  g_variant_unref(all);
  g_variant_unref(reply);
}

// Every method call is answered with an empty reply before the method is looked at, so a host
// registration succeeds but changes nothing.
void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const char* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) != "RegisterStatusNotifierItem") return;
  // An item names itself by object path (its bus name is the sender) or by bus name.
  std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
  std::string name = service && service[0] != '/' ? service : sender;
  host->items = name + path;
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                g_variant_new("(s)", host->items.c_str()), nullptr);
  // The registered signal is broadcast before the item is queried, so its line is printed only
  // after the signal has been sent.
  report_item(bus, name, path);
}

// Any property other than the two named here falls through to the item list.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                 GError**, gpointer data) {
  auto* host = static_cast<Host*>(data);
  std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host->shows_items);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!host->items.empty()) g_variant_builder_add(&items, "s", host->items.c_str());
  return g_variant_builder_end(&items);
}

void on_bus(GDBusConnection* bus, const char*, gpointer data) {
  // Static because the registration keeps this pointer; with no set-property handler every
  // property is read-only.
  static const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                    data, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

// GIO runs on_bus before this, so the watcher object is already registered when "ready" is
// printed.
void on_name(GDBusConnection*, const char*, gpointer) {
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
}

// Exits with status 1 when the name cannot be owned or is lost.
void on_lost(GDBusConnection*, const char*, gpointer) {
  std::fprintf(stderr, "fake_tray_host: the watcher's name is taken or the bus is gone\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Host host;
  // Only the first argument is checked; any other makes the host show items.
  host.shows_items = !(argc > 1 && std::string(argv[1]) == "--no-host");
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, &host, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The loop is never quit; the process runs until it is killed.
  g_main_loop_run(loop);
}
