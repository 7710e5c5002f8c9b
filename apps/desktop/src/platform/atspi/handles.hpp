// RAII for the C handles of the accessibility backend: one template per handle family.
//
// - `Handle<T, Traits>` owns exactly one release of a handle. Constructing it ADOPTS what the
//   creating call handed over ("transfer full"); it never adds a reference, and it cannot be
//   copied.
// - `RefPtr<T, Traits>` shares a reference-counted object. `adopt()` takes over a reference the
//   caller already holds; `add_ref()` ADDS one (for "transfer none" pointers). Copies add one.
#pragma once

#include <X11/Xlib.h>
#include <dbus/dbus.h>
#include <gio/gio.h>
#include <glib-object.h>

#include <utility>

namespace velmora::atspi {

template <class T, class Traits>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* adopted) : m_p(adopted) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_p, nullptr));
    return *this;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For C calls that hand a new handle back through an out parameter.
  T** out() {
    reset();
    return &m_p;
  }
  void reset(T* adopted = nullptr) {
    if (m_p) Traits::release(m_p);
    m_p = adopted;
  }

 private:
  T* m_p = nullptr;
};

template <class T, class Traits>
class RefPtr {
 public:
  RefPtr() = default;
  static RefPtr adopt(T* p) { return RefPtr(p); }
  static RefPtr add_ref(T* p) { return RefPtr(p ? Traits::ref(p) : nullptr); }

  ~RefPtr() { reset(); }
  RefPtr(const RefPtr& other) : m_p(other.m_p ? Traits::ref(other.m_p) : nullptr) {}
  RefPtr& operator=(const RefPtr& other) {
    if (this != &other) {
      T* p = other.m_p ? Traits::ref(other.m_p) : nullptr;
      reset();
      m_p = p;
    }
    return *this;
  }
  RefPtr(RefPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      reset();
      m_p = std::exchange(other.m_p, nullptr);
    }
    return *this;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void reset() {
    if (m_p) Traits::unref(std::exchange(m_p, nullptr));
  }

 private:
  explicit RefPtr(T* p) : m_p(p) {}
  T* m_p = nullptr;
};

// --- GObject family (GDBusConnection, ...): g_object_ref / g_object_unref.
template <class T>
struct GObjectTraits {
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
  static void unref(T* p) { g_object_unref(p); }
};
template <class T>
using GObjectPtr = RefPtr<T, GObjectTraits<T>>;

// --- GLib values that are freed once.
struct GErrorTraits {
  static void release(GError* e) { g_error_free(e); }
};
using GErrorHandle = Handle<GError, GErrorTraits>;

struct GFreeTraits {
  static void release(char* s) { g_free(s); }
};
using GCharHandle = Handle<char, GFreeTraits>;

struct GVariantTraits {
  static void release(::GVariant* v) { g_variant_unref(v); }
};
using GVariantHandle = Handle<::GVariant, GVariantTraits>;

// --- libdbus: messages and connections are reference-counted.
struct DBusMessageTraits {
  static DBusMessage* ref(DBusMessage* m) { return dbus_message_ref(m); }
  static void unref(DBusMessage* m) { dbus_message_unref(m); }
};
using MessagePtr = RefPtr<DBusMessage, DBusMessageTraits>;

struct DBusConnectionTraits {
  static DBusConnection* ref(DBusConnection* c) { return dbus_connection_ref(c); }
  static void unref(DBusConnection* c) { dbus_connection_unref(c); }
};
using ConnectionPtr = RefPtr<DBusConnection, DBusConnectionTraits>;

struct DBusPendingCallTraits {
  static void release(DBusPendingCall* p) { dbus_pending_call_unref(p); }
};
using PendingCallHandle = Handle<DBusPendingCall, DBusPendingCallTraits>;

// A connection opened with dbus_connection_open_private: adopted, closed and released once.
struct PrivateConnectionTraits {
  static void release(DBusConnection* c) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using PrivateConnection = Handle<DBusConnection, PrivateConnectionTraits>;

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

// --- Xlib: the display is closed once; what Xlib allocates for us is freed with XFree.
struct DisplayTraits {
  static void release(Display* d) { XCloseDisplay(d); }
};
using DisplayHandle = Handle<Display, DisplayTraits>;

template <class T>
struct XFreeTraits {
  static void release(T* p) { XFree(p); }
};
template <class T>
using XHandle = Handle<T, XFreeTraits<T>>;

}  // namespace velmora::atspi
