// The pure rules of the accessibility backend: role words, action names, application ids.
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/roles.hpp"

namespace velmora::atspi {
namespace {

// Each case also gives the parent's role, because the same role can map to different words by
// parent: a menu under a menu bar becomes AXMenuBarItem, while a menu under a menu becomes
// AXMenuItem.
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
    // Where a subrole is wanted, the "(none)" fallback turns a missing subrole into a visible
    // mismatch. Elsewhere, the optional must be empty.
    if (c.want_subrole) {
      EXPECT_EQ(words.subrole.value_or("(none)"), c.want_subrole) << c.name;
    } else {
      EXPECT_FALSE(words.subrole.has_value()) << c.name;
    }
  }
}

// Words split at spaces or hyphens are each capitalised and joined behind "AX". An empty name
// yields the bare prefix.
TEST(AtspiRoles, CamelCasesUnknownRoleNames) {
  EXPECT_EQ(camel_case_role("table column header"), "AXTableColumnHeader");
  EXPECT_EQ(camel_case_role("push-button-menu"), "AXPushButtonMenu");
  EXPECT_EQ(camel_case_role(""), "AX");
}

// Press-like names fold into one "AXPress", placed where the first of them stood. Later press-like
// names are dropped, and other names keep their text and order. For example, {"activate", "press",
// "expand or contract"} gives AXPress then "expand or contract", and {"toggle", "click"} gives
// "toggle" then AXPress.
TEST(AtspiActions, PressLikeNamesBecomeOnePress) {
  constexpr std::uint32_t kButton = ATSPI_ROLE_PUSH_BUTTON;
  EXPECT_EQ(present_action_names({"click"}, kButton), std::vector<std::string>{"AXPress"});
  EXPECT_EQ(present_action_names({"activate", "press", "expand or contract"}, kButton),
            (std::vector<std::string>{"AXPress", "expand or contract"}));
  EXPECT_EQ(present_action_names({"toggle", "click"}, kButton),
            (std::vector<std::string>{"toggle", "AXPress"}));
  // An empty list stays empty.
  EXPECT_TRUE(present_action_names({}, kButton).empty());
}

// "activate" presses a control only where it clicks it; in a text field it is Enter.
TEST(AtspiActions, ActivateIsAPressOnlyOnControlsThatClick) {
  struct Case {
    std::uint32_t role;
    const char* name;
    bool press;
  };
  const Case cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, "push button", true},
      {ATSPI_ROLE_TOGGLE_BUTTON, "toggle button", true},
      {ATSPI_ROLE_CHECK_BOX, "check box", true},
      {ATSPI_ROLE_RADIO_BUTTON, "radio button", true},
      {ATSPI_ROLE_MENU_ITEM, "menu item", true},
      {ATSPI_ROLE_CHECK_MENU_ITEM, "check menu item", true},
      {ATSPI_ROLE_RADIO_MENU_ITEM, "radio menu item", true},
      {ATSPI_ROLE_LINK, "link", true},
      {ATSPI_ROLE_ENTRY, "entry", false},
      {ATSPI_ROLE_TEXT, "text", false},
      {ATSPI_ROLE_PASSWORD_TEXT, "password text", false},
      {ATSPI_ROLE_SPIN_BUTTON, "spin button", false},
      {ATSPI_ROLE_COMBO_BOX, "combo box", false},
      {ATSPI_ROLE_DOCUMENT_TEXT, "document text", false},
      {ATSPI_ROLE_TABLE_CELL, "table cell", false},
  };
  for (const auto& c : cases) {
    // The role alone decides whether "activate" counts as a press. The answer must agree across
    // is_press_action, the presented names and find_action_index.
    EXPECT_EQ(is_press_action("activate", c.role), c.press) << c.name;
    const auto presented = present_action_names({"activate"}, c.role);
    EXPECT_EQ(presented,
              c.press ? std::vector<std::string>{"AXPress"} : std::vector<std::string>{"activate"})
        << c.name;
    // Pressing goes by the same rule: an entry's activate is never found for AXPress.
    EXPECT_EQ(find_action_index({"activate"}, c.role, "AXPress").has_value(), c.press) << c.name;
    // A click is a press on every element.
    EXPECT_TRUE(is_press_action("click", c.role)) << c.name;
  }
}

