#include "platform/gtk/gtk_shell.hpp"

#include <X11/Xlib.h>
#include <keybinder.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/gtk/plugins.hpp"
#include "platform/gtk/window_state_gtk.hpp"
#include "plugins/deep_link.hpp"
#include "plugins/window_state.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace velmora::platform::gtk {
namespace {

// ThreadSanitizer cannot see the main loop's own locking (GLib is not instrumented): a function
// posted to the main thread is handed over as a release by the poster and an acquire by the loop.
void handed_over(void* box) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(box);
#else
  (void)box;
#endif
}
void taken_over(void* box) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(box);
#else
  (void)box;
#endif
}

constexpr std::string_view kHandlerName = "velmora";
constexpr int kQuitExitCode = 0;

void run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}
gboolean invoke_boxed(gpointer data) {
  taken_over(data);
  run_boxed(data);
  return G_SOURCE_REMOVE;
}
void free_boxed(gpointer data) {
  taken_over(data);
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
}

// The webview's URL, as the hooks see it.
std::optional<std::string> view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

// WebKit's storage and cache go under the application's own directories (named by its
// identifier, as its state files are), whatever the program file is called.
ObjectPtr<WebKitWebContext> web_context_for(const std::string& identifier) {
  const std::string data =
      (std::filesystem::path(g_get_user_data_dir()) / identifier / "webkit").string();
  const std::string cache =
      (std::filesystem::path(g_get_user_cache_dir()) / identifier / "webkit").string();
  auto manager = ObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  return ObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
}

// The primary monitor's work area (the screen less the panels); empty when it is not known.
window_state::Rect primary_work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// The window's first size: the asked inner size where the screen has room for it and its title
// bar, else what the work area allows, never under the minimum. A saved state replaces it.
void set_first_size(GtkWindow* window, const WindowOptions& options) {
  window_state::Size chrome{};
  if (GtkWidget* bar = gtk_window_get_titlebar(window))
    gtk_widget_get_preferred_height(bar, nullptr, &chrome.height);
  const window_state::Size size = window_state::fit_first_size(
      {options.width, options.height}, {options.min_width, options.min_height}, chrome,
      primary_work_area(GTK_WIDGET(window)));
  gtk_window_set_default_size(window, size.width, size.height);
}

}  // namespace

void GtkShell::post_to_main(std::function<void()> fn) {
  auto box = std::make_unique<std::function<void()>>(std::move(fn));
  handed_over(box.get());
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &invoke_boxed, box.release(),
                             &free_boxed);
}

GtkShell::GtkShell(AppConfig config, std::vector<Plugin> plugins, ShortcutHandler shortcut_handler,
                   InvokeHandler invoke, SetupHook setup, WindowEventHook window_hook)
    : m_config(std::move(config)),
      m_plugins(std::move(plugins)),
      m_shortcut_handler(std::move(shortcut_handler)),
      m_invoke(std::move(invoke)),
      m_setup(std::move(setup)),
      m_window_hook(std::move(window_hook)),
      m_main_thread(std::this_thread::get_id()) {}

GtkShell::~GtkShell() = default;

Result<void> GtkShell::init_plugins() {
  for (Plugin p : m_plugins) {
    switch (p) {
      case Plugin::Notification:
        TRY(init_notifications(m_config.product_name));
        break;
      case Plugin::GlobalShortcut:
      case Plugin::DeepLink:
      case Plugin::Opener:
      case Plugin::WindowState:
      case Plugin::Updater:
      case Plugin::Process:
      case Plugin::Dialog:
        break;  // nothing to start before the event loop
    }
  }
  return {};
}

// ---- the application and its event loop -----------------------------------------------------

int GtkShell::run(RunEventHook on_run_event) {
  m_run_hook = std::move(on_run_event);
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN);
  m_app = ObjectPtr<GtkApplication>::adopt(gtk_application_new(m_config.identifier.c_str(), flags));
  g_signal_connect(m_app.get(), "startup", G_CALLBACK(&GtkShell::on_startup), this);
  g_signal_connect(m_app.get(), "activate", G_CALLBACK(&GtkShell::on_activate), this);
  g_signal_connect(m_app.get(), "open", G_CALLBACK(&GtkShell::on_open), this);

  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status =
      g_application_run(G_APPLICATION(m_app.get()), static_cast<int>(args.size()), argv.data());
  if (m_run_hook) m_run_hook(*this, RunEvent::Exit);
  remove_temporary_files();
  return m_started ? m_exit_code : status;
}

