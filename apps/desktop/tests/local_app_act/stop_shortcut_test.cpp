/*
 * Tests the stop shortcut's two halves. StopArming registers the global stop combination and puts
 * the busy title on the tray while an app action runs; the pause is what a press of that
 * combination triggers. RecordingServices logs each platform call, so the exact order of register,
 * title, clear and unregister can be compared. The Pause fixture builds a LocalApp state on a
 * temporary directory and routes FakeServices presses into on_stop_shortcut, so tests check the
 * stop flag, the in-memory prefs and the prefs file on disk separately.
 */
#include "local_app/stop_shortcut.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/fake/fake_services.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// Records every call in order; registration can be scripted to fail (a combination taken).
class RecordingServices final : public platform::Services {
 public:
  // Every dialog closes at once, with no choice made.
  void show_message_dialog(platform::MessageDialog, platform::DialogDone done) override {
    done(platform::DialogChoice::Closed);
  }
  bool set_tray_title(std::string_view tray, std::optional<std::string> title) override {
    log.push_back("title " + std::string(tray) + " " + title.value_or("<none>"));
    return has_tray;
  }
  Result<void> register_shortcut(std::string_view s) override {
    log.push_back("register " + std::string(s));
    if (taken) return Error{"taken"};
    return {};
  }
  // Unregistering always answers with an error here; the tests look only at the log.
  Result<void> unregister_shortcut(std::string_view s) override {
    log.push_back("unregister " + std::string(s));
    return Error{"ignored"};
  }
  void set_shortcut_handler(platform::ShortcutHandler) override {}
  // Work runs inline, so each call is logged before the calling method returns.
  void run_on_main(std::function<void()> fn) override { fn(); }

  std::vector<std::string> log;
  bool taken = false;
  bool has_tray = true;
};

// The combination as the platform layer spells it, used to build the expected log lines.
const std::string kShortcut(platform::kStopShortcut);

TEST(BusyTitle, ExactText) {
  EXPECT_EQ(busy_title("Notes"), "velmora is using Notes \u00B7 Ctrl+Alt+Super+. to stop");
}

TEST(StopArming, RegistersThenShowsAndUndoesInReverseOnEveryPath) {
  RecordingServices s;
  {
    // Arming registers the shortcut first and then shows the title. Undoing goes the other way,
    // clearing the title and then unregistering, and the destructor does this when disarm was
    // never called.
    auto armed = StopArming::arm(s, "Notes");
    ASSERT_TRUE(armed.ok());
    EXPECT_EQ(s.log, (std::vector<std::string>{"register " + kShortcut,
                                               "title tray " + busy_title("Notes")}));
    // Dropped without disarm: an abandoned run still cleans up.
  }
  EXPECT_EQ(s.log,
            (std::vector<std::string>{"register " + kShortcut, "title tray " + busy_title("Notes"),
                                      "title tray <none>", "unregister " + kShortcut}));
}

TEST(StopArming, DisarmIsDoneOnce) {
  RecordingServices s;
  // set_tray_title now returns false, yet arming still succeeds.
  s.has_tray = false;  // a missing tray icon changes nothing
  auto armed = StopArming::arm(s, "Notes");
  ASSERT_TRUE(armed.ok());
  armed->disarm();
  armed->disarm();
  // Two lines come from arming and two from the first disarm; the second disarm logs nothing.
  EXPECT_EQ(s.log.size(), 4u);
}

TEST(StopArming, ATakenCombinationShowsNothing) {
  RecordingServices s;
  s.taken = true;
  auto armed = StopArming::arm(s, "Notes");
  EXPECT_FALSE(armed.ok());
  // When registration fails, arm returns an error and no title is ever set, so there is nothing to
  // undo.
  EXPECT_EQ(s.log, std::vector<std::string>{"register " + kShortcut});
}

// ---- the pause ----

struct Pause : ::testing::Test {
  Pause() {
    LocalAppPrefs prefs;
    prefs.enabled = true;
    prefs.apps["org.example.notes"] = Policy::Always;
    prefs.exec_ack_mtime_ms = 1234;
    // The prefs hold fields that pausing must keep: enabled, an Always policy for one app, and an
    // ack time of 1234. The store file sits under a state subdirectory that does not exist yet.
    state = std::make_unique<LocalApp>(dir / "state" / "local-app.json", prefs);
    // Every press from FakeServices goes to on_stop_shortcut with the combination and its press
    // state.
    services.set_shortcut_handler(
        [this](std::string_view s, platform::ShortcutState e) { on_stop_shortcut(*state, s, e); });
  }
  testing::TempDir tmp{"velmora-pause-test"};
  const std::filesystem::path dir = tmp.path();
  std::unique_ptr<LocalApp> state;
  platform::FakeServices services;
};

TEST_F(Pause, SetsStopAndPausedAndSavesEverythingElseUnchanged) {
  auto prefs = pause_app_actions(*state);
  ASSERT_TRUE(prefs.ok()) << prefs.error().message;
  EXPECT_TRUE(prefs->paused);
  EXPECT_TRUE(prefs->enabled);
  EXPECT_EQ(prefs->exec_ack_mtime_ms, 1234u);
  // The stop flag, read with load(), is set as well as paused.
  EXPECT_TRUE(state->stop->load());
  // The directory is created by the first save.
  EXPECT_EQ(load_local_app_prefs(state->store_path), *prefs);
  EXPECT_EQ(snapshot_prefs(*state), *prefs);
}

TEST_F(Pause, AFailedSaveStillPausesInMemoryAndSaysWhy) {
  // The state directory's place is taken by a plain file, so it cannot be created.
  std::ofstream(dir / "state") << "x";
  auto prefs = pause_app_actions(*state);
  ASSERT_FALSE(prefs.ok());
  // The error text carries the operating system's error number in the form "(os error N)".
  EXPECT_NE(prefs.error().message.find("(os error "), std::string::npos) << prefs.error().message;
  EXPECT_TRUE(state->stop->load());
  EXPECT_TRUE(snapshot_prefs(*state).paused);
}

TEST_F(Pause, OnlyAPressOfTheStopShortcutPauses) {
  // A release of the right combination and presses of two other combinations are all ignored.
  // Nothing is stopped, nothing is paused and no file is written.
  services.press(platform::kStopShortcut, platform::ShortcutState::Released);
  services.press("<Control><Alt>period");
  services.press("<Control><Alt><Super>comma");
  EXPECT_FALSE(state->stop->load());
  EXPECT_FALSE(snapshot_prefs(*state).paused);
  EXPECT_FALSE(std::filesystem::exists(state->store_path));

  services.press(platform::kStopShortcut);
  EXPECT_TRUE(state->stop->load());
  EXPECT_TRUE(load_local_app_prefs(state->store_path).paused);
}

TEST_F(Pause, APressWithAnUnwritableFileStillStops) {
  std::ofstream(dir / "state") << "x";
  // For a shortcut press the failed save is not reported, but the stop flag and paused still take
  // effect in memory.
  services.press(platform::kStopShortcut);  // reports nothing
  EXPECT_TRUE(state->stop->load());
  EXPECT_TRUE(snapshot_prefs(*state).paused);
}

}  // namespace
}  // namespace velmora
