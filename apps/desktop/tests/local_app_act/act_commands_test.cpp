// The two action commands end to end on a real async runtime: scripted dialogs and shortcut
// events from the fake shell services, the fake desktop of support/act_desktop.hpp, and real time
// for the grace period and the settle pause (so a full run takes about 1.4 s).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "local_app/read_commands.hpp"
#include "local_app/stop_shortcut.hpp"
#include "local_app_act/act_confirm.hpp"
#include "local_app_act/act_run.hpp"
#include "local_exec/device.hpp"
#include "platform/fake/fake_services.hpp"
#include "support/act_desktop.hpp"
#include "support/command_harness.hpp"

namespace velmora {
namespace {

using testing::ActDesktop;
using testing::parse_json;
using testing::StateOptions;
using Command = std::function<asio::awaitable<Result<std::string>>(AppContext&, json::Value)>;

const std::string kStop(platform::kStopShortcut);
constexpr std::string_view kStopped = "stopped with the stop shortcut; app actions are paused";

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  if (!found) return "<absent>";
  if (found->is_null()) return "<null>";
  auto s = json::read_string(*found);
  return s.ok() ? *s : "<not a string>";
}

// The desktop comes first: the harness is made on it.
struct WithActDesktop {
  ActDesktop d;
};

struct ActCommands : ::testing::Test, WithActDesktop, testing::CommandHarness {
  static StateOptions options(ActDesktop& d) {
    LocalAppPrefs prefs;
    prefs.enabled = true;
    return {prefs, std::nullopt, &d.ax};
  }

  ActCommands() : CommandHarness(options(d)) {
    // As setup installs it.
    services.set_shortcut_handler(
        [app = local_app.get()](std::string_view s, platform::ShortcutState e) {
          on_stop_shortcut(*app, s, e);
        });
    remember_read(*local_app, testing::kApp, d.last_read);
  }

  static json::Value finish(std::future<Result<std::string>>& future) { return answer_of(future); }
  json::Value run(Command command, std::string_view args) { return answer(command, args); }

  // The request of ActDesktop::request as the command argument text.
  static std::string request_json(const ActDesktop& d, std::string_view verb,
                                  std::string_view title, std::string extra = {}) {
    return d.request_text(verb, title, {}, {}, extra.empty() ? "99999999999999" : extra);
  }

  static std::string ask_args(const std::string& request) {
    return R"({"request":)" + request + "}";
  }
  static std::string run_args(const std::string& request, const std::string& grant) {
    return R"({"request":)" + request + R"(,"grant":)" + json::quoted(grant) + "}";
  }

  // Asks with "Do it once" and answers the grant.
  std::string allowed_grant(const std::string& request) {
    services.push_answer(platform::DialogChoice::Ok);
    json::Value answer = run(&local_app_act_ask, ask_args(request));
    EXPECT_EQ(text_of(answer, "outcome"), "ok");
    return text_of(answer, "grant");
  }