void GtkShell::on_startup(GApplication* app, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->m_main_thread = std::this_thread::get_id();
  g_application_hold(app);  // the tray keeps the application alive while no window shows
  if (std::find(self->m_plugins.begin(), self->m_plugins.end(), Plugin::GlobalShortcut) !=
      self->m_plugins.end())
    keybinder_init();
  self->m_rendering = choose_rendering_mode(probe_graphics());
  prepare_toolkit(self->m_rendering);
  self->m_context = web_context_for(self->m_config.identifier);
  WebKitWebContext* context = self->m_context.get();
  const std::string& scheme = self->m_config.asset_scheme;
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::on_asset_request, self,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  self->install_app_actions();
  self->m_started = true;
  if (self->m_setup) {
    auto done = self->m_setup(*self);
    if (!done.ok()) {
      std::fprintf(stderr, "%s\n", done.error().message.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  if (self->m_run_hook) self->m_run_hook(*self, RunEvent::Ready);
  for (auto& hook : self->m_ready_hooks) hook(*self);
}

// What the desktop's application menu would give: Quit (the header bar's menu, Ctrl+Q), and the
// configuration's icon on every window.
void GtkShell::install_app_actions() {
  auto quit = ObjectPtr<GSimpleAction>::adopt(g_simple_action_new("quit", nullptr));
  g_signal_connect(quit.get(), "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<GtkShell*>(data)->exit(kQuitExitCode);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(m_app.get()), G_ACTION(quit.get()));
  const char* accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(m_app.get(), "app.quit", accels);

  const RgbaImage& icon = m_config.default_window_icon;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < 4ull * icon.width * icon.height)
    return;
  // The pixels are constant data of the program: the image refers to them, never frees them.
  auto pixbuf = ObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
  gtk_window_set_default_icon(pixbuf.get());
}

void GtkShell::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The first activation is the start itself; every later one is the program launched again.
  if (++self->m_activations > 1 && self->m_run_hook) self->m_run_hook(*self, RunEvent::Reopen);
}

void GtkShell::on_open(GApplication*, GFile** files, gint n, const char*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::vector<std::string> urls;
  for (gint i = 0; i < n; ++i) {
    CharsPtr uri = CharsPtr::adopt(g_file_get_uri(files[i]));
    if (uri) urls.emplace_back(uri.get());
  }
  // Only URLs of our own scheme reach the page: a file path, an https, javascript: or data: URL
  // handed to a launch is dropped.
  urls = deep_link::urls_from_args(urls);
  if (++self->m_activations == 1) {
    self->m_start_urls = urls;
    if (urls.empty()) return;
  }
  // A later launch always brings the window forward, also when none of its arguments was ours:
  // it then delivers the empty list, which the deep-link listener takes as a launch.
  self->deliver_deep_links(std::move(urls));
}

void GtkShell::deliver_deep_links(std::vector<std::string> urls) {
  json::Writer w;
  w.begin_array();
  for (const auto& u : urls) w.string(u);
  w.end_array();
  emit("deep-link://new-url", w.str());
}

void GtkShell::exit(int code) {
  m_exit_code = code;
  if (m_run_hook) m_run_hook(*this, RunEvent::ExitRequested);
  if (m_app) g_application_quit(G_APPLICATION(m_app.get()));
}

// ---- main thread -----------------------------------------------------------------------------

void GtkShell::run_on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post_to_main([&fn, &done] {
    fn();
    done.set_value();
  });
  finished.wait();
}

// ---- paths -----------------------------------------------------------------------------------

Result<std::filesystem::path> GtkShell::app_data_dir() {
  const char* data = g_get_user_data_dir();  // $XDG_DATA_HOME, else ~/.local/share
  if (!data || !*data || m_config.identifier.empty())
    return make_error("the user's data directory is unknown");
  std::filesystem::path dir(data);
  if (!dir.is_absolute()) return make_error("the user's data directory is not absolute");
  return dir / m_config.identifier;
}

// ---- the asset scheme ------------------------------------------------------------------------

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool local =
      parsed && g_uri_get_host(parsed) && std::string_view(g_uri_get_host(parsed)) == "localhost";
  if (parsed) g_uri_unref(parsed);
  if (!local) {
    ErrorPtr error = ErrorPtr::adopt(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host for the app scheme"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetReply reply = self->m_config.serve_asset(path ? path : "");
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  ObjectPtr<GInputStream> stream =
      ObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  ObjectPtr<WebKitURISchemeResponse> response = ObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(reply.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- windows ---------------------------------------------------------------------------------

GtkWindowEntry* GtkShell::window(std::string_view label) {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

bool GtkShell::has_window(std::string_view label) {
  return window(label) != nullptr;
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a second window: the hook decides what happens to the URL instead.
    if (entry->hooks.on_new_window) entry->hooks.on_new_window(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  bool allow = entry->hooks.on_navigation ? entry->hooks.on_navigation(url) : false;
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (entry->hooks.on_new_window) entry->hooks.on_new_window(uri ? uri : "");
  return nullptr;  // no window is created
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  bool audio = webkit_user_media_permission_is_for_audio_device(media);
  bool video = webkit_user_media_permission_is_for_video_device(media);
  auto decide = [&](MediaKind kind) {
    return entry->hooks.on_media_permission &&
           entry->hooks.on_media_permission(kind, view_uri(view));
  };
  bool allow = true;
  if (audio) allow = allow && decide(MediaKind::Microphone);
  if (video || !audio) allow = allow && decide(MediaKind::Other);
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  if (event == WEBKIT_LOAD_STARTED) entry->loaded = false;
  if (event == WEBKIT_LOAD_COMMITTED) entry->committed_url = view_uri(view).value_or("");
  if (event == WEBKIT_LOAD_FINISHED) entry->loaded = true;
}

// A page call's reply object: WebKit's, answered and released on the main thread only.
void unref_script_reply(WebKitScriptMessageReply* reply) {
#ifdef VELMORA_THREAD_CHECKS
  expect_main_thread("WebKitScriptMessageReply");
#endif
  webkit_script_message_reply_unref(reply);
}
using ScriptReplyPtr = Handle<WebKitScriptMessageReply, &unref_script_reply>;

// The answer channel of one script message. The answer may come from any thread (a command body
// on a task, or an answer dropped there): the sink then moves the reply into what it posts to the
// main thread, so a copy of the sink left on a task holds nothing of the toolkit.
Answer answer_for(GtkShell* shell, WebKitScriptMessageReply* reply) {
  auto held = std::make_shared<ScriptReplyPtr>(
      ScriptReplyPtr::adopt(webkit_script_message_reply_ref(reply)));
  return Answer([shell, held](bool ok, std::string payload) {
    std::string envelope =
        ok ? "{\"ok\":" + payload + "}" : "{\"err\":" + json::quoted(payload) + "}";
    auto moved = std::make_shared<ScriptReplyPtr>(std::move(*held));
    auto deliver = [shell, moved, envelope = std::move(envelope)] {
      if (*moved) shell->return_reply(moved->get(), envelope);
      moved->reset();
    };
    if (on_main_thread()) {
      deliver();
    } else {
      GtkShell::post_to_main(std::move(deliver));
    }
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  GtkShell* shell = entry->shell;
  Answer answer = answer_for(shell, reply);

  CharsPtr text = CharsPtr::adopt(jsc_value_to_json(value, 0));
  auto parsed = json::parse(text ? text.get() : "");
  if (!parsed.ok() || !parsed->is_object() || !parsed->find("cmd") ||
      !parsed->find("cmd")->is_string()) {
    answer.reject("malformed bridge message");
    return TRUE;
  }
  PageCall call;
  call.command = parsed->find("cmd")->text();
  const json::Value* args = parsed->find("args");
  if (args && args->is_object()) {
    call.args = *args;
  } else if (!args || args->is_null()) {
    call.args = json::Value::object({});
  } else {
    answer.reject("malformed bridge message: args must be an object");
    return TRUE;
  }
  // Facts from WebKit, never from the message: which view received it and what it shows.
  call.window_label = entry->label;
  call.page_url = entry->committed_url;
  call.answer = std::move(answer);
  shell->dispatch_page_call(std::move(call));
  return TRUE;
}

// The title bar of a window whose title is not shown: the window buttons in the desktop's own
// layout, and the application menu (the toolkit has no application menu of its own to fall back
// on) with its Quit item, app.quit, which Ctrl+Q also reaches.
GtkWidget* header_bar(const AppConfig& config) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  // An empty title widget: the header bar shows no title, whatever the window's title is.
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  auto menu = ObjectPtr<GMenu>::adopt(g_menu_new());
  std::string quit = "Quit " + config.product_name;
  g_menu_append(menu.get(), quit.c_str(), "app.quit");
  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu.get()));
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button, "Menu");
  atk_object_set_name(gtk_widget_get_accessible(button), "Menu");
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  gtk_widget_show_all(bar);
  return bar;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<GtkWindowEntry*>(data);
  return entry->shell->window_close_requested(entry->label) ? TRUE : FALSE;
}

}  // namespace

void GtkShell::return_reply(WebKitScriptMessageReply* reply, const std::string& envelope) {
  webkit_script_message_reply_return_error_message(reply, envelope.c_str());
}

void GtkShell::dispatch_page_call(PageCall call) {
  if (!m_invoke) {
    call.answer.reject("the shell has no command handler");
    return;
  }
  m_invoke(*this, std::move(call));
}

bool GtkShell::window_close_requested(const std::string& label) {
  WindowEvent event{WindowEventKind::CloseRequested};
  if (m_window_hook) m_window_hook(*this, label, event);
  if (event.prevent_close) return true;
  // The window goes: forget it once GTK has destroyed it.
  post_to_main([this, label] { m_windows.erase(label); });
  return false;
}

void GtkShell::wire_view(GtkWindowEntry& entry) {
  g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
  g_signal_connect(entry.view, "create", G_CALLBACK(on_create), &entry);
  g_signal_connect(entry.view, "permission-request", G_CALLBACK(on_permission_request), &entry);
  g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), &entry);
  std::string signal = "script-message-with-reply-received::" + std::string(kHandlerName);
  g_signal_connect(entry.content.get(), signal.c_str(), G_CALLBACK(on_script_message), &entry);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      entry.content.get(), std::string(kHandlerName).c_str(), nullptr);
}

