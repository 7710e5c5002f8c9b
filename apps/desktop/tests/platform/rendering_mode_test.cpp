// The rendering mode chosen from the machine's graphics.
#include "platform/gtk/rendering_mode.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::gtk {
namespace {

// One table row: a label printed when the row fails, the graphics facts given to the chooser, and
// the mode it must return.
struct ModeCase {
  const char* what;
  GraphicsFacts facts;
  RenderingMode want;
};

// In these rows, forced compositing always gives Accelerated. Otherwise acceleration needs a
// render node, direct rendering and no software GL request. For example, {false, false, true,
// false} has no direct rendering, so it gives Software.
TEST(RenderingMode, ChosenFromTheGraphicsFacts) {
  // Fields: software GL requested, compositing forced, render node, direct rendering.
  const ModeCase cases[] = {
      {"a GPU driver and a display that renders on it",
       {false, false, true, true},
       RenderingMode::Accelerated},
      {"no GPU driver (no render node): software GL",
       {false, false, false, false},
       RenderingMode::Software},
      {"a render node, but a display without direct rendering (virtual or remote X)",
       {false, false, true, false},
       RenderingMode::Software},
      {"software GL asked for in spite of a GPU",
       {true, false, true, true},
       RenderingMode::Software},
      {"compositing forced on a machine without a GPU",
       {false, true, false, false},
       RenderingMode::Accelerated},
      {"compositing forced beats software GL asked for",
       {true, true, true, true},
       RenderingMode::Accelerated},
  };
  // The row's label is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(choose_rendering_mode(c.facts), c.want) << c.what;
}

}  // namespace
}  // namespace velmora::platform::gtk
