// Typed AT-SPI method calls over libdbus.
#include "platform/atspi/bus.hpp"

#include <cstring>

namespace velmora::atspi::bus {
namespace {

// The standard D-Bus properties interface; its Get answers a property inside a variant.
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Steps into a variant so readers see the value inside, since Properties.Get replies wrap their
// value; any other type is left as it is, and the result is true either way.
bool descend_variant(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_VARIANT) return true;
  DBusMessageIter inner;
  dbus_message_iter_recurse(it, &inner);
  *it = inner;
  return true;
}

// Reads only the first argument, and only when its D-Bus type is exactly `Type`: reply_i32 on a
// uint32 answer gives nullopt rather than a converted value.
template <class T, int Type>
std::optional<T> read_basic(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it) || dbus_message_iter_get_arg_type(&it) != Type) {
    return std::nullopt;
  }
  T value{};
  dbus_message_iter_get_basic(&it, &value);
  return value;
}

}  // namespace

// call_once and finish record a call skipped for a silent app as NO_REPLY, so such a call counts
// as a time-out here too.
bool Reply::timed_out() const {
  return error == DBUS_ERROR_NO_REPLY || error == DBUS_ERROR_TIMEOUT ||
         error == DBUS_ERROR_TIMED_OUT;
}

bool Reply::no_such_method() const {
  return error == DBUS_ERROR_UNKNOWN_METHOD || error == DBUS_ERROR_UNKNOWN_INTERFACE ||
         error == DBUS_ERROR_UNKNOWN_PROPERTY || error == DBUS_ERROR_NOT_SUPPORTED;
}

// An empty error name also counts as gone. That is the reply of a call that was never sent,
// because the target lacked a connection, bus name or path, or the message could not be built.
bool Reply::object_gone() const {
  return error == DBUS_ERROR_UNKNOWN_OBJECT || error == DBUS_ERROR_SERVICE_UNKNOWN ||
         error == DBUS_ERROR_NAME_HAS_NO_OWNER || error == DBUS_ERROR_DISCONNECTED || error.empty();
}

namespace {
Reply call_once(const Target& target, const char* interface, const char* method,
                const Append& append) {
  Reply reply;
  if (!target.connection || !target.bus_name || !target.path) return reply;
  // A silent app is not asked at all; the reply looks like a time-out at once.
  if (target.silence && target.silence->silent) {
    reply.error = DBUS_ERROR_NO_REPLY;
    return reply;
  }
  MessagePtr message = MessagePtr::adopt(dbus_message_new_method_call(
      target.bus_name->c_str(), target.path->c_str(), interface, method));
  if (!message) return reply;
  if (append) {
    DBusMessageIter it;
    dbus_message_iter_init_append(message.get(), &it);
    append(&it);
  }
  DBusErrorScope error;
  // Blocks up to the target's time-out. An error answer comes back as a null message with `error`
  // set, and its name becomes the reply's error.
  DBusMessage* answer = dbus_connection_send_with_reply_and_block(target.connection, message.get(),
                                                                  target.timeout_ms, error.get());
  if (!answer) {
    reply.error = error.is_set() ? error.name() : DBUS_ERROR_FAILED;
    return reply;
  }
  reply.message = MessagePtr::adopt(answer);
  return reply;
}

// Only time-outs mark the app as silent; any other error shows that the app answered.
Reply noting_silence(Reply reply, Silence* silence) {
  if (silence && reply.timed_out()) silence->mark();
  return reply;
}
}  // namespace

Reply call(const Target& target, const char* interface, const char* method, const Append& append) {
  // A call not sent because the app is marked does not mark it again: the mark runs out after
  // its time however often the app is asked meanwhile.
  const bool sent = !(target.silence && target.silence->silent);
  Reply reply = call_once(target, interface, method, append);
  if (!sent) return reply;
  return noting_silence(std::move(reply), target.silence);
}

Pending send(const Target& target, const char* interface, const char* method,
             const Append& append) {
  // Pending keeps the silence mark even when nothing is sent, so finish can check it again later.
  Pending pending;
  pending.silence = target.silence;
  if (!target.connection || !target.bus_name || !target.path) return pending;
  if (target.silence && target.silence->silent) {
    // Skipped, unlike a send that failed, makes finish report a time-out rather than an empty
    // reply.
    pending.skipped = true;
    return pending;
  }
  MessagePtr message = MessagePtr::adopt(dbus_message_new_method_call(
      target.bus_name->c_str(), target.path->c_str(), interface, method));
  if (!message) return pending;
  if (append) {
    DBusMessageIter it;
    dbus_message_iter_init_append(message.get(), &it);
    append(&it);
  }
  // On failure nothing is pending: the call handle is released, and finish gives an empty reply.
  if (!dbus_connection_send_with_reply(target.connection, message.get(), pending.call.out(),
                                       target.timeout_ms)) {
    pending.call.reset();
    return pending;
  }
  // Without a main loop nothing else writes the message out.
  dbus_connection_flush(target.connection);
  return pending;
}

Reply finish(Pending& pending) {
  Reply reply;
  if (pending.skipped || (pending.silence && pending.silence->silent)) {
    // Not sent, or the app stopped answering meanwhile: do not wait for this one too.
    pending.call.reset();
    reply.error = DBUS_ERROR_NO_REPLY;
    return reply;
  }
  // A send that failed leaves no call behind and gives an empty reply, as call_once does.
  if (!pending.call) return reply;
  // Waits up to the time-out given at send. Requests sent together are all on their way before the
  // first wait, so their round trips overlap.
  dbus_pending_call_block(pending.call.get());
  DBusMessage* answer = dbus_pending_call_steal_reply(pending.call.get());
  pending.call.reset();
  // No answer at all is treated as a time-out and marks the app, so later calls to it fail at
  // once.
  if (!answer) {
    reply.error = DBUS_ERROR_NO_REPLY;
    if (pending.silence) pending.silence->mark();
    return reply;
  }
  MessagePtr message = MessagePtr::adopt(answer);
  // An error answer carries its D-Bus error name; when that name is one of the time-out names, the
  // app is marked as well.
  if (dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = dbus_message_get_error_name(answer);
    reply.error = name ? name : DBUS_ERROR_FAILED;
    return noting_silence(std::move(reply), pending.silence);
  }
  reply.message = std::move(message);
  return reply;
}

