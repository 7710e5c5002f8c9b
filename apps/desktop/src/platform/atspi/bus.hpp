// Typed AT-SPI method calls over libdbus, on the connection that libatspi keeps to an app.
// Callers hold the backend's lock: the connection is libatspi's and is entered by one thread
// at a time.
#pragma once

#include <dbus/dbus.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/handles.hpp"

namespace velmora::atspi::bus {

// Where an object lives: the app's bus name and the object's path.
struct ObjectRef {
  std::string bus_name;
  std::string path;
};

// The answer of a call: the reply, or the D-Bus error name ("" when the call could not be sent).
struct Reply {
  MessagePtr message;
  std::string error;
  bool ok() const { return static_cast<bool>(message); }
  bool timed_out() const;
  bool no_such_method() const;
  bool object_gone() const;
};

// An app's "gave no answer in time" mark: while it is set, calls to the app fail at once instead
// of each waiting out its time-out. A timed-out call sets it; the owner clears it.
struct Silence {
  bool silent = false;
  std::chrono::steady_clock::time_point since{};  // when a call last timed out
  void mark() {
    silent = true;
    since = std::chrono::steady_clock::now();
  }
};

struct Target {
  DBusConnection* connection = nullptr;
  const std::string* bus_name = nullptr;
  const std::string* path = nullptr;
  int timeout_ms = 0;
  Silence* silence = nullptr;  // the app's mark, or none
};

using Append = std::function<void(DBusMessageIter*)>;

Reply call(const Target& target, const char* interface, const char* method,
           const Append& append = {});
// A call sent without waiting, so that several can be on their way to an app at once.
struct Pending {
  PendingCallHandle call;
  Silence* silence = nullptr;
  bool skipped = false;  // not sent: the app is silent
};
Pending send(const Target& target, const char* interface, const char* method,
             const Append& append = {});
// Waits for the answer (at most the call's time-out).
Reply finish(Pending& pending);

// org.freedesktop.DBus.Properties.Get; the reply's iterator is moved into the variant.
Reply get_property(const Target& target, const char* interface, const char* property);

// Readers: each checks the type before reading and answers none on a mismatch.
std::optional<std::string> read_string(DBusMessageIter* it);
std::optional<ObjectRef> read_object_ref(DBusMessageIter* it);

// Open the reply's first argument (descending into a variant when it holds one).
bool first_argument(const Reply& reply, DBusMessageIter* it);

std::optional<std::string> reply_string(const Reply& reply);
std::optional<bool> reply_bool(const Reply& reply);
std::optional<std::uint32_t> reply_u32(const Reply& reply);
std::optional<std::int32_t> reply_i32(const Reply& reply);
std::optional<double> reply_double(const Reply& reply);
std::optional<ObjectRef> reply_object_ref(const Reply& reply);
std::optional<std::vector<ObjectRef>> reply_object_refs(const Reply& reply);
std::optional<std::vector<std::string>> reply_strings(const Reply& reply);
// States come as an array of two 32-bit words; answered as one 64-bit set.
std::optional<std::uint64_t> reply_states(const Reply& reply);
// (iiii): x, y, width, height.
std::optional<std::array<std::int32_t, 4>> reply_extents(const Reply& reply);
// a(sss): the first string of each entry (the action name).
std::optional<std::vector<std::string>> reply_action_names(const Reply& reply);

std::uint64_t read_state_words(DBusMessageIter* array_iter);

}  // namespace velmora::atspi::bus
