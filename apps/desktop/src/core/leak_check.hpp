// A leak check for the programs that end with _exit (the tasks still running end with the
// process, nothing is unwound): _exit skips the check LeakSanitizer makes at a normal exit, so a
// build with it checks here instead. What the threads' stacks and the globals still reach is in
// use, not leaked. Builds without LeakSanitizer do nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VELMORA_LEAK_CHECK 1
#endif
#endif

#ifdef VELMORA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace velmora {

// Reports the leaks found so far and ends the process when there are any (the sanitizer's
// options decide how: an abort with abort_on_error, else its exit code).
inline void check_leaks_before_exit() {
#ifdef VELMORA_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}

}  // namespace velmora