  bool pressed(const std::shared_ptr<fake::FakeNode>& node) const {
    for (const auto& e : d.ax.action_log()) {
      if (e == "AXPress " + node->name) return true;
    }
    return false;
  }
};

TEST_F(ActCommands, AskThenRunPressesTheButtonAndAnswersWhatChanged) {
  d.send->on_action = [this](fake::FakeNode&, std::string_view) {
    d.label->set(ax::kValue, std::string("sent"));
    return ax::kAxSuccess;
  };
  // A press from before a resume: this run clears it before its job starts.
  local_app->stop->store(true);
  const std::string request = request_json(d, "press", "Send");
  const std::string grant = allowed_grant(request);
  EXPECT_EQ(grant.size(), 32u);

  const auto dialogs = services.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Let Scout use Notes?");
  EXPECT_EQ(dialogs[0].body,
            "Scout wants to click 'Send'\n\nin Notes on this computer. "
            "Ctrl+Alt+Super+. stops it.\n\nThis may send, delete, pay, share or "
            "submit something, and may not be undoable.\n\nThis came up after the Bot read a web "
            "page, a message or a file. Make sure you asked for it.");
  EXPECT_EQ(dialogs[0].ok_label, "Do it once");
  EXPECT_EQ(dialogs[0].deny_label, "Deny");
  EXPECT_TRUE(services.shortcut_log().empty());  // asking arms nothing

  json::Value answer = run(&local_app_act_run, run_args(request, grant));
  EXPECT_EQ(text_of(answer, "requestId"), "apr_1");
  EXPECT_EQ(text_of(answer, "outcome"), "ok");
  EXPECT_EQ(text_of(answer, "reason"), "<absent>");
  EXPECT_EQ(text_of(answer, "policy"), "ask");
  EXPECT_EQ(text_of(answer, "bundleId"), "org.example.Notes");
  EXPECT_TRUE(pressed(d.send));
  const json::Value* tree = answer.find("tree");
  ASSERT_TRUE(tree);
  const json::Value* nodes = tree->find("nodes");
  ASSERT_TRUE(nodes && nodes->is_array());
  ASSERT_EQ(nodes->items().size(), 1u);
  EXPECT_EQ(text_of(nodes->items()[0], "value"), "sent");
  ASSERT_TRUE(tree->find("total"));
  EXPECT_EQ(tree->find("total")->as_u64(), d.tree.nodes.size());

  // The shortcut and the busy title lived exactly as long as the run.
  EXPECT_EQ(services.shortcut_log(),
            (std::vector<std::string>{"register " + kStop, "unregister " + kStop}));
  EXPECT_EQ(services.tray_titles(),
            (std::vector<std::optional<std::string>>{busy_title("Notes"), std::nullopt}));
  // The read after the action is the app's last read now.
  const auto last = last_read_of(*local_app, testing::kApp);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tree_gen, text_of(*tree, "treeGen"));
  EXPECT_NE(last->tree_gen, d.tree.tree_gen);

  // The grant was used up.
  json::Value again = run(&local_app_act_run, run_args(request, grant));
  EXPECT_EQ(text_of(again, "outcome"), "blocked");
  EXPECT_EQ(text_of(again, "reason"), "no matching approval on this computer");
  EXPECT_EQ(text_of(again, "policy"), "<absent>");
}

TEST_F(ActCommands, TheStopShortcutDuringTheGracePeriodStopsTheRunAndPausesActions) {
  const std::string request = request_json(d, "press", "Send");
  const std::string grant = allowed_grant(request);
  auto future = start(&local_app_act_run, run_args(request, grant));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!services.shortcut_registered(platform::kStopShortcut) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(services.shortcut_registered(platform::kStopShortcut));
  services.press(platform::kStopShortcut, platform::ShortcutState::Released);  // ignored
  services.press(platform::kStopShortcut);

  json::Value answer = finish(future);
  EXPECT_EQ(text_of(answer, "outcome"), "failed");
  EXPECT_EQ(text_of(answer, "reason"), kStopped);
  EXPECT_EQ(text_of(answer, "policy"), "ask");
  EXPECT_FALSE(pressed(d.send));
  EXPECT_FALSE(services.shortcut_registered(platform::kStopShortcut));
  EXPECT_EQ(services.tray_titles().back(), std::nullopt);
  EXPECT_TRUE(load_local_app_prefs(dir / "local-app.json").paused);
  EXPECT_EQ(last_read_of(*local_app, testing::kApp), d.last_read);

  // The next action is refused before any dialog; reading still works.
  services.push_answer(platform::DialogChoice::Ok);
  json::Value next = run(&local_app_act_ask, ask_args(request));
  EXPECT_EQ(text_of(next, "outcome"), "paused");
  EXPECT_EQ(text_of(next, "grant"), "<null>");
  EXPECT_EQ(text_of(next, "reason"), "app actions are paused; resume them in velmora Settings");
  EXPECT_EQ(services.dialogs().size(), 1u);
  json::Value read =
      run(&local_app_ask, R"({"request":{"requestId":"r","botName":"Scout","app":")" +
                              std::string(testing::kApp) +
                              R"(","depth":4,"maxNodes":100,)"
                              R"("expiresAtMs":99999999999999}})");
  EXPECT_EQ(text_of(read, "outcome"), "read");
}

