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

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const Size&) const = default;
};

// The size a window opens at when no state was saved: the wanted size where the work area has
// room for it, else as much of the work area as there is, never under the minimum size. `chrome`
// is what the window adds around its inner size (a title bar); an empty area keeps the wanted
// size.
Size fit_first_size(Size wanted, Size minimum, Size chrome, const Rect& work_area);

}  // namespace velmora::window_state
