#include "lib/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/events.hpp"
#include "lib/registry_state.hpp"
#include "platform/fake/fake_shell.hpp"

namespace velmora {
namespace {

struct SetupFixture : ::testing::Test {
  platform::FakeShell shell;
  std::filesystem::path dir;
  SetupOptions options{"app", false};
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("velmora-setup-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    shell.data_dir = dir / "ai.velmora.desktop";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SetupFixture, StateDirFallsBackToTmpdirVelmora) {
  EXPECT_EQ(resolve_state_dir(shell), dir / "ai.velmora.desktop");
  shell.data_dir.reset();
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  EXPECT_EQ(resolve_state_dir(shell), dir / "velmora");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(resolve_state_dir(shell), std::filesystem::path("/tmp/velmora"));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "velmora"));  // never created here
}

TEST_F(SetupFixture, MainWindowAndTrayAsBuilt) {
  ASSERT_TRUE(setup(shell, options).ok());
  ASSERT_TRUE(shell.has_window("main"));
  const auto& w = shell.windows.at("main").options;
  EXPECT_EQ(w.url, "app://localhost/index.html");
  EXPECT_EQ(w.title, "velmora");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(880, 600));
  EXPECT_TRUE(w.hidden_title);
  EXPECT_FALSE(w.hooks.on_navigation("https://example.com/"));
  EXPECT_TRUE(w.hooks.on_navigation("app://localhost/x"));

  ASSERT_EQ(shell.trays.size(), 1u);
  const auto& t = shell.trays[0];
  EXPECT_EQ(t.id, "tray");
  EXPECT_EQ(t.tooltip, "velmora");
  ASSERT_EQ(t.menu.size(), 2u);
  EXPECT_EQ(t.menu[0].id, "open");
  EXPECT_EQ(t.menu[0].text, "Open velmora");
  // A template image, also as a symbolic icon for panels that recolour their icons.
  EXPECT_TRUE(t.icon_is_template);
  EXPECT_NE(t.icon_symbolic_svg.find("<svg"), std::string_view::npos);
  EXPECT_EQ(t.menu[1].id, "quit");
  EXPECT_EQ(t.menu[1].text, "Quit velmora");
  EXPECT_TRUE(t.icon_is_template);
  // A PNG of 44 x 44 pixels with an alpha channel (colour type 6).
  ASSERT_GT(t.icon_png.size(), 26u);
  EXPECT_EQ(t.icon_png[1], 'P');
  EXPECT_EQ(t.icon_png[19], 44);
  EXPECT_EQ(t.icon_png[23], 44);
  EXPECT_EQ(t.icon_png[25], 6);
  EXPECT_EQ(shell.tray_titles.count("tray"), 0u);  // no text beside the icon at start

  shell.windows.at("main").visible = false;
  t.on_menu_event("open");
  EXPECT_TRUE(shell.windows.at("main").visible);
  t.on_menu_event("quit");
  EXPECT_EQ(shell.exit_code, 0);
}

TEST_F(SetupFixture, DeepLinkListenerShowsMain) {
  ASSERT_TRUE(setup(shell, options).ok());
  shell.windows.at("main").visible = false;
  shell.emit("deep-link://new-url", "not json");
  EXPECT_FALSE(shell.windows.at("main").visible);
  shell.emit("deep-link://new-url", R"(["velmora://auth/callback?code=x"])");
  EXPECT_TRUE(shell.windows.at("main").visible);
}

TEST_F(SetupFixture, AWindowThatCannotBeCreatedStopsSetupBeforeTheTray) {
  shell.fail_create_window = true;
  auto r = setup(shell, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the window could not be created");
  EXPECT_TRUE(shell.trays.empty());
}

TEST_F(SetupFixture, ATrayThatCannotBeBuiltLeavesTheAppRunningWithoutOne) {
  shell.fail_create_tray = true;
  ::testing::internal::CaptureStderr();
  auto r = setup(shell, options);
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(shell.windows.at("main").visible);
  EXPECT_FALSE(shell.tray_reachable());
  EXPECT_NE(said.find("without a tray icon: the tray icon could not be built"), std::string::npos)
      << said;
  // The rest of setup still ran: deep links reach the window.
  shell.windows.at("main").visible = false;
  shell.emit("deep-link://new-url", "[]");
  EXPECT_TRUE(shell.windows.at("main").visible);
}

#ifdef VELMORA_HAVE_STATE_OBJECTS
TEST_F(SetupFixture, FirstStartSavesOnlyTheDeviceIdentity) {
  ASSERT_TRUE(setup(shell, options).ok());
  EXPECT_TRUE(shell.state<LocalExec>());
  EXPECT_TRUE(shell.state<LocalApp>());
  EXPECT_TRUE(std::filesystem::exists(dir / "ai.velmora.desktop" / "local-exec.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ai.velmora.desktop" / "local-app.json"));
}

TEST_F(SetupFixture, ASecondRegistrationKeepsTheFirstObject) {
  ASSERT_TRUE(setup(shell, options).ok());
  auto first = shell.state<LocalExec>();
  register_local_exec(shell, dir / "elsewhere" / "local-exec.json");
  EXPECT_EQ(shell.state<LocalExec>(), first);
}
#endif

}  // namespace
}  // namespace velmora
