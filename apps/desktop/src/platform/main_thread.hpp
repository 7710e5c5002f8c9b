// Which thread runs the toolkit's main loop. GTK, GDK, WebKit and JSC objects are made, used and
// released there only; the handles that own them check it where thread checks are built in
// (VELMORA_THREAD_CHECKS: debug and test builds), and abort naming the type otherwise.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velmora::platform {

inline std::atomic<std::thread::id>& main_thread_id() {
  static std::atomic<std::thread::id> id;
  return id;
}

// Called on the thread that starts the toolkit, before any toolkit object is made.
inline void mark_main_thread() {
  main_thread_id().store(std::this_thread::get_id());
}

// True on the main thread, and anywhere before the toolkit has started.
inline bool on_main_thread() {
  const std::thread::id main = main_thread_id().load();
  return main == std::thread::id() || main == std::this_thread::get_id();
}

// Aborts, naming `what`, when the calling thread is not the main thread.
inline void expect_main_thread(const char* what) {
  if (on_main_thread()) return;
  std::fprintf(stderr, "velmora: %s released off the main thread\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::platform
