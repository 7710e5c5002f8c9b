/*
 * Tests menu-title normalization and the walk through an app's accessibility menu bar by a path of
 * titles, using a fake accessibility tree. The fixture builds one menu bar and attaches it to a
 * fake app with process id 42. Each test finds that bar through app_menu_bar, and choose_menu_item
 * then walks it and returns either the found element or an error text. The fake counts live
 * element handles, so the tests also check that the walk releases every element except the one it
 * returns.
 */
#include "local_app_act/menu.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_ax.hpp"

namespace velmora {
namespace {

using fake::FakeNode;

// From these cases: a run of three dots becomes one ellipsis, white space at either end (including
// a no-break space and a tab) is trimmed, four dots become an ellipsis plus a dot, six dots become
// two ellipses, and letter case is kept.
TEST(NormalizeMenuTitle, EllipsisAndWhiteSpace) {
  EXPECT_EQ(normalize_menu_title("Save As..."), "Save As\u2026");
  EXPECT_EQ(normalize_menu_title("Save As\u2026 "), "Save As\u2026");
  EXPECT_EQ(normalize_menu_title("\u00A0 Wait....\t"), "Wait\u2026.");
  EXPECT_EQ(normalize_menu_title("......"), "\u2026\u2026");
  EXPECT_EQ(normalize_menu_title("file"), "file");
  EXPECT_EQ(normalize_menu_title(""), "");
}

// A menu bar with File (Open, an AXMenu level holding Save As… and a disabled Close) and Edit.
struct MenuFixture : ::testing::Test {
  MenuFixture() {
    bar = fake::make_node("AXMenuBar");
    file = bar->add_child("AXMenuBarItem", "File");
    file->add_child("AXMenuItem", "Open");
    auto menu = file->add_child("AXMenu");
    menu->add_child("AXMenuItem");  // no title: passed over
    // A static text with the same title is not chosen, because the test below expects save_as. So
    // only menu items match, and titles are normalized before they are compared (the trailing
    // space on save_as goes).
    menu->add_child("AXStaticText", "Save As\u2026");
    save_as = menu->add_child("AXMenuItem", "Save As\u2026 ");
    auto close = menu->add_child("AXMenuItem", "Close");
    close->set(ax::kEnabled, false);
    auto edit = bar->add_child("AXMenuBarItem");
    edit->set(ax::kDescription, "Edit");
    edit->add_child("AXMenuItem", "Copy");
    auto window = fake::make_node("AXWindow", "w");
    // choose() looks the app up by process id 42, and the menu bar is reached through the app's
    // AXMenuBar element.
    app = ax.add_app("org.example.Notes", "Notes", 42, window);
    app->elements["AXMenuBar"] = bar;
  }

  // A missing menu bar fails the test, but the empty result is still passed on to
  // choose_menu_item.
  std::variant<ax::Element, std::string> choose(std::vector<std::string> path) {
    auto menu_bar = app_menu_bar(ax, 42);
    EXPECT_TRUE(menu_bar);
    return choose_menu_item(ax, menu_bar, path);
  }

  fake::FakeAccessibility ax;
  std::shared_ptr<FakeNode> bar, file, save_as, app;
};

TEST_F(MenuFixture, FindsAnItemThroughAMenuLevelWithNormalizedTitles) {
  auto r = choose({"File", "Save As..."});
  ASSERT_TRUE(std::holds_alternative<ax::Element>(r)) << std::get<std::string>(r);
  EXPECT_EQ(fake::FakeAccessibility::node_of(std::get<ax::Element>(r)), save_as);
  // Walking the menu sets the app's messaging timeout to 1.5 seconds.
  EXPECT_FLOAT_EQ(app->messaging_timeout_s, 1.5f);
}

TEST_F(MenuFixture, DescriptionServesAsTitle) {
  auto r = choose({"Edit", "Copy"});
  EXPECT_TRUE(std::holds_alternative<ax::Element>(r));
}

TEST_F(MenuFixture, Failures) {
  struct Case {
    std::vector<std::string> path;
    std::string message;
  } cases[] = {
      {{"file"}, "no menu item \"file\" at level 1"},  // letter case counts
      {{"File", "Export..."}, "no menu item \"Export\u2026\" at level 2"},
      {{"File", "Close"}, "that menu item is disabled"},
      {{"File", "Open", "Recent"}, "no menu item \"Recent\" at level 3"},
  };
  // Levels in the messages count from 1 along the path. "Open" has no submenu, so "Recent" fails
  // at level 3. The requested title appears normalized, so "Export..." is reported with an
  // ellipsis.
  for (const auto& c : cases) {
    auto r = choose(c.path);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.message;
    EXPECT_EQ(std::get<std::string>(r), c.message);
  }
}

// Each inner block destroys its result before the next count, so at the first check only the
// returned element's handle is alive.
TEST_F(MenuFixture, ReleasesEveryElementItDoesNotReturn) {
  {
    auto r = choose({"File", "Save As..."});
    EXPECT_EQ(ax.live_handles(), 1);  // only the chosen item
  }
  { auto r = choose({"File", "Nope"}); }
  EXPECT_EQ(ax.live_handles(), 0);
}

// An app without an AXMenuBar element has no menu bar, and neither does a process id with no app
// at all.
TEST(AppMenuBar, NoneWithoutTheAttribute) {
  fake::FakeAccessibility ax;
  ax.add_app("org.example.Bare", "Bare", 7, fake::make_node("AXWindow"));
  EXPECT_FALSE(app_menu_bar(ax, 7));
  EXPECT_FALSE(app_menu_bar(ax, 8));
}

}  // namespace
}  // namespace velmora
