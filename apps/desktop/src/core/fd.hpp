// A file descriptor that closes itself: the one owner of descriptors in the program. Header only,
// on the C library alone, so that the run's supervisor (linked with nothing else) uses it too.
#pragma once

#include <unistd.h>

#include <utility>

namespace velmora {

// Adopts the descriptor it is given (-1 for none) and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& o) noexcept : m_fd(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Closes the descriptor held, if any, and adopts `fd`.
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Gives the descriptor up without closing it: the caller owns it now.
  int release() { return std::exchange(m_fd, -1); }
  // Closes now and reports the close's own error.
  int close_now() { return ::close(release()); }

 private:
  int m_fd = -1;
};

}  // namespace velmora
