// The webview application shell: application builder, windows by label with their webview hooks,
// the state registry (one shared object per type), the path resolver, the tray, the page bridge's
// calls, shell-side event listeners, the opener and the exit. It extends `Services` (dialogs,
// tray title, shortcut, main thread), which is all that the command bodies need.
//
// Backends: platform/gtk (GTK 3 + WebKitGTK 4.1) and platform/fake (in memory, for unit tests).
// Every check (permissions, URL classes, argument reading) lives in lib/, never in a backend:
// a backend only carries the raw calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/services.hpp"

namespace velmora::ax {
class Accessibility;
}

namespace velmora::platform {

// ---- page calls ------------------------------------------------------------------------------

// The answer channel of one page call: copies share it, the first answer wins, and a channel
// dropped without an answer rejects the call (so no page promise is left hanging).
class Answer {
 public:
  // `sink(ok, payload)`: payload is compact JSON on success, the error text on failure.
  using Sink = std::function<void(bool ok, std::string payload)>;

  Answer() = default;
  explicit Answer(Sink sink) : m_state(std::make_shared<State>(std::move(sink))) {}

  void resolve(std::string json_text) const { finish(true, std::move(json_text)); }
  void reject(std::string text) const { finish(false, std::move(text)); }
  bool answered() const {
    if (!m_state) return true;
    std::lock_guard lk(m_state->mutex);
    return m_state->done;
  }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
      if (!done && sink) sink(false, "the call was dropped without an answer");
    }
    std::mutex mutex;
    Sink sink;
    bool done = false;
  };
  void finish(bool ok, std::string payload) const {
    if (!m_state) return;
    Sink sink;
    {
      std::lock_guard lk(m_state->mutex);
      if (m_state->done) return;
      m_state->done = true;
      sink = std::move(m_state->sink);
    }
    if (sink) sink(ok, std::move(payload));
  }
  std::shared_ptr<State> m_state;
};

// One call from a page, with the facts the backend took from the webview, never from the
// message: the label of the window whose webview received it and the URL of the page it shows.
struct PageCall {
  std::string command;  // the command key: "local_app_status", "plugin:event|listen", ...
  json::Value args;     // always an object
  std::string window_label;
  std::string page_url;
  Answer answer;
};

// ---- windows ---------------------------------------------------------------------------------

enum class MediaKind { Microphone, Other };

// The webview hooks of a window. Each is called on the main thread.
struct WebviewHooks {
  // Before every navigation of every frame: true lets it load, false cancels it.
  std::function<bool(std::string_view url)> on_navigation;
  // A page asked for a new window; the backend never creates one, whatever the hook does.
  std::function<void(std::string_view url)> on_new_window;
  // One capture kind asked for; `current_url` is the webview's URL, nullopt when it has none.
  std::function<bool(MediaKind kind, const std::optional<std::string>& current_url)>
      on_media_permission;
};

struct WindowOptions {
  std::string label;
  std::string url;  // absolute URL of the first page
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool hidden_title = false;  // content under the title bar, title text not shown
  WebviewHooks hooks;
};

enum class WindowEventKind { CloseRequested, Focused, Moved, Resized, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to keep the window (the backend then leaves it as it is).
  bool prevent_close = false;
};

enum class RunEvent { Ready, Reopen, ExitRequested, Exit };

// ---- tray ------------------------------------------------------------------------------------

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::span<const unsigned char> icon_png;  // constant data of the program
  bool icon_is_template = false;
  // The same artwork as a symbolic SVG: where the desktop recolours symbolic icons to suit its
  // panel, this stands in for the template image.
  std::string_view icon_symbolic_svg;
  std::function<void(std::string_view item_id)> on_menu_event;
};

// ---- the shell -------------------------------------------------------------------------------

class Shell : public Services {
 public:
  // State registry: one shared object per type. Registering a type that is already registered
  // keeps the first object and drops the new one silently (answer false).
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lk(m_registry_mutex);
    return m_registry.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(m_registry_mutex);
    auto it = m_registry.find(std::type_index(typeid(T)));
    if (it == m_registry.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The application data directory: the user's data directory joined with the identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Windows by label. Main thread only.
  virtual Result<void> create_window(WindowOptions options) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  // Asks the window's webview to load `url`; the request goes through the event loop.
  virtual Result<void> navigate(std::string_view label, std::string_view url) = 0;

  // Builds and shows a tray icon. Main thread only.
  virtual Result<void> create_tray(TrayOptions options) = 0;
  // Whether a tray icon of ours is shown where the user can reach it now (a panel hosts it).
  // Main thread only.
  virtual bool tray_reachable() = 0;

  // Shell-side listener of a plugin event ("deep-link://new-url"); called on the main thread
  // with the event's payload text.
  virtual void listen(std::string_view event, std::function<void(std::string_view)> handler) = 0;

  // The opener: the system's default handler for the URL's scheme, no particular application.
  virtual Result<void> open_url(std::string_view url) = 0;

  // The plugin commands that the backend carries ("plugin:NAME|COMMAND"), called only after the
  // permission check. False, with the call unanswered, when the backend has no such command.
  virtual bool invoke_plugin(PageCall& call) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

 private:
  mutable std::mutex m_registry_mutex;
  std::map<std::type_index, std::shared_ptr<void>> m_registry;
};

// ---- building the application ----------------------------------------------------------------

enum class Plugin {
  DeepLink,
  Notification,
  Opener,
  WindowState,
  Updater,
  Process,
  Dialog,
  GlobalShortcut
};

// A response of the embedded-asset server.
struct AssetReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An image in raw form: four bytes a pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  std::span<const std::uint8_t> rgba;  // constant data of the program
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the builder takes from the generated configuration.
struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string asset_scheme;  // the embedded-asset origin is ASSET_SCHEME://localhost
  std::function<AssetReply(std::string_view path)> serve_asset;
  // Injected into every frame of every page before the page's own scripts (the page side of
  // the bridge).
  std::string page_script;
  std::vector<std::string> deep_link_schemes;
  std::string update_endpoint;
  std::string update_pubkey;
  RgbaImage default_window_icon;  // every window's icon
};

using SetupHook = std::function<Result<void>(Shell&)>;
using InvokeHandler = std::function<void(Shell&, PageCall)>;
using WindowEventHook = std::function<void(Shell&, std::string_view label, WindowEvent&)>;
using RunEventHook = std::function<void(Shell&, RunEvent)>;

class App {
 public:
  virtual ~App() = default;
  virtual Shell& shell() = 0;
  // Runs the event loop on the calling (main) thread until the application exits; the setup
  // hook runs at the first ready event. Returns the exit code.
  virtual int run(RunEventHook on_run_event) = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // Plugins are initialised by build(), in the order they were registered.
  virtual void plugin(Plugin kind) = 0;
  virtual void shortcut_handler(ShortcutHandler handler) = 0;
  // Every page call that the handler does not answer itself is its to reject.
  virtual void invoke_handler(InvokeHandler handler) = 0;
  virtual void setup(SetupHook hook) = 0;
  virtual void on_window_event(WindowEventHook hook) = 0;
  virtual Result<std::unique_ptr<App>> build(AppConfig config) = 0;
};

// The backends linked into the program (defined by the real backend, not by the fake one).
std::unique_ptr<Builder> default_builder();
std::unique_ptr<ax::Accessibility> default_accessibility();

}  // namespace velmora::platform
