/*
 * Exercises setup against a fake shell. It covers where state is kept, the main window and tray
 * that setup creates, the deep-link listener, how failures to create the window or tray are
 * handled, and what is written on first start. Each fixture test gets its own directory under the
 * system temp directory, cleared before and after the test, and the shell's data directory points
 * inside it. The fallback tests swap TMPDIR through a scoped guard, so the directory chosen when
 * the shell offers no data directory lands in the test's own tree.
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/fs.hpp"
#include "lib/events.hpp"
#include "lib/registry_state.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "platform/fake/fake_shell.hpp"

namespace velmora {
namespace {

struct SetupFixture : ::testing::Test {
  platform::FakeShell shell;
  std::filesystem::path dir;
  SetupOptions options{"app", false};
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests apart; the remove_all
    // that follows clears anything left by an earlier run that stopped early.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-setup-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    // Only the path is set and nothing is created, which the first test relies on when it expects
    // the directory not to exist.
    shell.data_dir = dir / "ai.velmora.desktop";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

// Sets TMPDIR for one test and puts the old value back.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    // m_old stays empty when TMPDIR was unset, so the destructor removes the variable instead of
    // setting it to an empty value.
    if (const char* old = std::getenv("TMPDIR")) m_old = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (m_old) {
      ::setenv("TMPDIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // A copy would run a second destructor and restore TMPDIR at a second, unexpected point.
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> m_old;
};

// The mask 07777 keeps the permission bits plus setuid, setgid and sticky. lstat inspects a
// symlink itself, not its target. If lstat fails, the failure is recorded and the zeroed st gives
// 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(SetupFixture, StateDirFallsBackToAPrivateTmpdirVelmora) {
  EXPECT_EQ(resolve_state_dir(shell), dir / "ai.velmora.desktop");
  EXPECT_FALSE(std::filesystem::exists(dir / "ai.velmora.desktop"));  // not created here
  // With no data directory from the shell, resolve_state_dir must fall back to TMPDIR, which the
  // guard below points at the test directory.
  shell.data_dir.reset();
  std::filesystem::create_directories(dir);
  ScopedTmpdir tmpdir(dir);
  EXPECT_EQ(resolve_state_dir(shell), dir / "velmora");
  EXPECT_EQ(mode_of(dir / "velmora"), 0700u);  // made ours before anyone else can
  ::chmod((dir / "velmora").c_str(), 0777);
  EXPECT_EQ(resolve_state_dir(shell), dir / "velmora");
  EXPECT_EQ(mode_of(dir / "velmora"), 0700u);
}

// Another user made $TMPDIR/velmora and planted a device id and app access switched on: none of
// it is used, and nothing is written there. The same for a link to a directory of ours.
TEST_F(SetupFixture, SomeoneElsesFallbackDirectoryIsNeverUsed) {
  // Only root can chown a directory to another user, so unprivileged runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "planting a directory of another owner needs root";
  constexpr uid_t kNobody = 65534;
  auto plant = [](const std::filesystem::path& d) {
    std::filesystem::create_directories(d);
    // The planted files hold values that would be visible if they were read: a known device id,
    // and app access switched on.
    std::ofstream(d / "local-exec.json") << R"({"deviceId":"dev_planted","policy":"ask"})";
    std::ofstream(d / "local-app.json") << R"({"apps":{},"enabled":true,"paused":false})";
  };
  plant(dir / "theirs" / "velmora");
  ASSERT_EQ(::chown((dir / "theirs" / "velmora").c_str(), kNobody, kNobody), 0);
  ::chmod((dir / "theirs" / "velmora").c_str(), 0777);
  plant(dir / "linked" / "ours");
  ::chmod((dir / "linked" / "ours").c_str(), 0700);
  // A relative link named velmora pointing at ours, a 0700 directory of the same owner. Here only
  // the link itself marks the fallback as unusable.
  std::filesystem::create_directory_symlink("ours", dir / "linked" / "velmora");
  shell.data_dir.reset();

  for (const char* tmp : {"theirs", "linked"}) {
    SCOPED_TRACE(tmp);
    // Each round uses a fresh shell, so state registered in one round cannot carry into the other.
    platform::FakeShell fresh;
    fresh.data_dir.reset();
    ScopedTmpdir tmpdir(dir / tmp);
    // An empty path means no usable state directory. setup still succeeds, and the state objects
    // carry empty paths and a device id not taken from disk.
    EXPECT_EQ(resolve_state_dir(fresh), std::filesystem::path());
    ASSERT_TRUE(setup(fresh, options).ok());
    auto exec = fresh.state<LocalExec>();
    auto app = fresh.state<LocalApp>();
    ASSERT_TRUE(exec && app);
    EXPECT_NE(exec_status(*exec).device_id, "dev_planted");
    EXPECT_FALSE(snapshot_prefs(*app).enabled);
    EXPECT_TRUE(app->store_path.empty());
    EXPECT_TRUE(app->exec_policy_path.empty());
  }
  // Both planted files are unchanged and no .tmp file sits beside them, so nothing was written
  // through either directory.
  EXPECT_EQ(read_file(dir / "theirs" / "velmora" / "local-exec.json").value(),
            R"({"deviceId":"dev_planted","policy":"ask"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "theirs" / "velmora" / "local-exec.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "linked" / "ours" / "local-exec.json.tmp"));
  EXPECT_EQ(read_file(dir / "linked" / "ours" / "local-exec.json").value(),
            R"({"deviceId":"dev_planted","policy":"ask"})");
}

TEST_F(SetupFixture, MainWindowAndTrayAsBuilt) {
  ASSERT_TRUE(setup(shell, options).ok());
  ASSERT_TRUE(shell.has_window("main"));
  const auto& w = shell.windows.at("main").options;
  EXPECT_EQ(w.url, "app://localhost/index.html");
  EXPECT_EQ(w.title, "velmora");
  // Pairs put width and height into one failure message.
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(880, 600));
  EXPECT_TRUE(w.hidden_title);
  // Navigation is refused for an outside address and allowed within the app scheme.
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
  // A PNG's 8-byte signature has 'P' at index 1. The IHDR length and type follow, so width is
  // big-endian in bytes 16 to 19 and height in 20 to 23. For 44, only the last byte of each is
  // non-zero. Bit depth follows at 24, then colour type at 25.
  EXPECT_EQ(t.icon_png[1], 'P');
  EXPECT_EQ(t.icon_png[19], 44);
  EXPECT_EQ(t.icon_png[23], 44);
  EXPECT_EQ(t.icon_png[25], 6);
  EXPECT_EQ(shell.tray_titles.count("tray"), 0u);  // no text beside the icon at start

  // The window is hidden first so that "open" has something to change.
  shell.windows.at("main").visible = false;
  t.on_menu_event("open");
  EXPECT_TRUE(shell.windows.at("main").visible);
  t.on_menu_event("quit");
  // "quit" is expected to end the app through the shell with exit code 0.
  EXPECT_EQ(shell.exit_code, 0);
}

TEST_F(SetupFixture, DeepLinkListenerShowsMain) {
  ASSERT_TRUE(setup(shell, options).ok());
  shell.windows.at("main").visible = false;
  // A payload that is not JSON leaves the window hidden; the next emit, carrying a JSON array of
  // URLs, shows it.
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
  // No tray exists, so setup returned at the window error before reaching the tray step.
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
  // Even an empty JSON array is enough to bring the main window back.
  shell.emit("deep-link://new-url", "[]");
  EXPECT_TRUE(shell.windows.at("main").visible);
}

TEST_F(SetupFixture, FirstStartSavesOnlyTheDeviceIdentity) {
  ASSERT_TRUE(setup(shell, options).ok());
  EXPECT_TRUE(shell.state<LocalExec>());
  EXPECT_TRUE(shell.state<LocalApp>());
  EXPECT_TRUE(std::filesystem::exists(dir / "ai.velmora.desktop" / "local-exec.json"));
  // On first start only local-exec.json is written; local-app.json is expected to be absent.
  EXPECT_FALSE(std::filesystem::exists(dir / "ai.velmora.desktop" / "local-app.json"));
}

TEST_F(SetupFixture, ASecondRegistrationKeepsTheFirstObject) {
  ASSERT_TRUE(setup(shell, options).ok());
  auto first = shell.state<LocalExec>();
  // Registering again with a different path must leave the first LocalExec in place, compared by
  // pointer.
  register_local_exec(shell, dir / "elsewhere" / "local-exec.json");
  EXPECT_EQ(shell.state<LocalExec>(), first);
}

}  // namespace
}  // namespace velmora
