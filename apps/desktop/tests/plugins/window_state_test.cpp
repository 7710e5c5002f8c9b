/*
 * Tests the window-state store from file to screen. States saved into a directory that does not
 * exist yet read back equal, and a second save replaces the whole file. Text that is not one JSON
 * object of entries reads as no state, while an entry with a bad field is dropped on its own.
 * fit_to_monitors keeps a window that is placed well enough on a screen, and otherwise centres it
 * on the first screen and shrinks it to fit. fit_first_size trims a wanted size to the work area
 * minus the window chrome, but never below the minimum.
 */
#include "plugins/window_state.hpp"

#include <gtest/gtest.h>

#include "support/plugin_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::window_state {
namespace {

TEST(WindowStateTest, FileRoundTripsEveryKindOfState) {
  testing::TempDir dir;
  // The file sits in a "config" subdirectory that the first save has to create.
  const auto file = dir.path() / "config" / std::string(kFileName);
  WindowStates states;
  // "main" has a negative x and every flag turned away from its default, so the round trip checks
  // each field.
  states["main"] = WindowState{.x = -1200,
                               .y = 45,
                               .width = 1280,
                               .height = 820,
                               .maximized = true,
                               .visible = false,
                               .decorated = false,
                               .fullscreen = true};
  states["other"] = WindowState{.x = 3, .y = 4, .width = 900, .height = 600};
  ASSERT_TRUE(save_window_states(file, states).ok());  // creates the missing directory
  EXPECT_EQ(load_window_states(file), states);
  // Saved again with a change, the file holds the new state only.
  states["main"].maximized = false;
  states.erase("other");
  ASSERT_TRUE(save_window_states(file, states).ok());
  EXPECT_EQ(load_window_states(file), states);
  // No temporary file may be left next to the saved one once a save has finished.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / ".window-state.json.tmp"));
}

TEST(WindowStateTest, MissingOrMalformedFilesReadAsNoState) {
  testing::TempDir dir;
  EXPECT_TRUE(load_window_states(dir.path() / "absent.json").empty());
  // An empty text, a non-JSON text, an array instead of an object, an object missing its last
  // brace, and a valid object followed by trailing text must each give no state at all, not a
  // partial map.
  for (const char* text : {"", "not json", "[]", "{\"main\": {\"width\": 10, \"height\": 10}",
                           "{\"main\": {\"width\": 10, \"height\": 10}} x"})
    EXPECT_TRUE(parse_window_states(text).empty()) << text;
}

TEST(WindowStateTest, BadEntriesAreSkippedAndGoodOnesKept) {
  // Only "main" survives. Each other entry breaks one rule: it has no size, a zero width, a width
  // too large, a width given as a string, a fractional width, an x far out of range, a flag given
  // as a number, or it is not an object. The unknown "extra" member of "main" is ignored.
  const auto states = parse_window_states(R"({
    "main": {"width": 1000, "height": 700, "x": -20, "y": 10, "maximized": true, "extra": [1]},
    "no_size": {"x": 1, "y": 2},
    "zero": {"width": 0, "height": 700},
    "huge": {"width": 99999, "height": 700},
    "text": {"width": "1000", "height": 700},
    "fraction": {"width": 10.5, "height": 700},
    "far": {"width": 10, "height": 700, "x": 99999999999},
    "flag": {"width": 10, "height": 700, "visible": 1},
    "scalar": 7
  })");
  ASSERT_EQ(states.size(), 1u);
  const auto& main = states.at("main");
  EXPECT_EQ(main.width, 1000u);
  EXPECT_EQ(main.x, -20);
  EXPECT_TRUE(main.maximized);
  EXPECT_TRUE(main.visible);  // absent flags keep their defaults
  EXPECT_TRUE(main.decorated);
  EXPECT_FALSE(main.fullscreen);
}

