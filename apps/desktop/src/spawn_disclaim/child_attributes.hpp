// Spawn attributes, and what every spawn of the command runner gives its child, in the app and in
// the run's supervisor: a process group of its own, every signal unblocked and at its default
// action (the spawning thread may block all signals, the process may ignore SIGPIPE or handle
// SIGTERM).
#pragma once

#include <signal.h>
#include <spawn.h>

namespace velmora::spawn {

// Spawn attributes; destroyed with the object when their initialisation succeeded.
class SpawnAttributes {
 public:
  SpawnAttributes() : m_init(::posix_spawnattr_init(&m_attr)) {}
  ~SpawnAttributes() {
    if (m_init == 0) ::posix_spawnattr_destroy(&m_attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int init_result() const { return m_init; }
  posix_spawnattr_t* get() { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
  int m_init;
};

// 0, or the error number of the first step that failed.
inline int set_child_attributes(posix_spawnattr_t* attrs) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  for (int rc :
       {::posix_spawnattr_setpgroup(attrs, 0), ::posix_spawnattr_setsigmask(attrs, &none),
        ::posix_spawnattr_setsigdefault(attrs, &all), ::posix_spawnattr_setflags(attrs, flags)}) {
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace velmora::spawn
