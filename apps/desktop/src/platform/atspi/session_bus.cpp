// The trust answers: the accessibility bus's address and its switch over the session bus
// (org.a11y.Bus, org.a11y.Status), through GDBus, which is thread-safe: no lock is taken.
#include <chrono>
#include <thread>

#include "platform/atspi/backend_impl.hpp"

namespace velmora::atspi {
namespace {
// How long the switch-on of accessibility is given to show in its status.
constexpr auto kSwitchOnDeadline = std::chrono::seconds(2);
constexpr auto kSwitchOnPoll = std::chrono::milliseconds(20);
}  // namespace

ObjectPtr<GDBusConnection> AtspiAccessibility::Impl::session() {
  ErrorPtr error;
  return ObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
}

VariantPtr AtspiAccessibility::Impl::session_call(const char* interface, const char* method,
                                                  ::GVariant* args, const char* reply_type) {
  auto bus = session();
  if (!bus) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return {};
  }
  ErrorPtr error;
  return VariantPtr::adopt(
      g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", interface, method,
                                  args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kSessionTimeoutMs, nullptr, error.out()));
}

std::optional<std::string> AtspiAccessibility::Impl::a11y_address() {
  auto reply = session_call("org.a11y.Bus", "GetAddress", nullptr, "(s)");
  if (!reply) return std::nullopt;
  const char* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (!address || !*address) return std::nullopt;
  return std::string(address);
}

std::optional<bool> AtspiAccessibility::Impl::is_enabled() {
  auto reply = session_call("org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
  if (!reply) return std::nullopt;
  VariantPtr inner;
  g_variant_get(reply.get(), "(v)", inner.out());
  if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(inner.get()) != FALSE;
}

bool AtspiAccessibility::Impl::switch_on() {
  return static_cast<bool>(session_call(
      "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
      nullptr));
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

}  // namespace velmora::atspi
