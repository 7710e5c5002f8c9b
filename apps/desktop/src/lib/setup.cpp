#include "lib/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/fd.hpp"
#include "lib/events.hpp"
#include "lib/navigation.hpp"
#include "lib/registry_state.hpp"
#include "lib/setup_tray_icon.hpp"
#include "local_app/state.hpp"
#include "local_app/stop_shortcut.hpp"

namespace velmora {
namespace {

constexpr std::string_view kExecFile = "local-exec.json";
constexpr std::string_view kAppFile = "local-app.json";

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

constexpr mode_t kPrivateDirMode = 0700;

// The temporary directory is shared with every user of the machine, so the fallback must be a
// directory of our own: made here if missing, then opened without following a link and checked
// on the open descriptor (a directory, owned by us, no access for anyone else). Someone else's
// directory, or a link, gives nothing.
std::filesystem::path private_temp_state_dir() {
  auto dir = temp_dir() / kStateDirFallback;
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return {};
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st {};
  bool ours = ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
              ((st.st_mode & 07777) == kPrivateDirMode || ::fchmod(fd.get(), kPrivateDirMode) == 0);
  return ours ? dir : std::filesystem::path();
}

}  // namespace

std::filesystem::path resolve_state_dir(platform::Shell& shell) {
  auto dir = shell.app_data_dir();
  if (dir.ok()) return std::move(dir).value();
  return private_temp_state_dir();
}

std::filesystem::path state_file_path(const std::filesystem::path& dir, std::string_view name) {
  return dir.empty() ? std::filesystem::path() : dir / name;
}

platform::WindowOptions main_window_options(platform::Shell& shell, const SetupOptions& options) {
  platform::WindowOptions w;
  w.label = std::string(kMainWindowLabel);
  w.url = options.asset_scheme + "://" + std::string(kAssetHost) + "/" + std::string(kStartPage);
  w.title = "velmora";
  w.width = 1280;
  w.height = 820;
  w.min_width = 880;
  w.min_height = 600;
  w.hidden_title = true;
  w.hooks = NavigationHooks(shell, options.asset_scheme, options.dev).as_webview_hooks();
  return w;
}

platform::TrayOptions tray_options(platform::Shell& shell) {
  platform::TrayOptions t;
  t.id = std::string(kTrayId);
  t.tooltip = "velmora";
  t.menu = {{std::string(kTrayOpenItem), "Open velmora"},
            {std::string(kTrayQuitItem), "Quit velmora"}};
  t.icon_png = kTrayIconPng;
  t.icon_is_template = true;
  t.icon_symbolic_svg = kTrayIconSymbolicSvg;
  t.on_menu_event = [&shell](std::string_view id) { on_tray_menu_event(shell, id); };
  return t;
}

Result<void> setup(platform::Shell& shell, const SetupOptions& options) {
  // Device state first: it is the first save, and so creates the directory on a first start.
  // Without a private state directory both paths are empty: the app runs without saving.
  auto exec_path = state_file_path(resolve_state_dir(shell), kExecFile);
  register_local_exec(shell, exec_path);

  auto app_path = state_file_path(resolve_state_dir(shell), kAppFile);
  register_local_app(shell, app_path);
  // The stop shortcut is registered only while an action runs; a press pauses app actions.
  if (auto local_app = shell.state<LocalApp>()) {
    shell.set_shortcut_handler(
        [local_app](std::string_view shortcut, platform::ShortcutState event) {
          on_stop_shortcut(*local_app, shortcut, event);
        });
  }

  TRY(shell.create_window(main_window_options(shell, options)));
  // The tray is a convenience: without one the app still starts, and closing the main window
  // then quits (on_window_event).
  if (auto tray = shell.create_tray(tray_options(shell)); !tray.ok()) {
    std::fprintf(stderr, "velmora: starting without a tray icon: %s\n",
                 tray.error().message.c_str());
    std::fflush(stderr);
  }

  shell.listen(kDeepLinkEvent,
               [&shell](std::string_view payload) { on_deep_link(shell, payload); });
  return {};
}

}  // namespace velmora
