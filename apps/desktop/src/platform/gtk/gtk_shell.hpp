// The Linux webview application shell: GTK 3 + WebKitGTK 4.1.
// Implements: the GtkApplication (single instance: a second launch re-activates the running
// one, URLs given to it arrive as deep links), windows by label with one webview each, the
// embedded-asset scheme, the page bridge (a reply-capable script message handler), the webview
// hooks (decide-policy, create, permission-request), the tray (ayatana appindicator), the
// confirmation dialogs (confirmation.hpp), the global shortcut (keybinder, X11 only),
// run_on_main, the path resolver, the plugin commands (plugin_*.cpp) and window-state
// persistence (plugin_window_state.cpp).
// Does not implement: a title bar drawn over the content (the window gets a header bar without a
// title instead, its buttons in the desktop's layout), a desktop-wide application menu (GTK has
// none: the header bar's menu holds Quit, also on Ctrl+Q).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib_ptr.hpp"
#include "platform/gtk/confirmation.hpp"
#include "platform/gtk/rendering_mode.hpp"
#include "platform/shell.hpp"

typedef struct _AppIndicator AppIndicator;

namespace velmora::platform::gtk {

class GtkShell;

// One window and its webview.
struct GtkWindowEntry {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK (the application's window list)
  WebKitWebView* view = nullptr;
  ObjectPtr<WebKitUserContentManager> content;
  WebviewHooks hooks;
  std::string committed_url;  // the page the view shows: set when a load commits
  bool loaded = false;        // the last load finished
};

// A page-side listener registered with plugin:event|listen.
struct PageListener {
  std::string window_label;
  std::string event;
  std::uint64_t id = 0;
};

class GtkShell : public Shell {
 public:
  GtkShell(AppConfig config, std::vector<Plugin> plugins, ShortcutHandler shortcut_handler,
           InvokeHandler invoke, SetupHook setup, WindowEventHook window_hook);
  ~GtkShell() override;

  Result<void> init_plugins();
  int run(RunEventHook on_run_event);

  // Services
  void show_message_dialog(MessageDialog dialog, DialogDone done) override;
  bool set_tray_title(std::string_view tray_id, std::optional<std::string> title) override;
  Result<void> register_shortcut(std::string_view shortcut) override;
  Result<void> unregister_shortcut(std::string_view shortcut) override;
  void set_shortcut_handler(ShortcutHandler handler) override;
  void run_on_main(std::function<void()> fn) override;

  // Shell
  Result<std::filesystem::path> app_data_dir() override;
  Result<void> create_window(WindowOptions options) override;
  bool has_window(std::string_view label) override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> navigate(std::string_view label, std::string_view url) override;
  Result<void> create_tray(TrayOptions options) override;
  bool tray_reachable() override;
  void listen(std::string_view event, std::function<void(std::string_view)> handler) override;
  Result<void> open_url(std::string_view url) override;
  bool invoke_plugin(PageCall& call) override;
  void exit(int code) override;

  // For the plugins and the end-to-end driver (main thread only).
  bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
  // Queues `fn` on the main loop without waiting.
  static void post_to_main(std::function<void()> fn);
  GtkWindowEntry* window(std::string_view label);
  const AppConfig& config() const { return m_config; }
  WebKitWebContext* web_context() const { return m_context.get(); }
  // The session bus connection made while the toolkit started, held for the process's life.
  void keep_session_bus(ObjectPtr<GDBusConnection> bus) { m_session_bus = std::move(bus); }
  GtkApplication* application() const { return m_app.get(); }
  // How the webviews render, chosen at start-up from the machine's graphics.
  RenderingMode rendering_mode() const { return m_rendering; }
  // Delivers a plugin event to the shell's listeners and to the pages that listen for it.
  void emit(std::string_view event, std::string_view payload_json);
  std::vector<PageListener>& page_listeners() { return m_page_listeners; }
  std::uint64_t next_listener_id() { return ++m_last_listener_id; }
  const std::vector<std::string>& start_urls() const { return m_start_urls; }
  // Raw events from GTK and WebKit, forwarded to the hooks.
  void dispatch_page_call(PageCall call);
  // Answers a page call with its envelope. The answer goes through the reply's text channel,
  // which carries plain text and takes no script value: a value made in a script context that
  // the engine had since replaced (it drops an idle one after a few seconds and makes a new one
  // for the next message) corrupted the engine's heap once that context went. Main thread only.
  void return_reply(WebKitScriptMessageReply* reply, const std::string& envelope);
  bool window_close_requested(const std::string& label);  // true: keep the window
  void shortcut_pressed(std::string_view keystring);