Reply get_property(const Target& target, const char* interface, const char* property) {
  // Properties.Get takes the interface and property names as two strings, and append_basic takes
  // the address of each char pointer; first_argument later unwraps the variant of the answer.
  return call(target, kProperties, "Get", [&](DBusMessageIter* it) {
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &interface);
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &property);
  });
}

// False for a failed reply or one with no arguments; otherwise `it` rests on the first argument,
// with one variant level unwrapped.
bool first_argument(const Reply& reply, DBusMessageIter* it) {
  if (!reply.ok() || !dbus_message_iter_init(reply.message.get(), it)) return false;
  return descend_variant(it);
}

std::optional<std::string> read_string(DBusMessageIter* it) {
  int type = dbus_message_iter_get_arg_type(it);
  // Object paths are read as strings too, so the path field of an object reference reads the same
  // way.
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* text = nullptr;
  dbus_message_iter_get_basic(it, &text);
  return std::string(text ? text : "");
}

// An object reference is a struct of bus name then path; a struct with fewer fields or other field
// types gives nullopt.
std::optional<ObjectRef> read_object_ref(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter inner;
  dbus_message_iter_recurse(it, &inner);
  auto name = read_string(&inner);
  if (!name || !dbus_message_iter_next(&inner)) return std::nullopt;
  auto path = read_string(&inner);
  if (!path) return std::nullopt;
  return ObjectRef{std::move(*name), std::move(*path)};
}

std::optional<std::string> reply_string(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it)) return std::nullopt;
  return read_string(&it);
}

std::optional<bool> reply_bool(const Reply& reply) {
  auto value = read_basic<dbus_bool_t, DBUS_TYPE_BOOLEAN>(reply);
  if (!value) return std::nullopt;
  return *value != 0;
}

std::optional<std::uint32_t> reply_u32(const Reply& reply) {
  return read_basic<dbus_uint32_t, DBUS_TYPE_UINT32>(reply);
}

std::optional<std::int32_t> reply_i32(const Reply& reply) {
  return read_basic<dbus_int32_t, DBUS_TYPE_INT32>(reply);
}

std::optional<double> reply_double(const Reply& reply) {
  return read_basic<double, DBUS_TYPE_DOUBLE>(reply);
}

std::optional<ObjectRef> reply_object_ref(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it)) return std::nullopt;
  return read_object_ref(&it);
}

std::optional<std::vector<ObjectRef>> reply_object_refs(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  std::vector<ObjectRef> refs;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&it, &entries);
  while (dbus_message_iter_get_arg_type(&entries) != DBUS_TYPE_INVALID) {
    auto ref = read_object_ref(&entries);
    // One malformed entry makes the whole list nullopt rather than a partial list.
    if (!ref) return std::nullopt;
    refs.push_back(std::move(*ref));
    dbus_message_iter_next(&entries);
  }
  return refs;
}

std::optional<std::vector<std::string>> reply_strings(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&it, &entries);
  // Unlike reply_object_refs, reading stops at the first entry that is not a string and keeps what
  // came before it; an empty array gives an empty list.
  while (auto text = read_string(&entries)) {
    out.push_back(std::move(*text));
    if (!dbus_message_iter_next(&entries)) break;
  }
  return out;
}

// The state set is an array of uint32 words. The first fills bits 0 to 31 and the second bits 32
// to 63; words past the second are ignored, and a missing second word leaves the high bits zero.
// Words {16, 1} give bits 4 and 32.
std::uint64_t read_state_words(DBusMessageIter* array_iter) {
  std::uint64_t states = 0;
  DBusMessageIter words;
  dbus_message_iter_recurse(array_iter, &words);
  for (int shift = 0; shift < 64; shift += 32) {
    if (dbus_message_iter_get_arg_type(&words) != DBUS_TYPE_UINT32) break;
    dbus_uint32_t word = 0;
    dbus_message_iter_get_basic(&words, &word);
    states |= static_cast<std::uint64_t>(word) << shift;
    dbus_message_iter_next(&words);
  }
  return states;
}

std::optional<std::uint64_t> reply_states(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  return read_state_words(&it);
}

// Four int32 fields in order, stored as out[0] to out[3]; any field of another type gives nullopt.
std::optional<std::array<std::int32_t, 4>> reply_extents(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) {
    return std::nullopt;
  }
  DBusMessageIter inner;
  dbus_message_iter_recurse(&it, &inner);
  std::array<std::int32_t, 4> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(&inner, &v);
    out[i] = v;
    dbus_message_iter_next(&inner);
  }
  return out;
}

// Each entry is a struct whose first field is the name; the other fields are not read, and reading
// stops at the first entry that is not a struct.
std::optional<std::vector<std::string>> reply_action_names(const Reply& reply) {
  DBusMessageIter it;
  if (!first_argument(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&it, &entries);
  while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT) {
    DBusMessageIter fields;
    dbus_message_iter_recurse(&entries, &fields);
    auto name = read_string(&fields);
    if (!name) return std::nullopt;
    names.push_back(std::move(*name));
    dbus_message_iter_next(&entries);
  }
  return names;
}

}  // namespace velmora::atspi::bus
