// Saved window state in ".window-state.json" of the application's config directory: per window
// label its size, position, maximized, visible, decorations and fullscreen, and the placement
// rule that brings a window saved on a screen that is gone back onto a visible one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::window_state {

inline constexpr std::string_view kFileName = ".window-state.json";

struct WindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// A rectangle in desktop coordinates (a monitor's work area).
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Reads the file's text. The state is a convenience: a malformed file reads as no state, an
// entry with a missing size or a value of the wrong type or range is skipped, unknown keys are
// ignored.
WindowStates parse_window_states(std::string_view text);
std::string write_window_states(const WindowStates& states);

// A missing or unreadable file is no state.
WindowStates load_window_states(const std::filesystem::path& file);
// Written whole to a temporary file beside the target, then renamed over it.
Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// Keeps the saved place when the window's top strip (where it is grabbed) lies on one of the
// monitors; otherwise centres the window on the first (primary) monitor, shrunk to fit it.
// With no monitor known the state is returned unchanged.
WindowState fit_to_monitors(WindowState state, std::span<const Rect> monitors);

}  // namespace velmora::window_state