Result<void> GtkShell::create_window(WindowOptions options) {
  if (!m_app) return make_error("the application is not running");
  if (has_window(options.label))
    return make_error("a window labelled `" + options.label + "` already exists");
  auto entry = std::make_unique<GtkWindowEntry>();
  entry->shell = this;
  entry->label = options.label;
  entry->hooks = std::move(options.hooks);
  entry->content = ObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (!m_bridge_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(m_bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(entry->content.get(), script);
    webkit_user_script_unref(script);
  }
  ObjectPtr<WebKitSettings> settings = ObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  apply_rendering_mode(settings.get(), m_rendering);
  entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                             "settings", settings.get(), "user-content-manager",
                                             entry->content.get(), nullptr));
  GtkWidget* window = gtk_application_window_new(m_app.get());
  if (!window) return make_error("the window could not be created");
  entry->window = window;
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.hidden_title) gtk_window_set_titlebar(GTK_WINDOW(window), header_bar(m_config));
  set_first_size(GTK_WINDOW(window), options);
  // After the title bar: a header bar takes the title that is set once it is in place. The window
  // manager, the task list and the accessibility tree know the window by this title.
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  atk_object_set_name(gtk_widget_get_accessible(window), options.title.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
  wire_view(*entry);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
  webkit_web_view_load_uri(entry->view, options.url.c_str());
  if (std::find(m_plugins.begin(), m_plugins.end(), Plugin::WindowState) != m_plugins.end())
    restore_and_track_window_state(*this, *entry);
  gtk_widget_show_all(window);
  m_windows.emplace(options.label, std::move(entry));
  return {};
}

