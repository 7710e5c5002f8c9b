// Setup, run once on the main thread at the event loop's first ready event: the state directory,
// the two shared state objects, the main window with its webview hooks, the tray icon and the
// deep-link listener. Its error is fatal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell.hpp"

namespace velmora {

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kStateDirFallback = "velmora";
inline constexpr std::string_view kStartPage = "index.html";

struct SetupOptions {
  std::string asset_scheme;  // the embedded-asset origin is ASSET_SCHEME://localhost
  bool dev = false;          // never set in this build
};

// The application data directory, else TMPDIR (else /tmp) joined with "velmora" when that is a
// directory of our own (created 0700 when missing); else empty: nothing is read or saved.
std::filesystem::path resolve_state_dir(platform::Shell& shell);
// `dir` joined with `name`; empty when `dir` is.
std::filesystem::path state_file_path(const std::filesystem::path& dir, std::string_view name);

// The main window as setup builds it (label `main`, the start page, sizes and hooks).
platform::WindowOptions main_window_options(platform::Shell& shell, const SetupOptions& options);
// The tray icon as setup builds it (id `tray`, tooltip, the menu `open` then `quit`).
platform::TrayOptions tray_options(platform::Shell& shell);

Result<void> setup(platform::Shell& shell, const SetupOptions& options);

}  // namespace velmora
