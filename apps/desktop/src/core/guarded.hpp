// A value that comes with its own lock and is reached only while the lock is held: `with(fn)`
// runs `fn` on it under the lock, `lock()` hands out an accessor that holds the lock for as long
// as the accessor lives. For state shared between threads that a plain mutex beside it would
// leave open to an unlocked read.
#pragma once

#include <mutex>
#include <utility>

namespace velmora {

template <class T>
class Guarded {
 public:
  // Reaches the value; the lock is released when the accessor goes.
  class Locked {
   public:
    T& operator*() const { return *m_value; }
    T* operator->() const { return m_value; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
    std::unique_lock<std::mutex> m_lock;
    T* m_value;
  };

  Guarded() = default;
  explicit Guarded(T value) : m_value(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() { return Locked(m_mutex, m_value); }

  // What `fn(value)` returns, called under the lock.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(m_mutex);
    return std::forward<Fn>(fn)(m_value);
  }

 private:
  std::mutex m_mutex;
  T m_value{};
};

}  // namespace velmora
