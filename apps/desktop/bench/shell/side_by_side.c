#include "side_by_side.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct {
  int roundtrip;
  side_by_side_done done;
  void* data;
} Measure;

static double realtime_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void finished(GObject* source, GAsyncResult* result, gpointer user) {
  Measure* m = user;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  int code = 0;
  if (!value) {
    fprintf(stderr, "bench call failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    code = 1;
  } else if (m->roundtrip) {
    char* text = jsc_value_to_string(value);
    printf("%s\n", text);
    g_free(text);
  } else {
    const char* t0 = getenv("VELMORA_BENCH_T0_NS");
    double start = t0 ? strtod(t0, NULL) / 1e6 : 0;
    printf("%.2f\n", realtime_ms() - start);
  }
  if (value) g_object_unref(value);
  fflush(stdout);
  m->done(code, m->data);
  g_free(m);
}

void side_by_side_measure(WebKitWebView* view, int roundtrip, int count, const char* invoke_expr,
                          side_by_side_done done, void* data) {
  Measure* m = g_new0(Measure, 1);
  m->roundtrip = roundtrip;
  m->done = done;
  m->data = data;
  char* body;
  if (roundtrip) {
    body = g_strdup_printf(
        "const invoke = %s;"
        "for (let i = 0; i < 20; i++) await invoke('local_exec_status', {});"
        "const batch = 10, t = [];"
        "for (let i = 0; i < %d; i += batch) {"
        "  const s = performance.now();"
        "  for (let j = 0; j < batch; j++) await invoke('local_exec_status', {});"
        "  t.push((performance.now() - s) / batch); }"
        "t.sort((a, b) => a - b);"
        "const mean = t.reduce((a, b) => a + b, 0) / t.length;"
        "return JSON.stringify({medianUs: Math.round(t[t.length >> 1] * 1000),"
        "  meanUs: Math.round(mean * 1000), calls: t.length * batch});",
        invoke_expr, count);
  } else {
    body = g_strdup_printf("await (%s)('local_exec_status', {}); return 1;", invoke_expr);
  }
  webkit_web_view_call_async_javascript_function(view, body, -1, NULL, NULL, NULL, NULL, finished,
                                                 m);
  g_free(body);
}
