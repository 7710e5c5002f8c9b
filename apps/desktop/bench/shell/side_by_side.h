/* The measurement shared by both sides of the benchmark: once the page has loaded, call the
 * status command from the page through `invoke_expr` (a JS function of (cmd, args) returning a
 * promise) and print the elapsed time since $VELMORA_BENCH_T0_NS, or the round trip of `count`
 * sequential calls, timed in the program by the arrival of each call (CLOCK_MONOTONIC, ns).
 * Then call `done(exit_code, data)`. */
#ifndef VELMORA_BENCH_SIDE_BY_SIDE_H
#define VELMORA_BENCH_SIDE_BY_SIDE_H

#include <webkit2/webkit2.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*SideBySideDone)(int exit_code, void* data);

void side_by_side_measure(WebKitWebView* view, int roundtrip, int count, const char* invoke_expr,
                          SideBySideDone done, void* data);

#ifdef __cplusplus
}
#endif

#endif
