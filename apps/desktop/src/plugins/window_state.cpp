/*
 * Turns saved window states to and from JSON text and places windows on the screens there are.
 * Parsing reads each member of the top object through read_entry. read_entry rejects a whole entry
 * on one bad value or a missing size, and writing puts all eight fields back. Loading and saving
 * wrap those two around reading a file and save_file_atomically. fit_to_monitors tests with
 * grab_strip_visible whether a saved window's top strip meets any monitor, and fit_first_size
 * sizes a window that has nothing saved.
 */
#include "plugins/window_state.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace velmora::window_state {
namespace {

// X11 and GTK refuse sizes past this.
constexpr std::uint64_t kMaxExtent = 32767;
// The strip at the top of a window that must be on a screen for the user to grab it.
constexpr std::int64_t kGrabHeight = 32;
// How much of the strip's width must be on one monitor; a narrower window must show whole.
constexpr std::int64_t kGrabWidth = 64;

// Absent x, y and flags keep the defaults of WindowState; unknown keys pass without a look.
std::optional<WindowState> read_entry(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  WindowState s;
  bool has_width = false, has_height = false;
  for (const json::Member& member : v.members()) {
    // Plain references rather than a structured binding: clang 14 cannot capture a binding.
    const std::string& key = member.first;
    const json::Value& value = member.second;
    // Only numbers that as_i64 yields and that fit 32 bits pass: 3000000000 fails.
    auto coord = [&](std::int32_t& out) {
      auto n = value.is_number() ? value.as_i64() : std::nullopt;
      if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
          *n > std::numeric_limits<std::int32_t>::max())
        return false;
      out = static_cast<std::int32_t>(*n);
      return true;
    };
    auto extent = [&](std::uint32_t& out) {
      auto n = value.is_number() ? value.as_u64() : std::nullopt;
      // Zero and anything past 32767 reject, so a restored window is never empty or oversized.
      if (!n || *n == 0 || *n > kMaxExtent) return false;
      out = static_cast<std::uint32_t>(*n);
      return true;
    };
    auto flag = [&](bool& out) {
      if (!value.is_bool()) return false;
      out = value.as_bool();
      return true;
    };
    bool ok = true;
    // When a key repeats, its last valid value wins. has_width and has_height are set by the same
    // assignment that decides ok.
    if (key == "x")
      ok = coord(s.x);
    else if (key == "y")
      ok = coord(s.y);
    else if (key == "width")
      ok = has_width = extent(s.width);
    else if (key == "height")
      ok = has_height = extent(s.height);
    else if (key == "maximized")
      ok = flag(s.maximized);
    else if (key == "visible")
      ok = flag(s.visible);
    else if (key == "decorated")
      ok = flag(s.decorated);
    else if (key == "fullscreen")
      ok = flag(s.fullscreen);
    if (!ok) return std::nullopt;
  }
  // Width and height are required because their zero defaults are not valid sizes.
  if (!has_width || !has_height) return std::nullopt;
  return s;
}

std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  // The length of the intersection of [a0, a1) and [b0, b1), zero when they do not meet: 0..100
  // and 80..200 give 20.
  return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

bool grab_strip_visible(const WindowState& s, const Rect& m) {
  // Only the top 32 rows count. A window at x -1000 of width 1100 spans -1000..100, which meets a
  // monitor at 0..1920 by 100 ≥ 64, so it stays.
  const std::int64_t strip_h = std::min<std::int64_t>(s.height, kGrabHeight);
  const std::int64_t need_w = std::min<std::int64_t>(s.width, kGrabWidth);
  // The 64-bit sums keep x + width from overflowing 32 bits.
  const std::int64_t w =
      overlap(s.x, std::int64_t{s.x} + s.width, m.x, std::int64_t{m.x} + m.width);
  const std::int64_t h =
      overlap(s.y, std::int64_t{s.y} + strip_h, m.y, std::int64_t{m.y} + m.height);
  return w >= need_w && h >= strip_h;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->is_object()) return states;
  // A label whose entry fails is left out, and the others still load; insert_or_assign keeps the
  // last valid entry when a label repeats.
  for (const auto& [label, entry] : doc->members()) {
    if (auto s = read_entry(entry)) states.insert_or_assign(label, *s);
  }
  return states;
}

std::string write_window_states(const WindowStates& states) {
  std::vector<json::Member> windows;
  for (const auto& [label, s] : states) {
    windows.emplace_back(label, json::Value::object({
                                    {"width", json::Value::number(std::uint64_t{s.width})},
                                    {"height", json::Value::number(std::uint64_t{s.height})},
                                    {"x", json::Value::number(std::int64_t{s.x})},
                                    {"y", json::Value::number(std::int64_t{s.y})},
                                    {"maximized", json::Value::boolean(s.maximized)},
                                    {"visible", json::Value::boolean(s.visible)},
                                    {"decorated", json::Value::boolean(s.decorated)},
                                    {"fullscreen", json::Value::boolean(s.fullscreen)},
                                }));
  }
  // The map sorts the labels, and each entry's keys follow a fixed order, so the same states
  // always give the same text.
  return json::to_pretty(json::Value::object(std::move(windows)));
}

WindowStates load_window_states(const std::filesystem::path& file) {
  auto text = read_file(file);
  // A read error gives the same empty map as a file with nothing saved.
  if (!text.ok()) return {};
  return parse_window_states(*text);
}

Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  return save_file_atomically(file, write_window_states(states));
}

WindowState fit_to_monitors(WindowState state, std::span<const Rect> monitors) {
  if (monitors.empty()) return state;
  for (const auto& m : monitors)
    if (grab_strip_visible(state, m)) return state;
  const Rect& primary = monitors.front();
  // Each extent shrinks to the primary monitor's and is at least 1, even when the monitor reports
  // zero or a negative size.
  state.width = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(state.width, 1, std::max<std::int32_t>(primary.width, 1)));
  state.height = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(state.height, 1, std::max<std::int32_t>(primary.height, 1)));
  // Centring: a primary at x 0 of width 1920 and a window of width 1000 give x = 460.
  state.x = static_cast<std::int32_t>(primary.x + (std::int64_t{primary.width} - state.width) / 2);
  state.y =
      static_cast<std::int32_t>(primary.y + (std::int64_t{primary.height} - state.height) / 2);
  return state;
}

Size fit_first_size(Size wanted, Size minimum, Size chrome, const Rect& work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return wanted;
  const auto fit = [](std::int32_t want, std::int32_t least, std::int32_t room) {
    // Room beats the wanted size, and the minimum beats room: want 1200 with room 1000 and least
    // 800 gives 1000; with room 600 it gives 800.
    return std::max(least, std::min(want, room));
  };
  // The room is the work area less the chrome: a height of 1080 with a 30-pixel title bar leaves
  // 1050 for the inner height.
  return {fit(wanted.width, minimum.width, work_area.width - chrome.width),
          fit(wanted.height, minimum.height, work_area.height - chrome.height)};
}

}  // namespace velmora::window_state
