#include "side_by_side.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The page's warm-up calls before the timed ones. */
static const int kWarmUp = 20;

typedef struct {
  int roundtrip;
  int count;
  SideBySideDone done;
  void* data;
} Measure;

/* When each page call reached the program (CLOCK_MONOTONIC, ns). The page makes its calls one
 * after the other, each as soon as the previous one was answered, so the time between two
 * arrivals is one whole round trip: the program's handling, the answer's way to the page, the
 * page's promise and the next call's way back. */
static gint64* arrivals;
static int arrival_count;
static int arrival_capacity;

static gint64 monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (gint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static gboolean on_page_call(GSignalInvocationHint* hint, guint n, const GValue* params,
                             gpointer data) {
  (void)hint;
  (void)n;
  (void)params;
  (void)data;
  if (arrival_count < arrival_capacity) arrivals[arrival_count++] = monotonic_ns();
  return TRUE;
}

static double realtime_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* {"medianUs":…,"meanUs":…,"p90Us":…,"p99Us":…,"maxUs":…,"calls":N} of the timed calls. */
static void print_round_trips(int count) {
  int first = arrival_count - count; /* the arrival before the first timed call */
  if (count < 2 || first < 1) {
    printf("{\"error\":\"%d calls arrived\"}\n", arrival_count);
    return;
  }
  double* t = g_new(double, count);
  double sum = 0;
  for (int i = 0; i < count; i++) {
    t[i] = (double)(arrivals[first + i] - arrivals[first + i - 1]) / 1e3;
    sum += t[i];
  }
  qsort(t, (size_t)count, sizeof *t, by_value);
  printf(
      "{\"medianUs\":%.1f,\"meanUs\":%.1f,\"p90Us\":%.1f,\"p99Us\":%.1f,\"maxUs\":%.1f,"
      "\"calls\":%d}\n",
      t[count / 2], sum / count, t[count * 9 / 10], t[count * 99 / 100], t[count - 1], count);
  g_free(t);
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
    print_round_trips(m->count);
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
                          SideBySideDone done, void* data) {
  Measure* m = g_new0(Measure, 1);
  m->roundtrip = roundtrip;
  m->count = count;
  m->done = done;
  m->data = data;
  char* body;
  if (roundtrip) {
    arrival_capacity = kWarmUp + count + 16;
    arrivals = g_new0(gint64, arrival_capacity);
    arrival_count = 0;
    guint signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_signal_add_emission_hook(signal, 0, on_page_call, NULL, NULL);
    body = g_strdup_printf(
        "const invoke = %s;"
        "for (let i = 0; i < %d; i++) await invoke('local_exec_status', {});"
        "return 1;",
        invoke_expr, kWarmUp + count);
  } else {
    body = g_strdup_printf("await (%s)('local_exec_status', {}); return 1;", invoke_expr);
  }
  webkit_web_view_call_async_javascript_function(view, body, -1, NULL, NULL, NULL, NULL, finished,
                                                 m);
  g_free(body);
}
