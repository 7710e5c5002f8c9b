// The accessibility backend's handles: the GLib family of platform/glib_ptr.hpp, and the same
// Handle template over libdbus (messages, pending calls, private connections) and Xlib (the
// display, what Xlib allocates for us). Each handle adopts what the creating call handed over
// ("transfer full") and releases it once.
#pragma once

#include <X11/Xlib.h>
#include <dbus/dbus.h>
#include <gio/gio.h>

#include "platform/glib_ptr.hpp"

namespace velmora::atspi {

using platform::CharsPtr;
using platform::ErrorPtr;
using platform::Handle;
using platform::ObjectPtr;
using platform::VariantPtr;

// ---- libdbus

inline void unref_message(DBusMessage* m) {
  dbus_message_unref(m);
}
inline void unref_pending_call(DBusPendingCall* p) {
  dbus_pending_call_unref(p);
}
// A connection opened with dbus_connection_open_private is closed before its last release.
inline void close_private_connection(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

using MessagePtr = Handle<DBusMessage, &unref_message>;
using PendingCallHandle = Handle<DBusPendingCall, &unref_pending_call>;
using PrivateConnection = Handle<DBusConnection, &close_private_connection>;

// A DBusError lives on the stack; this frees what a failed call set in it.
class DBusErrorScope {
 public:
  DBusErrorScope() { dbus_error_init(&m_error); }
  ~DBusErrorScope() { dbus_error_free(&m_error); }
  DBusErrorScope(const DBusErrorScope&) = delete;
  DBusErrorScope& operator=(const DBusErrorScope&) = delete;
  DBusError* get() { return &m_error; }
  bool is_set() const { return dbus_error_is_set(&m_error); }
  const char* name() const { return m_error.name ? m_error.name : ""; }

 private:
  DBusError m_error;
};

// ---- Xlib

inline void close_display(Display* d) {
  XCloseDisplay(d);
}
template <class T>
inline void free_x(T* p) {
  XFree(p);
}

using DisplayHandle = Handle<Display, &close_display>;
template <class T>
using XHandle = Handle<T, &free_x<T>>;

}  // namespace velmora::atspi
