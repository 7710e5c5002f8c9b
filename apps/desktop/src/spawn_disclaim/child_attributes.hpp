// Spawn attributes and file actions, and what every spawn of the command runner gives its child, in
// the app and in the run's supervisor: a process group of its own, every signal unblocked and at
// its default action (the spawning thread may block all signals, the process may ignore SIGPIPE or
// handle SIGTERM).
#pragma once

#include <signal.h>
#include <spawn.h>

namespace velmora::spawn {

// A spawn attributes or file actions object, destroyed with the wrapper when its initialisation
// succeeded.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : m_init(Init(&m_object)) {}
  ~SpawnObject() {
    if (m_init == 0) Destroy(&m_object);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  int init_result() const { return m_init; }
  T* get() { return &m_object; }

 private:
  T m_object;
  int m_init;
};

using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;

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