namespace {
Result<GtkWidget*> toplevel(GtkShell& shell, std::string_view label) {
  auto* entry = shell.window(label);
  if (!entry) return make_error("no window labelled `" + std::string(label) + "`");
  return entry->window;
}
}  // namespace

Result<void> GtkShell::show_window(std::string_view label) {
  GtkWidget* w = TRY(toplevel(*this, label));
  gtk_widget_show(w);
  return {};
}

Result<void> GtkShell::hide_window(std::string_view label) {
  GtkWidget* w = TRY(toplevel(*this, label));
  note_window_place_before_hide(*window(label));
  gtk_widget_hide(w);
  return {};
}

Result<void> GtkShell::unminimize_window(std::string_view label) {
  GtkWidget* w = TRY(toplevel(*this, label));
  gtk_window_deiconify(GTK_WINDOW(w));
  return {};
}

Result<void> GtkShell::focus_window(std::string_view label) {
  GtkWidget* w = TRY(toplevel(*this, label));
  gtk_window_present(GTK_WINDOW(w));
  return {};
}

Result<void> GtkShell::navigate(std::string_view label, std::string_view url) {
  auto* entry = window(label);
  if (!entry) return make_error("no window labelled `" + std::string(label) + "`");
  std::string target(url);
  WebKitWebView* view = entry->view;
  // Through the event loop: the request may come from inside a webview signal.
  post_to_main([view, target] { webkit_web_view_load_uri(view, target.c_str()); });
  return {};
}

// ---- dialogs ---------------------------------------------------------------------------------