TEST_F(ActCommands, AReadGrantDoesNotAllowAnAction) {
  services.push_answer(platform::DialogChoice::Ok);
  json::Value read = run(&local_app_ask, R"({"request":{"requestId":"apr_1","botName":"Scout",)"
                                         R"("app":")" +
                                             std::string(testing::kApp) +
                                             R"(","depth":4,"maxNodes":100,)"
                                             R"("expiresAtMs":99999999999999}})");
  ASSERT_EQ(text_of(read, "outcome"), "read");
  json::Value answer =
      run(&local_app_act_run, run_args(request_json(d, "press", "Send"), text_of(read, "grant")));
  EXPECT_EQ(text_of(answer, "outcome"), "blocked");
  EXPECT_EQ(text_of(answer, "reason"), "no matching approval on this computer");
  EXPECT_TRUE(services.shortcut_log().empty());
  EXPECT_FALSE(pressed(d.send));
}

TEST_F(ActCommands, AGrantForAnotherRequestIsBlockedAndUsedUp) {
  const std::string request = request_json(d, "press", "Send");
  const std::string grant = allowed_grant(request);
  json::Value other = run(&local_app_act_run, run_args(request_json(d, "focus", "Send"), grant));
  EXPECT_EQ(text_of(other, "outcome"), "blocked");
  json::Value answer = run(&local_app_act_run, run_args(request, grant));
  EXPECT_EQ(text_of(answer, "outcome"), "blocked");
  EXPECT_FALSE(pressed(d.send));
}

TEST_F(ActCommands, ATakenShortcutFailsWithoutABusyTitleAndKeepsAnEarlierStop) {
  const std::string request = request_json(d, "press", "Send");
  const std::string grant = allowed_grant(request);
  services.shortcut_taken = true;
  local_app->stop->store(true);
  json::Value answer = run(&local_app_act_run, run_args(request, grant));
  EXPECT_EQ(text_of(answer, "outcome"), "failed");
  EXPECT_EQ(text_of(answer, "reason"),
            "the stop shortcut (Ctrl+Alt+Super+.) is taken by another app, so "
            "nothing was done");
  EXPECT_EQ(text_of(answer, "policy"), "<absent>");
  EXPECT_TRUE(services.tray_titles().empty());
  EXPECT_TRUE(local_app->stop->load());
  EXPECT_FALSE(pressed(d.send));
}

TEST_F(ActCommands, AnAppThatQuitIsNamedByItsIdInTheBusyTitle) {
  const std::string request = request_json(d, "press", "Send");
  const std::string grant = allowed_grant(request);
  d.ax.remove_apps(testing::kApp);
  json::Value answer = run(&local_app_act_run, run_args(request, grant));
  EXPECT_EQ(text_of(answer, "outcome"), "not_running");
  EXPECT_EQ(text_of(answer, "reason"), "the app is not running");
  EXPECT_EQ(text_of(answer, "policy"), "ask");
  EXPECT_EQ(services.tray_titles(),
            (std::vector<std::optional<std::string>>{busy_title(testing::kApp), std::nullopt}));
  EXPECT_EQ(last_read_of(*local_app, testing::kApp), d.last_read);
}

TEST_F(ActCommands, ARequestThatExpiredAfterTheAskIsExpiredAndItsGrantGone) {
  const std::uint64_t expires = now_ms() + 300;
  const std::string request = request_json(d, "press", "Send", std::to_string(expires));
  const std::string grant = allowed_grant(request);
  ASSERT_EQ(local_app->grants.size(), 1u);
  while (now_ms() < expires) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json::Value answer = run(&local_app_act_run, run_args(request, grant));
  EXPECT_EQ(text_of(answer, "outcome"), "expired");
  EXPECT_EQ(text_of(answer, "reason"), "the request expired before it could run");
  EXPECT_EQ(local_app->grants.size(), 0u);
  EXPECT_TRUE(services.shortcut_log().empty());
}

