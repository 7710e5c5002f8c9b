// The pure rules of the accessibility backend: role words, action names, application ids.
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include "platform/atspi/roles.hpp"

namespace velmora::atspi {
namespace {

TEST(AtspiRoles, MapsRolesToTheWordsTheReaderCompares) {
  struct Case {
    std::uint32_t role;
    const char* name;
    std::uint32_t parent;
    const char* want_role;
    const char* want_subrole;
  };
  const Case cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, "push button", ATSPI_ROLE_FILLER, "AXButton", nullptr},
      {ATSPI_ROLE_TOGGLE_BUTTON, "toggle button", ATSPI_ROLE_INVALID, "AXCheckBox", nullptr},
      {ATSPI_ROLE_PASSWORD_TEXT, "password text", ATSPI_ROLE_INVALID, "AXTextField",
       "AXSecureTextField"},
      {ATSPI_ROLE_ENTRY, "entry", ATSPI_ROLE_INVALID, "AXTextField", nullptr},
      {ATSPI_ROLE_TEXT, "text", ATSPI_ROLE_INVALID, "AXTextField", nullptr},
      {ATSPI_ROLE_LABEL, "label", ATSPI_ROLE_INVALID, "AXStaticText", nullptr},
      {ATSPI_ROLE_MENU, "menu", ATSPI_ROLE_MENU_BAR, "AXMenuBarItem", nullptr},
      {ATSPI_ROLE_MENU, "menu", ATSPI_ROLE_MENU, "AXMenuItem", nullptr},
      {ATSPI_ROLE_MENU_ITEM, "menu item", ATSPI_ROLE_MENU, "AXMenuItem", nullptr},
      {ATSPI_ROLE_CHECK_MENU_ITEM, "check menu item", ATSPI_ROLE_MENU, "AXMenuItem", nullptr},
      {ATSPI_ROLE_DIALOG, "dialog", ATSPI_ROLE_APPLICATION, "AXWindow", "AXDialog"},
      {ATSPI_ROLE_ALERT, "alert", ATSPI_ROLE_APPLICATION, "AXWindow", "AXDialog"},
      {ATSPI_ROLE_FRAME, "frame", ATSPI_ROLE_APPLICATION, "AXWindow", nullptr},
      {ATSPI_ROLE_FILLER, "filler", ATSPI_ROLE_FRAME, "AXGroup", nullptr},
      {ATSPI_ROLE_COMBO_BOX, "combo box", ATSPI_ROLE_INVALID, "AXPopUpButton", nullptr},
      {ATSPI_ROLE_TREE_TABLE, "tree table", ATSPI_ROLE_INVALID, "AXOutline", nullptr},
      {ATSPI_ROLE_PAGE_TAB_LIST, "page tab list", ATSPI_ROLE_INVALID, "AXTabGroup", nullptr},
      {ATSPI_ROLE_SPIN_BUTTON, "spin button", ATSPI_ROLE_INVALID, "AXSpinButton", nullptr},
      {ATSPI_ROLE_PAGE_TAB, "page tab", ATSPI_ROLE_INVALID, "AXPageTab", nullptr},
  };
  for (const auto& c : cases) {
    RoleWords words = map_role(c.role, c.name, c.parent);
    EXPECT_EQ(words.role, c.want_role) << c.name;
    if (c.want_subrole) {
      EXPECT_EQ(words.subrole.value_or("(none)"), c.want_subrole) << c.name;
    } else {
      EXPECT_FALSE(words.subrole.has_value()) << c.name;
    }
  }
}

TEST(AtspiRoles, CamelCasesUnknownRoleNames) {
  EXPECT_EQ(camel_case_role("table column header"), "AXTableColumnHeader");
  EXPECT_EQ(camel_case_role("push-button-menu"), "AXPushButtonMenu");
  EXPECT_EQ(camel_case_role(""), "AX");
}

TEST(AtspiActions, PressLikeNamesBecomeOnePress) {
  EXPECT_EQ(present_action_names({"click"}), std::vector<std::string>{"AXPress"});
  EXPECT_EQ(present_action_names({"activate", "press", "expand or contract"}),
            (std::vector<std::string>{"AXPress", "expand or contract"}));
  EXPECT_EQ(present_action_names({"toggle", "click"}),
            (std::vector<std::string>{"toggle", "AXPress"}));
  EXPECT_TRUE(present_action_names({}).empty());
}

TEST(AtspiActions, FindsTheAppsActionForAPresentedName) {
  const std::vector<std::string> names = {"toggle", "activate", "click"};
  EXPECT_EQ(find_action_index(names, "AXPress"), 1u);
  EXPECT_EQ(find_action_index(names, "toggle"), 0u);
  EXPECT_FALSE(find_action_index(names, "AXShowMenu").has_value());
  EXPECT_FALSE(find_action_index({"toggle"}, "AXPress").has_value());
}

TEST(AtspiAppIds, BundleIdSyntax) {
  EXPECT_TRUE(has_bundle_id_syntax("org.gtk.WidgetFactory"));
  EXPECT_TRUE(has_bundle_id_syntax("com.example.App_2-x"));
  EXPECT_TRUE(has_bundle_id_syntax("1a.2b"));
  EXPECT_FALSE(has_bundle_id_syntax("zenity"));
  EXPECT_FALSE(has_bundle_id_syntax("a..b"));
  EXPECT_FALSE(has_bundle_id_syntax(".a.b"));
  EXPECT_FALSE(has_bundle_id_syntax("a.b."));
  EXPECT_FALSE(has_bundle_id_syntax("a.-b"));
  EXPECT_FALSE(has_bundle_id_syntax("a/b.c"));
  EXPECT_FALSE(has_bundle_id_syntax("Gedit Window.x y"));
  EXPECT_FALSE(has_bundle_id_syntax(""));
  std::string long_id = "a." + std::string(253, 'b');
  EXPECT_TRUE(has_bundle_id_syntax(long_id));
  EXPECT_FALSE(has_bundle_id_syntax(long_id + "c"));
}

TEST(AtspiAppIds, ComparedWithoutAsciiCase) {
  EXPECT_TRUE(same_app_id("org.Velmora.AxFixture", "org.velmora.axfixture"));
  EXPECT_FALSE(same_app_id("org.velmora.AxFixture", "org.velmora.AxFixture2"));
  EXPECT_FALSE(same_app_id("org.velmora.ä", "org.velmora.Ä"));
}

}  // namespace
}  // namespace velmora::atspi
