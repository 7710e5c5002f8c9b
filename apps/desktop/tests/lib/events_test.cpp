/*
 * Drives the window, tray, run and deep-link handlers against FakeShell and checks the shell's
 * call log, window flags and exit code. The fixture creates a window labelled main and clears the
 * log, so each test sees only the calls made by the handler it runs. kShown is the unminimize,
 * show, focus sequence that every path which brings main forward records.
 */
#include "lib/events.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.hpp"

namespace velmora {
namespace {

struct EventsFixture : ::testing::Test {
  platform::FakeShell shell;
  void add_window(const std::string& label) {
    platform::WindowOptions w;
    w.label = label;
    ASSERT_TRUE(shell.create_window(w).ok());
  }
  void add_tray() {
    ASSERT_TRUE(shell.create_tray(platform::TrayOptions{}).ok());
    // Drops the tray's creation entries from the log so later expectations hold only handler
    // calls.
    shell.log.clear();
  }
  void SetUp() override {
    add_window("main");
    shell.log.clear();
  }
  static inline const std::vector<std::string> kShown = {"unminimize main", "show main",
                                                         "focus main"};
};

TEST_F(EventsFixture, ShowMainWindowUnminimisesShowsFocusesInOrder) {
  shell.windows.at("main").visible = false;
  shell.windows.at("main").minimized = true;
  show_main_window(shell);
  EXPECT_EQ(shell.log, kShown);
  EXPECT_TRUE(shell.windows.at("main").visible);
  EXPECT_FALSE(shell.windows.at("main").minimized);
}

// Every window operation fails here, yet the log still holds all three steps: a failed step does
// not stop the later ones.
TEST_F(EventsFixture, ShowMainWindowTakesEveryStepDespiteFailures) {
  shell.fail_window_ops = true;
  show_main_window(shell);
  EXPECT_EQ(shell.log, kShown);
}

// With no main window, every entry point returns without touching the shell, even for an empty but
// well-formed deep-link payload.
TEST_F(EventsFixture, NothingHappensWithoutMain) {
  shell.windows.clear();
  show_main_window(shell);
  on_run_event(shell, platform::RunEvent::Reopen);
  on_tray_menu_event(shell, "open");
  on_deep_link(shell, "[]");
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(EventsFixture, ReopenShowsMainOtherRunEventsDoNothing) {
  for (auto e :
       {platform::RunEvent::Ready, platform::RunEvent::ExitRequested, platform::RunEvent::Exit})
    on_run_event(shell, e);
  EXPECT_TRUE(shell.log.empty());
  on_run_event(shell, platform::RunEvent::Reopen);
  EXPECT_EQ(shell.log, kShown);
}

// With a tray present, closing main sets prevent_close and hides the window, so the process keeps
// running.
TEST_F(EventsFixture, CloseOfMainHidesInsteadOfClosing) {
  add_tray();
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
  on_window_event(shell, "main", close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(shell.log, std::vector<std::string>{"hide main"});
  EXPECT_FALSE(shell.windows.at("main").visible);
}

// With no tray to bring the window back, a hidden window would leave an invisible process.
TEST_F(EventsFixture, CloseOfMainQuitsWhenNoTrayIsInReach) {
  struct Case {
    const char* what;
    bool tray_made;
    bool host;
  };
  // Two ways of lacking a usable tray: none created, or one created while tray_host is false. Each
  // case uses a fresh shell, so the fixture's window plays no part.
  for (const Case& c :
       {Case{"no tray icon", false, true}, Case{"no panel shows it", true, false}}) {
    platform::FakeShell bare;
    platform::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(bare.create_window(w).ok());
    if (c.tray_made) {
      ASSERT_TRUE(bare.create_tray(platform::TrayOptions{}).ok());
    }
    bare.tray_host = c.host;
    platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
    on_window_event(bare, "main", close);
    // An exit code of 0 is recorded instead of hiding, which is why the window is still visible.
    EXPECT_EQ(bare.exit_code, 0) << c.what;
    EXPECT_TRUE(bare.windows.at("main").visible) << c.what;  // quit, not hidden
  }
}

// prevent_close is set even though the hide fails, so the window is not closed.
TEST_F(EventsFixture, CloseStillPreventedWhenHidingFails) {
  add_tray();
  shell.fail_window_ops = true;
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
  on_window_event(shell, "main", close);
  EXPECT_TRUE(close.prevent_close);
}

TEST_F(EventsFixture, OtherWindowsAndEventsAreLeftAlone) {
  add_window("other");
  shell.log.clear();
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
  on_window_event(shell, "other", close);
  EXPECT_FALSE(close.prevent_close);
  platform::WindowEvent focus{platform::WindowEventKind::Focused};
  on_window_event(shell, "main", focus);
  EXPECT_FALSE(focus.prevent_close);
  EXPECT_TRUE(shell.log.empty());
}

// Menu ids match exactly: a capitalised id, a space-padded id or an unknown id does nothing and
// records no exit.
TEST_F(EventsFixture, TrayItems) {
  on_tray_menu_event(shell, "Open");
  on_tray_menu_event(shell, "quit ");
  on_tray_menu_event(shell, "about");
  EXPECT_TRUE(shell.log.empty());
  EXPECT_FALSE(shell.exit_code);
  on_tray_menu_event(shell, "open");
  EXPECT_EQ(shell.log, kShown);
  on_tray_menu_event(shell, "quit");
  EXPECT_EQ(shell.exit_code, 0);
}

TEST_F(EventsFixture, DeepLinkPayloads) {
  struct Case {
    std::string_view payload;
    bool shows;
  };
  // As the cases show, a payload shows main only when it is a JSON array, with surrounding
  // whitespace allowed, whose elements are all strings that parse as URLs with a host. An empty
  // array passes; a bare string, trailing text, a number, an object or empty text does not.
  const Case cases[] = {
      {"[]", true},
      {" [ \"velmora://auth/callback?code=1\" ]\n", true},
      {R"(["velmora://a","https://example.com/x"])", true},
      {R"("velmora://a")", false},
      {R"(["velmora://a"] x)", false},
      {R"([1])", false},
      {R"(["not a url"])", false},
      {R"(["https://"])", false},
      {R"({"url":"velmora://a"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    shell.log.clear();
    on_deep_link(shell, c.payload);
    EXPECT_EQ(!shell.log.empty(), c.shows) << c.payload;
  }
}

}  // namespace
}  // namespace velmora