  // The confirmation dialogs: the one on screen and those waiting their turn.
  ConfirmationQueue& confirmations();

  // Called once the setup hook has run (for test drivers that add to the running shell).
  void on_ready(std::function<void(GtkShell&)> fn) { m_ready_hooks.push_back(std::move(fn)); }

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static void on_open(GApplication*, GFile** files, gint n, const char*, gpointer self);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  void deliver_deep_links(std::vector<std::string> urls);
  void install_app_actions();
  // Writes a tray icon's image into the tray's private directory (made on first use) and
  // answers that directory.
  Result<std::filesystem::path> write_tray_icon(const std::string& file, std::string_view bytes,
                                                bool scalable);
  void remove_temporary_files();
  void wire_view(GtkWindowEntry& entry);

  AppConfig m_config;
  const std::string& m_bridge_script = m_config.page_script;
  std::vector<Plugin> m_plugins;
  ShortcutHandler m_shortcut_handler;
  InvokeHandler m_invoke;
  SetupHook m_setup;
  WindowEventHook m_window_hook;
  RunEventHook m_run_hook;

  std::thread::id m_main_thread;
  ObjectPtr<GtkApplication> m_app;
  ObjectPtr<GDBusConnection> m_session_bus;
  ObjectPtr<WebKitWebContext> m_context;  // the one context of every view
  std::map<std::string, std::unique_ptr<GtkWindowEntry>, std::less<>> m_windows;
  std::multimap<std::string, std::function<void(std::string_view)>, std::less<>> m_listeners;
  std::vector<PageListener> m_page_listeners;
  std::uint64_t m_last_listener_id = 0;
  std::vector<std::string> m_start_urls;
  std::vector<std::function<void(GtkShell&)>> m_ready_hooks;
  RenderingMode m_rendering = RenderingMode::Accelerated;

  struct Tray {
    std::string id;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(std::string_view)> on_menu_event;
    std::vector<std::unique_ptr<std::string>> item_ids;
  };
  std::vector<std::unique_ptr<Tray>> m_trays;
  std::filesystem::path m_tray_icon_dir;
  std::filesystem::path m_temporary_icon_dir;  // made by us under the temporary directory

  std::unique_ptr<ConfirmationQueue> m_confirmations;

  bool m_started = false;
  int m_activations = 0;
  int m_exit_code = 0;
};

class GtkApp final : public App {
 public:
  explicit GtkApp(std::unique_ptr<GtkShell> shell) : m_shell(std::move(shell)) {}
  Shell& shell() override { return *m_shell; }
  GtkShell& gtk_shell() { return *m_shell; }
  int run(RunEventHook on_run_event) override { return m_shell->run(std::move(on_run_event)); }

 private:
  std::unique_ptr<GtkShell> m_shell;
};

class GtkBuilder final : public Builder {
 public:
  void plugin(Plugin kind) override { m_plugins.push_back(kind); }
  void shortcut_handler(ShortcutHandler handler) override { m_shortcut = std::move(handler); }
  void invoke_handler(InvokeHandler handler) override { m_invoke = std::move(handler); }
  void setup(SetupHook hook) override { m_setup = std::move(hook); }
  void on_window_event(WindowEventHook hook) override { m_window_hook = std::move(hook); }
  Result<std::unique_ptr<App>> build(AppConfig config) override;
  // The same, keeping the concrete type (for the end-to-end driver).
  Result<std::unique_ptr<GtkApp>> build_gtk(AppConfig config);

 private:
  std::vector<Plugin> m_plugins;
  ShortcutHandler m_shortcut;
  InvokeHandler m_invoke;
  SetupHook m_setup;
  WindowEventHook m_window_hook;
};

}  // namespace velmora::platform::gtk
