/* The baseline of the side-by-side benchmark: a minimal WebKitGTK program doing the same work as
 * the shell, with nothing else: one window, a custom scheme serving the same web build from
 * disk, a reply-capable message handler answering the status record, and a page-side invoke.
 *   raw_webkit_bench WEB_DIST startup | raw_webkit_bench WEB_DIST roundtrip N */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "side_by_side.h"

static const char* web_dist;
static int roundtrip_mode;
static int call_count;
static int started;

static const char* kScript =
    "window.rawInvoke = (cmd, args) => window.webkit.messageHandlers.raw"
    ".postMessage({cmd, args}).then(t => JSON.parse(t));";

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
  JSCValue* answer = jsc_value_new_string(
      jsc_value_get_context(value),
      "{\"deviceId\":\"dev_00000000000000000000000000000000\",\"policy\":\"ask\"}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static void done(int code, void* data) {
  (void)data;
  exit(code);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || started) return;
  started = 1;
  side_by_side_measure(view, roundtrip_mode, call_count, "window.rawInvoke", done, NULL);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  web_dist = argv[1];
  roundtrip_mode = strcmp(argv[2], "roundtrip") == 0;
  call_count = argc > 3 ? atoi(argv[3]) : 1;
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
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
