/* The baseline of the side-by-side benchmark: a minimal WebKitGTK program doing the same work as
 * the shell, with nothing else: one window, a custom scheme serving the same web build from
 * disk, a reply-capable message handler and the bridge object the page looks for. It answers the
 * page's two status calls with fixed records (the app status read from $VELMORA_BENCH_APP_STATUS
 * when set), so that the page shows what it shows in the shell: the same settings to lay out,
 * paint and keep.
 *   raw_webkit_bench WEB_DIST startup      ms from $VELMORA_BENCH_T0_NS to the first answer of
 *                                          local_exec_status asked once the page has loaded
 *   raw_webkit_bench WEB_DIST roundtrip N  the round trip of N sequential calls
 *   raw_webkit_bench WEB_DIST idle         prints "ready" once a status call made after loading
 *                                          has been answered, then stays until stopped */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "side_by_side.h"

static const char* web_dist;
static gchar* app_status;
static int roundtrip_mode;
static int idle_mode;
static int call_count;
static int started;

static const char* const kScript =
    "window.rawInvoke = (cmd, args) => window.webkit.messageHandlers.raw"
    ".postMessage({cmd, args}).then(t => JSON.parse(t));"
    "window.__VELMORA__ = Object.freeze({invoke: window.rawInvoke});";
static const char* const kExecStatus =
    "{\"deviceId\":\"dev_00000000000000000000000000000000\",\"policy\":\"ask\"}";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  char* file = g_build_filename(web_dist, path, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  if (!g_file_get_contents(file, &contents, &length, NULL)) {
    g_free(file);
    file = g_build_filename(web_dist, "index.html", NULL);
    g_file_get_contents(file, &contents, &length, NULL);
  }
  const char* type = g_str_has_suffix(file, ".js")    ? "text/javascript"
                     : g_str_has_suffix(file, ".css") ? "text/css"
                     : g_str_has_suffix(file, ".svg") ? "image/svg+xml"
                                                      : "text/html";
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
  g_object_unref(stream);
  g_free(file);
}

static gboolean on_message(WebKitUserContentManager* m, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  (void)m;
  (void)data;
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  char* name = jsc_value_to_string(cmd);
  const char* text = strcmp(name, "local_app_status") == 0 ? app_status : kExecStatus;
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  g_free(name);
  g_object_unref(cmd);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static void done(int code, void* data) {
  (void)data;
  exit(code);
}

static void answered(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, NULL);
  printf(value ? "ready\n" : "failed\n");
  fflush(stdout);
  if (value) g_object_unref(value);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || started) return;
  started = 1;
  if (idle_mode) {
    webkit_web_view_call_async_javascript_function(
        view, "await window.rawInvoke('local_exec_status', {}); return 1;", -1, NULL, NULL, NULL,
        NULL, answered, NULL);
    return;
  }
  side_by_side_measure(view, roundtrip_mode, call_count, "window.rawInvoke", done, NULL);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  web_dist = argv[1];
  roundtrip_mode = strcmp(argv[2], "roundtrip") == 0;
  idle_mode = strcmp(argv[2], "idle") == 0;
  call_count = argc > 3 ? atoi(argv[3]) : 1;
  const char* status_file = getenv("VELMORA_BENCH_APP_STATUS");
  if (!status_file || !g_file_get_contents(status_file, &app_status, NULL, NULL)) {
    app_status = g_strdup(
        "{\"enabled\":false,\"trusted\":true,\"apps\":[],\"denyList\":[],\"paused\":false,"
        "\"execAlways\":false,\"comboConfirmed\":true}");
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::raw", G_CALLBACK(on_message),
                   NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "raw", NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