// Traced: for a push button, "AXPress" finds "activate" at 1, the first press-like name. For an
// entry, "activate" is not a press, so the search goes on to "click" at 2, yet asking for
// "activate" by its own name finds 1. Plain names match as written, so "toggle" gives 0. Unknown
// names, or a list with no press-like name, give nothing.
TEST(AtspiActions, FindsTheAppsActionForAPresentedName) {
  const std::vector<std::string> names = {"toggle", "activate", "click"};
  EXPECT_EQ(find_action_index(names, ATSPI_ROLE_PUSH_BUTTON, "AXPress"), 1u);
  EXPECT_EQ(find_action_index(names, ATSPI_ROLE_ENTRY, "AXPress"), 2u);
  EXPECT_EQ(find_action_index(names, ATSPI_ROLE_ENTRY, "activate"), 1u);
  EXPECT_EQ(find_action_index(names, ATSPI_ROLE_PUSH_BUTTON, "toggle"), 0u);
  EXPECT_FALSE(find_action_index(names, ATSPI_ROLE_PUSH_BUTTON, "AXShowMenu").has_value());
  EXPECT_FALSE(find_action_index({"toggle"}, ATSPI_ROLE_PUSH_BUTTON, "AXPress").has_value());
}

// Sources are given in order: GTK ids, the desktop id, two lists of window-class words and, in the
// last cases, an executable name and a sandbox id. The first non-empty valid source becomes the
// id. The rest, lower-cased, with empties and repeats of earlier ids dropped, become the others in
// source order. For example, the desktop id equal to the GTK id vanishes, and
// "Gnome-terminal-server" with "gnome-terminal-server" leave one entry.
TEST(AtspiAppIds, GtkIdElseDesktopIdElseWindowClassLowerCased) {
  struct Case {
    const char* name;
    AppIdSources sources;
    std::optional<std::string> id;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {"gtk id first",
       {{"", "org.gnome.Terminal"},
        "org.gnome.Terminal",
        {"Gnome-terminal-server"},
        {"gnome-terminal-server"}},
       "org.gnome.terminal",
       {"gnome-terminal-server"}},
      {"desktop id without a gtk id",
       {{"", ""}, "firefox-esr", {"Firefox-esr"}, {"Navigator"}},
       "firefox-esr",
       {"navigator"}},
      {"window class last",
       {{}, "", {"", "Firefox-esr"}, {"", "Navigator"}},
       "firefox-esr",
       {"navigator"}},
      {"xterm", {{}, "", {"XTerm"}, {"xterm"}}, "xterm", {}},
      {"unicode lower case", {{"Org.Example.ÄPP"}, "", {}, {}}, "org.example.äpp", {}},
      {"not utf-8 is skipped", {{"org.\xff"}, "", {"Zenity"}, {"zenity"}}, "zenity", {}},
      {"a claimed id does not hide the others",
       {{"org.example.Notes"}, "", {"Firefox-esr"}, {"Navigator"}},
       "org.example.notes",
       {"firefox-esr", "navigator"}},
      {"nothing", {{"", ""}, "", {""}, {""}}, std::nullopt, {}},
      // What the process runs and its sandbox come after every id the app chose, even one
      // that claims another app's name; they never make an app without ids reachable.
      {"executable and sandbox last",
       {{"org.example.Notes"},
        "",
        {"Gnome-terminal-server"},
        {"gnome-terminal-server"},
        "gnome-terminal-server",
        "org.gnome.Terminal"},
       "org.example.notes",
       {"gnome-terminal-server", "org.gnome.terminal"}},
      {"executable alone is no id", {{}, "", {}, {}, "xterm", ""}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto ids = app_ids(c.sources);
    // Whether an id exists is compared first. When both sides have none, there is nothing more to
    // compare.
    ASSERT_EQ(ids.has_value(), c.id.has_value()) << c.name;
    if (!ids) continue;
    EXPECT_EQ(ids->id, *c.id) << c.name;
    EXPECT_EQ(ids->others, c.others) << c.name;
  }
}

TEST(AtspiAppIds, DesktopIdOnlyFromTheProcessThatWasLaunched) {
  using namespace std::string_literals;
  // A NUL-separated block, as a process's environ file holds. The s suffix keeps the embedded
  // NULs, which would otherwise end a plain literal at the first one.
  const std::string launched =
      "HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/firefox-esr.desktop\0"
      "GIO_LAUNCHED_DESKTOP_FILE_PID=42\0"s;
  // The id is the file's base name without ".desktop", and it is given only when the PID variable
  // equals the pid asked about.
  EXPECT_EQ(desktop_id_from_environ(launched, 42), "firefox-esr");
  // A child inherits the variables: it is not the app that was launched.
  EXPECT_EQ(desktop_id_from_environ(launched, 43), "");
  // Without the PID variable no id is given.
  EXPECT_EQ(desktop_id_from_environ("GIO_LAUNCHED_DESKTOP_FILE=/a/b.desktop"s, 42), "");
  // The variables may come in either order, and a bare file name with no directory also works.
  EXPECT_EQ(
      desktop_id_from_environ(
          "GIO_LAUNCHED_DESKTOP_FILE_PID=7\0GIO_LAUNCHED_DESKTOP_FILE=org.gnome.Logs.desktop"s, 7),
      "org.gnome.Logs");
  // A file that is not a .desktop file gives no id.
  EXPECT_EQ(desktop_id_from_environ(
                "GIO_LAUNCHED_DESKTOP_FILE=/a/notes.txt\0GIO_LAUNCHED_DESKTOP_FILE_PID=7"s, 7),
            "");
  EXPECT_EQ(desktop_id_from_environ("", 7), "");
}

TEST(AtspiAppIds, ExecutableNameFromTheProcessLink) {
  // Takes the base name of the executable link and drops the " (deleted)" suffix that Linux
  // appends once the file has been removed.
  EXPECT_EQ(executable_name("/usr/libexec/gnome-terminal-server"), "gnome-terminal-server");
  EXPECT_EQ(executable_name("/usr/bin/seahorse (deleted)"), "seahorse");
  EXPECT_EQ(executable_name("xterm"), "xterm");
  EXPECT_EQ(executable_name(""), "");
}

// Only a "name" key inside the [Application] group counts. Spaces around "=" and CRLF line ends
// are tolerated, a name in another group is ignored, and a longer key such as "namespace" does not
// match.
TEST(AtspiAppIds, FlatpakIdFromTheApplicationGroupOnly) {
  EXPECT_EQ(flatpak_id_from_info("[Application]\nname=org.gnome.Console\nruntime=x\n"),
            "org.gnome.Console");
  EXPECT_EQ(flatpak_id_from_info("[Instance]\nname=nope\n[Application]\r\nname = org.a.B\r\n"),
            "org.a.B");
  EXPECT_EQ(flatpak_id_from_info("[Runtime]\nname=org.gnome.Platform\n"), "");
  EXPECT_EQ(flatpak_id_from_info("[Application]\nnamespace=x\n"), "");
  EXPECT_EQ(flatpak_id_from_info(""), "");
}

// Only ASCII letters are folded, so "ä" and "Ä" differ. A longer id is no match either.
TEST(AtspiAppIds, ComparedWithoutAsciiCase) {
  EXPECT_TRUE(same_app_id("org.Velmora.AxFixture", "org.velmora.axfixture"));
  EXPECT_FALSE(same_app_id("org.velmora.AxFixture", "org.velmora.AxFixture2"));
  EXPECT_FALSE(same_app_id("org.velmora.ä", "org.velmora.Ä"));
}

}  // namespace
}  // namespace velmora::atspi
