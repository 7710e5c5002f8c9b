#include "local_app/stop_shortcut.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

// Records every call in order; registration can be scripted to fail (a combination taken).
class RecordingServices final : public platform::Services {
 public:
  platform::DialogChoice show_message_dialog(const platform::MessageDialog&) override {
    return platform::DialogChoice::Closed;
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
  Result<void> unregister_shortcut(std::string_view s) override {
    log.push_back("unregister " + std::string(s));
    return Error{"ignored"};
  }
  void set_shortcut_handler(platform::ShortcutHandler) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }

  std::vector<std::string> log;
  bool taken = false;
  bool has_tray = true;
};

const std::string kShortcut(platform::kStopShortcut);

TEST(BusyTitle, ExactText) {
  EXPECT_EQ(busy_title("Notes"), "velmora is using Notes \u00B7 \u2303\u2325\u2318. to stop");
}

TEST(StopArming, RegistersThenShowsAndUndoesInReverseOnEveryPath) {
  RecordingServices s;
  {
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
  s.has_tray = false;  // a missing tray icon changes nothing
  auto armed = StopArming::arm(s, "Notes");
  ASSERT_TRUE(armed.ok());
  armed->disarm();
  armed->disarm();
  EXPECT_EQ(s.log.size(), 4u);
}

TEST(StopArming, ATakenCombinationShowsNothing) {
  RecordingServices s;
  s.taken = true;
  auto armed = StopArming::arm(s, "Notes");
  EXPECT_FALSE(armed.ok());
  EXPECT_EQ(s.log, std::vector<std::string>{"register " + kShortcut});
}

}  // namespace
}  // namespace velmora
