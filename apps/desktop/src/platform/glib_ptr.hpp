// RAII for GLib handles (the GTK layer, and the updater's HTTP over libsoup): one template, with
// aliases per family. `adopt` takes over a reference the caller already owns ("transfer full");
// `retain` adds one.
#pragma once

#include <glib-object.h>

#include <utility>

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

 private:
  explicit Handle(T* p) : m_p(p) {}
  T* m_p = nullptr;
};

template <class T>
inline void unref_object(T* p) {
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

// A GObject reference.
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