TEST(WindowStateTest, PlaceOnAScreenIsKept) {
  // Two monitors side by side; the second starts at x = 1920.
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const std::vector<WindowState> kept = {
      {.x = 100, .y = 100, .width = 1280, .height = 820},
      {.x = 2000, .y = 50, .width = 1000, .height = 700},   // on the second monitor
      {.x = 1800, .y = 0, .width = 1280, .height = 820},    // across both
      {.x = -1000, .y = 10, .width = 1280, .height = 820},  // partly off the left edge
  };
  for (const auto& s : kept) EXPECT_EQ(fit_to_monitors(s, monitors), s) << s.x << "," << s.y;
}

TEST(WindowStateTest, PlaceOnAMissingScreenFallsBackToTheFirstScreen) {
  const std::vector<Rect> monitors = {{0, 0, 1920, 1080}};
  const std::vector<WindowState> lost = {
      {.x = 2500, .y = 100, .width = 1280, .height = 820},  // a right-hand screen unplugged
      {.x = -3000, .y = 100, .width = 1280, .height = 820},
      {.x = 100, .y = 1070, .width = 1280, .height = 820},  // title strip below the bottom
      {.x = 100, .y = -500, .width = 1280, .height = 820},  // title strip above the top
      {.x = 1890, .y = 10, .width = 1280, .height = 820},   // only a sliver of it on screen
  };
  for (const auto& s : lost) {
    auto placed = fit_to_monitors(s, monitors);
    // Centred on the only screen: (1920 − 1280) / 2 = 320 across and (1080 − 820) / 2 = 130 down.
    EXPECT_EQ(placed.x, (1920 - 1280) / 2) << s.x << "," << s.y;
    EXPECT_EQ(placed.y, (1080 - 820) / 2);
    EXPECT_EQ(placed.width, 1280u);
    EXPECT_EQ(placed.height, 820u);
  }
  // A window larger than the remaining screen is shrunk to it; the other state is untouched.
  WindowState big{.x = 5000, .y = 0, .width = 2560, .height = 1440, .maximized = true};
  const std::vector<Rect> small = {{100, 50, 1366, 768}};
  // The 2560×1440 window is clamped to the 1366×768 screen. Centring then leaves no margin, so the
  // window lands at the screen's own origin (100, 50), not at 0, 0.
  auto placed = fit_to_monitors(big, small);
  EXPECT_EQ(placed.x, 100);
  EXPECT_EQ(placed.y, 50);
  EXPECT_EQ(placed.width, 1366u);
  EXPECT_EQ(placed.height, 768u);
  EXPECT_TRUE(placed.maximized);
  // With no screen known the saved state is kept as it is.
  EXPECT_EQ(fit_to_monitors(big, {}), big);
}

TEST(WindowStateTest, FirstSizeFitsTheWorkArea) {
  const Size wanted{1280, 820};
  const Size minimum{880, 600};
  const Size bar{0, 46};  // a title bar above the inner size
  struct Case {
    const char* screen;
    Rect area;
    Size chrome;
    Size want;
  };
  // With the 46 px bar, an 800-high area leaves 800 − 46 = 754, and 866 is exactly 820 + 46.
  // 1024×700 gives 1024×654. In 800×600 both the width and the inner height (554) fall under
  // 880×600, so the minimum is kept. An area of zero size leaves the wanted size as it is.
  const Case cases[] = {
      {"room to spare", {0, 0, 1920, 1080}, bar, wanted},
      {"exactly room", {0, 0, 1280, 866}, bar, wanted},
      {"800 high with a title bar", {0, 0, 1280, 800}, bar, {1280, 754}},
      {"a panel takes 32 px", {0, 32, 1366, 736}, {}, {1280, 736}},
      {"narrow and low", {0, 0, 1024, 700}, bar, {1024, 654}},
      {"under the minimum: the minimum stays", {0, 0, 800, 600}, bar, minimum},
      {"no work area known", {0, 0, 0, 0}, bar, wanted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_first_size(wanted, minimum, c.chrome, c.area), c.want) << c.screen;
}

}  // namespace
}  // namespace velmora::window_state