TEST_F(ActCommands, AskRefusalsShowNoDialogOrNoGrant) {
  const std::string request = request_json(d, "press", "Send");
  services.push_answer(platform::DialogChoice::Deny);
  json::Value denied = run(&local_app_act_ask, ask_args(request));
  EXPECT_EQ(text_of(denied, "outcome"), "denied");
  EXPECT_EQ(text_of(denied, "grant"), "<null>");
  EXPECT_EQ(text_of(denied, "reason"), "the user denied it");

  json::Value closed = run(&local_app_act_ask, ask_args(request));  // no answer: closed
  EXPECT_EQ(text_of(closed, "outcome"), "denied");
  EXPECT_EQ(services.dialogs().size(), 2u);

  // A window read again since, a disabled target, an app that quit: no dialog.
  std::string other_read = request;
  other_read.replace(other_read.find(d.tree.tree_gen), d.tree.tree_gen.size(), "0000000000000000");
  json::Value stale = run(&local_app_act_ask, ask_args(other_read));
  EXPECT_EQ(text_of(stale, "outcome"), "stale");
  EXPECT_EQ(text_of(stale, "reason"), "the window was read again since; read it once more");
  json::Value disabled = run(&local_app_act_ask, ask_args(request_json(d, "press", "Delete")));
  EXPECT_EQ(text_of(disabled, "outcome"), "refused");
  EXPECT_EQ(text_of(disabled, "reason"), "that element is disabled");
  d.ax.remove_apps(testing::kApp);
  json::Value gone = run(&local_app_act_ask, ask_args(request));
  EXPECT_EQ(text_of(gone, "outcome"), "not_running");
  EXPECT_EQ(text_of(gone, "reason"), "the app is not running");
  EXPECT_EQ(services.dialogs().size(), 2u);
  EXPECT_EQ(local_app->grants.size(), 0u);
}

TEST_F(ActCommands, ASecondAskWaitsForTheFirstDialog) {
  const std::string request = request_json(d, "press", "Send");
  services.hold_dialogs();
  auto first = start(&local_app_act_ask, ask_args(request));
  ASSERT_TRUE(services.wait_for_dialogs(1, std::chrono::seconds(5)));
  auto second = start(&local_app_act_ask, ask_args(request));
  EXPECT_FALSE(services.wait_for_dialogs(2, std::chrono::milliseconds(200)));
  services.push_answer(platform::DialogChoice::Deny);
  services.push_answer(platform::DialogChoice::Ok);
  services.release_dialogs();
  EXPECT_EQ(text_of(finish(first), "outcome"), "denied");
  EXPECT_EQ(text_of(finish(second), "outcome"), "ok");
}

TEST_F(ActCommands, ArgumentsThatCannotBeReadAreErrors) {
  struct Case {
    Command command;
    std::string args;
    std::string error;
  } cases[] = {
      {&local_app_act_ask, "{}",
       "invalid args `request` for command `local_app_act_ask`: missing required key request"},
      {&local_app_act_run, ask_args(request_json(d, "press", "Send")),
       "invalid args `grant` for command `local_app_act_run`: missing required key grant"},
      {&local_app_act_run, R"({"grant":"x"})",
       "invalid args `request` for command `local_app_act_run`: missing required key request"},
  };
  for (auto& c : cases) {
    auto future = start(c.command, c.args);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = future.get();
    ASSERT_FALSE(answer.ok()) << c.args;
    EXPECT_EQ(answer.error().message, c.error);
  }
  EXPECT_FALSE(local_app->op_lock.is_locked());
}

}  // namespace
}  // namespace velmora