void GtkShell::show_message_dialog(MessageDialog dialog, DialogDone done) {
  if (is_main_thread()) {
    confirmations().enqueue(std::move(dialog), std::move(done));
    return;
  }
  // The queue calls `done` on the main thread; a call that never runs (the loop is gone) drops
  // it unanswered, which its owner takes as Closed.
  post_to_main([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
    confirmations().enqueue(std::move(dialog), std::move(done));
  });
}

ConfirmationQueue& GtkShell::confirmations() {
  if (!m_confirmations) {
    m_confirmations = std::make_unique<ConfirmationQueue>([this]() -> GtkWindow* {
      auto* main_entry = window("main");
      return main_entry ? GTK_WINDOW(main_entry->window) : nullptr;
    });
  }
  return *m_confirmations;
}

// ---- global shortcut -------------------------------------------------------------------------

namespace {
void on_keybinding(const char* keystring, void* data) {
  auto* self = static_cast<GtkShell*>(data);
  self->shortcut_pressed(keystring ? keystring : "");
}
}  // namespace

void GtkShell::shortcut_pressed(std::string_view keystring) {
  if (m_shortcut_handler) m_shortcut_handler(keystring, ShortcutState::Pressed);
}

void GtkShell::set_shortcut_handler(ShortcutHandler handler) {
  run_on_main([&] { m_shortcut_handler = std::move(handler); });
}

Result<void> GtkShell::register_shortcut(std::string_view shortcut) {
  std::string keys(shortcut);
  bool bound = false;
  run_on_main([&] { bound = keybinder_bind(keys.c_str(), &on_keybinding, this); });
  if (!bound) return make_error("the shortcut " + keys + " could not be registered");
  return {};
}

Result<void> GtkShell::unregister_shortcut(std::string_view shortcut) {
  std::string keys(shortcut);
  run_on_main([&] { keybinder_unbind(keys.c_str(), &on_keybinding); });
  return {};
}

// ---- events, opener, plugins -----------------------------------------------------------------

void GtkShell::listen(std::string_view event, std::function<void(std::string_view)> handler) {
  m_listeners.emplace(std::string(event), std::move(handler));
}

void GtkShell::emit(std::string_view event, std::string_view payload_json) {
  auto [begin, end] = m_listeners.equal_range(event);
  for (auto it = begin; it != end; ++it) it->second(payload_json);
  for (const auto& l : m_page_listeners) {
    if (l.event != event) continue;
    auto* entry = window(l.window_label);
    if (!entry) continue;
    std::string script = "window.__VELMORA__ && window.__VELMORA__.deliver(" +
                         std::to_string(l.id) + "," + json::quoted(event) + "," +
                         std::string(payload_json) + ");";
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

Result<void> GtkShell::open_url(std::string_view url) {
  return open_with_default_handler(url);
}

bool GtkShell::invoke_plugin(PageCall& call) {
  PluginHandler handler = find_plugin_command(call.command);
  if (!handler) return false;
  handler(*this, call);
  return true;
}

// ---- builder ---------------------------------------------------------------------------------

Result<std::unique_ptr<GtkApp>> GtkBuilder::build_gtk(AppConfig config) {
  // The parts that see other windows (the stop shortcut, the app in front, activation) speak
  // X11: on a Wayland session the program runs through XWayland, unless the user named a backend.
  const char* backend = std::getenv("GDK_BACKEND");
  if (!backend || !*backend) gdk_set_allowed_backends("x11");
  mark_main_thread();  // the toolkit starts here, and its objects live on this thread
  // The accessibility backend reads the desktop over a display connection of its own, on the
  // blocking pool, while the toolkit uses its own on this thread. Xlib keeps state shared by all
  // connections of a process (extension and error-handler tables) that it guards only once
  // told the process has threads, which must come before any other Xlib call.
  XInitThreads();
  // The application registers itself on the session bus as it starts; connecting to the bus
  // (socket, authentication, hello) goes on meanwhile, while the toolkit opens the display.
  ObjectPtr<GDBusConnection> session_bus;
  std::thread connect([&session_bus] {
    session_bus =
        ObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  });
  const bool display = gtk_init_check(nullptr, nullptr);
  connect.join();
  if (!display) return make_error("cannot open the X11 display");
  auto shell = std::make_unique<GtkShell>(std::move(config), m_plugins, m_shortcut, m_invoke,
                                          m_setup, m_window_hook);
  shell->keep_session_bus(std::move(session_bus));
  TRY(shell->init_plugins());
  return std::make_unique<GtkApp>(std::move(shell));
}

Result<std::unique_ptr<App>> GtkBuilder::build(AppConfig config) {
  auto app = TRY(build_gtk(std::move(config)));
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace velmora::platform::gtk
