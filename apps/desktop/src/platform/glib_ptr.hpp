// RAII for the C handles of the platform layer: one template, `Handle<T, Release>`, which owns
// exactly one release of a handle, with aliases per family (GLib here; the accessibility
// backend's libdbus and Xlib handles in platform/atspi/handles.hpp). `adopt` takes over what the
// caller already owns ("transfer full"); `retain` adds a GObject reference ("transfer none");
// `out` receives a new handle from a C call's out parameter; `release` hands the handle back
// without releasing it. A GObject of the toolkit (GTK, GDK, ATK, WebKit, JSC) must be released
// on the main thread: with thread checks built in, releasing one elsewhere aborts with its type
// name. GIO, D-Bus and AT-SPI objects are thread-safe and may be released anywhere.
#pragma once

#include <glib-object.h>

#include <string_view>
#include <utility>

#include "platform/main_thread.hpp"

namespace velmora::platform {

template <class T, void (*Release)(T*)>
class Handle {
 public:
  Handle() = default;
  static Handle adopt(T* p) { return Handle(p); }
  Handle(Handle&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.m_p, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T* release() { return std::exchange(m_p, nullptr); }
  explicit operator bool() const { return m_p != nullptr; }
  void reset(T* p = nullptr) {
    if (m_p) Release(m_p);
    m_p = p;
  }
  // For C calls that hand a new handle back through an out parameter: what was held is
  // released first.
  T** out() {
    reset();
    return &m_p;
  }

 private:
  explicit Handle(T* p) : m_p(p) {}
  T* m_p = nullptr;
};

// Whether `type` or one of its ancestors belongs to the toolkit (by the library's type prefix).
inline bool is_toolkit_type(GType type) {
  for (; type != 0; type = g_type_parent(type)) {
    std::string_view name = g_type_name(type);
    for (std::string_view prefix : {"Gtk", "Gdk", "Atk", "WebKit", "JSC"})
      if (name.starts_with(prefix)) return true;
  }
  return false;
}

inline void expect_released_on_main(GObject* object) {
#ifdef VELMORA_THREAD_CHECKS
  if (!on_main_thread() && is_toolkit_type(G_OBJECT_TYPE(object)))
    expect_main_thread(G_OBJECT_TYPE_NAME(object));
#else
  (void)object;
#endif
}

template <class T>
inline void unref_object(T* p) {
  expect_released_on_main(G_OBJECT(p));
  g_object_unref(p);
}
inline void free_error(GError* e) {
  g_error_free(e);
}
inline void free_chars(char* s) {
  g_free(s);
}
inline void unref_variant(GVariant* v) {
  g_variant_unref(v);
}
inline void unref_uri(GUri* u) {
  g_uri_unref(u);
}

// A GObject reference (GTK widgets, WebKit objects, GDBusConnection, ...).
template <class T>
using ObjectPtr = Handle<T, &unref_object<T>>;
template <class T>
ObjectPtr<T> retain(T* p) {
  if (p) g_object_ref(p);
  return ObjectPtr<T>::adopt(p);
}

using ErrorPtr = Handle<GError, &free_error>;
using CharsPtr = Handle<char, &free_chars>;
// Adopts a GVariant that the caller owns (a method's reply, an unpacked "v").
using VariantPtr = Handle<GVariant, &unref_variant>;
using UriPtr = Handle<GUri, &unref_uri>;

}  // namespace velmora::platform
