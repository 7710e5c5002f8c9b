/*
 * Runs run_act_job end to end against a fake desktop, with a scripted timer that advances the fake
 * clock instead of waiting, so each test can count sleeps and make a change at a chosen sleep
 * (bring another app forward, set the stop flag, disable a button). The RunJob fixture hands the
 * job the fake accessibility layer, the fixture's last read and a shared stop flag, then reads any
 * failure back as its reason text. The sleep counts pin the order of phases: activation polling, a
 * grace period, the action, a settle wait, then a fresh read compared with the last one.
 */
#include "local_app_act/act_run.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/act_desktop.hpp"

namespace velmora {
namespace {

using testing::ActDesktop;

// Moves the fake desktop's clock instead of sleeping, and lets a test act at a given sleep.
class ScriptedTimer final : public JobTimer {
 public:
  explicit ScriptedTimer(fake::FakeAccessibility& ax) : m_ax(ax) {}
  MonotonicClock::time_point now() override { return m_ax.clock().now(); }
  // Each call counts itself, adds to the running total and advances the fake clock by exactly d,
  // so now() sees time pass; the hook then runs with the 1-based count, so a hook testing n == 3
  // fires after the third sleep.
  void sleep(std::chrono::milliseconds d) override {
    ++sleeps;
    slept += d;
    m_ax.clock().advance(d);
    if (on_sleep) on_sleep(sleeps);
  }
  // sleeps counts calls and slept sums their lengths; tests compare both to pin how many steps
  // each phase took.
  int sleeps = 0;
  std::chrono::milliseconds slept{0};
  // Optional; left empty, no scripted event happens.
  std::function<void(int)> on_sleep;

 private:
  fake::FakeAccessibility& m_ax;
};

struct RunJob : ::testing::Test {
  RunJob() : timer(d.ax) {}
  // Each run passes the fixture's last_read and the shared stop flag, so a test can change either
  // before or during the run.
  ActJobResult run(ActRequest r) {
    return run_act_job(d.ax, ActJobInput{std::move(r), d.last_read, stop}, timer);
  }
  // Flattens a result to its reason text, or "ok" when it holds no ActFailure, so both outcomes
  // compare as strings.
  static std::string failure_of(const ActJobResult& r) {
    if (auto* f = std::get_if<ActFailure>(&r)) return act_failure_reason(*f);
    return "ok";
  }
  // Matches only the exact log entry "AXPress " plus the node name; any other action on the same
  // node does not count.
  bool pressed(std::string_view name) const {
    for (const auto& e : d.ax.action_log()) {
      if (e == "AXPress " + std::string(name)) return true;
    }
    return false;
  }
  ActDesktop d;
  ScriptedTimer timer;
  // Shared with the job so a hook can set it mid-run; it starts false, so runs proceed unless a
  // test sets it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RunJob, APressInTheFrontAppWaitsTheGracePeriodActsAndReportsTheChange) {
  // The press writes "sent" into the label, so the read after the action has exactly one changed
  // node to report.
  d.send->on_action = [this](fake::FakeNode&, std::string_view) {
    d.label->set(ax::kValue, std::string("sent"));
    return ax::kAxSuccess;
  };
  auto r = run(d.request("press", "Send"));
  ASSERT_EQ(failure_of(r), "ok");
  EXPECT_TRUE(pressed(d.send->name));
  EXPECT_TRUE(d.ax.activations().empty());  // already in front: no activation asked
  // The wait is the grace period plus the settle time, taken as 56 sleeps; no activation polling
  // is added because the app is already in front.
  EXPECT_EQ(timer.slept, kActGracePeriod + kActSettle);
  EXPECT_EQ(timer.sleeps, 44 + 12);
  auto& success = std::get<ActSuccess>(r);
  EXPECT_EQ(success.bundle_id, "org.example.Notes");
  ASSERT_TRUE(success.tree && success.new_read);
  ASSERT_EQ(success.tree->nodes.size(), 1u);
  EXPECT_EQ(success.tree->nodes[0].value, "sent");
  // total counts every node of the reread window, not only the changed ones.
  EXPECT_EQ(success.tree->total, d.tree.nodes.size());
  EXPECT_EQ(success.new_read->tree_gen, success.tree->tree_gen);
  // A new tree_gen shows the result carries a fresh read, not the fixture's own.
  EXPECT_NE(success.new_read->tree_gen, d.last_read.tree_gen);
  EXPECT_EQ(success.new_read->depth, ActDesktop::kDepth);
  // Every handle opened during the run is released by its end.
  EXPECT_EQ(d.ax.live_handles(), 0);
}

TEST_F(RunJob, AFocusReportsOnlyTheFieldThatGotFocus) {
  auto r = run(d.request("focus", "To"));
  ASSERT_EQ(failure_of(r), "ok");
  auto& success = std::get<ActSuccess>(r);
  // Focus changed the field's focused flag; nothing else.
  ASSERT_TRUE(success.tree);
  ASSERT_EQ(success.tree->nodes.size(), 1u);
  EXPECT_TRUE(success.tree->nodes[0].focused);
}

TEST_F(RunJob, ActivatesAndPollsUntilTheAppIsInFront) {
  // Pid 7 is another app, so the job asks for activation and polls; the hook brings the target
  // forward after the third sleep, adding 3 sleeps before the usual 44 + 12.
  d.ax.set_frontmost_pid(7);
  timer.on_sleep = [this](int n) {
    if (n == 3) d.ax.set_frontmost_pid(testing::kPid);
  };
  auto r = run(d.request("press", "Send"));
  EXPECT_EQ(failure_of(r), "ok");
  EXPECT_EQ(d.ax.activations(), std::vector<std::int64_t>{testing::kPid});
  EXPECT_EQ(timer.sleeps, 3 + 44 + 12);
}

TEST_F(RunJob, AnAppThatNeverComesForwardFailsAfterFortyNineLooks) {
  // With no app in front at all, polling gives up after 49 sleeps without acting.
  d.ax.set_frontmost_pid(std::nullopt);
  auto r = run(d.request("press", "Send"));
  EXPECT_EQ(failure_of(r), "the app is not in front, so nothing was done");
  EXPECT_EQ(timer.sleeps, 49);
  EXPECT_FALSE(pressed(d.send->name));
}

TEST_F(RunJob, TheStopShortcutDuringTheGracePeriodStopsWithinOneStep) {
  // A stop set after the tenth sleep ends the run before an eleventh, and the press never happens.
  timer.on_sleep = [this](int n) {
    if (n == 10) stop->store(true);
  };
  auto r = run(d.request("press", "Send"));
  EXPECT_EQ(failure_of(r), "stopped with the stop shortcut; app actions are paused");
  EXPECT_EQ(std::get<ActFailure>(r).kind, ActFailureKind::Failed);
  EXPECT_EQ(timer.sleeps, 10);
  EXPECT_FALSE(pressed(d.send->name));
}

TEST_F(RunJob, TheStopShortcutDuringActivationStops) {
  // Another app is in front, so the job is still polling when the stop arrives after the second
  // sleep.
  d.ax.set_frontmost_pid(7);
  timer.on_sleep = [this](int n) {
    if (n == 2) stop->store(true);
  };
  EXPECT_EQ(failure_of(run(d.request("press", "Send"))),
            "stopped with the stop shortcut; app actions are paused");
  EXPECT_EQ(timer.sleeps, 2);
}

TEST_F(RunJob, AStopAfterTheLastLookNoLongerStopsTheAction) {
  // The stop is set from inside the action, after the last stop check, so the run still reports
  // success.
  d.send->on_action = [this](fake::FakeNode&, std::string_view) {
    stop->store(true);
    return ax::kAxSuccess;
  };
  EXPECT_EQ(failure_of(run(d.request("press", "Send"))), "ok");
  EXPECT_TRUE(pressed(d.send->name));
}

TEST_F(RunJob, RecentInputRefuses) {
  // Half a second of idle time counts as recent input, so the job refuses without pressing.
  d.ax.set_idle_seconds(0.5);
  EXPECT_EQ(failure_of(run(d.request("press", "Send"))),
            "you were using the mouse or keyboard, so nothing was done; try again when you are "
            "not");
  EXPECT_FALSE(pressed(d.send->name));
}

TEST_F(RunJob, SwitchingAwayDuringTheGracePeriodRefuses) {
  // Another app comes forward after the twentieth sleep, inside the grace period; the check after
  // waiting catches it.
  timer.on_sleep = [this](int n) {
    if (n == 20) d.ax.set_frontmost_pid(7);
  };
  EXPECT_EQ(failure_of(run(d.request("press", "Send"))),
            "the app is no longer in front, so nothing was done");
  EXPECT_FALSE(pressed(d.send->name));
}

TEST_F(RunJob, TheSecondCheckSeesAChangeMadeDuringTheGracePeriod) {
  timer.on_sleep = [this](int n) {
    // The button is disabled mid-wait; the Refused kind, not Failed, shows the element's state is
    // checked again after the grace period.
    if (n == 20) d.send->set(ax::kEnabled, false);
  };
  auto r = run(d.request("press", "Send"));
  EXPECT_EQ(failure_of(r), "that element is disabled");
  EXPECT_EQ(std::get<ActFailure>(r).kind, ActFailureKind::Refused);
}

TEST_F(RunJob, VerbFailuresCarryTheAppsCode) {
  // Each verb's failure message carries the app's error code in parentheses.
  d.send->action_result = ax::kAxCannotComplete;
  EXPECT_EQ(failure_of(run(d.request("press", "Send"))), "the app refused the press (-25204)");
  d.field->settable = {"AXValue"};  // focus cannot be set
  EXPECT_EQ(failure_of(run(d.request("focus", "To"))), "the app would not take focus (-25205)");
  d.field->set_result = ax::kAxFailure;
  EXPECT_EQ(failure_of(run(d.request("set_value", "To", R"(,"text":"hi")"))),
            "the app would not take the text (-25200)");
}

TEST_F(RunJob, SetValueSendsTheTextAsCarried) {
  // The tab inside the text reaches the app unchanged, as the log entry shows.
  ASSERT_EQ(failure_of(run(d.request("set_value", "To", R"(,"text":"line\ttwo")"))), "ok");
  const auto log = d.ax.action_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "set AXValue " + d.field->name + " line\ttwo"),
            log.end());
}

TEST_F(RunJob, MenuChoicesAndTheirFailures) {
  // The menu bar is attached to the app only after the first request, so that request finds none.
  auto bar = fake::make_node("AXMenuBar");
  auto file = bar->add_child("AXMenuBarItem", "File");
  auto save = file->add_child("AXMenuItem", "Save As\u2026");
  save->actions = std::vector<std::string>{"AXPress"};
  auto close = file->add_child("AXMenuItem", "Close");
  close->set(ax::kEnabled, false);
  EXPECT_EQ(failure_of(run(d.menu_request(R"(["File","Save As..."])"))), "the app has no menu bar");
  d.app->elements["AXMenuBar"] = bar;
  // The request spells three dots while the item's title holds one ellipsis character, and they
  // still match.
  EXPECT_EQ(failure_of(run(d.menu_request(R"(["File","Save As..."])"))), "ok");
  EXPECT_TRUE(pressed(save->name));
  EXPECT_EQ(failure_of(run(d.menu_request(R"(["File","Close"])"))), "that menu item is disabled");
  // The message shows the missing title with the ellipsis character and names its 1-based level.
  EXPECT_EQ(failure_of(run(d.menu_request(R"(["File","Export..."])"))),
            "no menu item \"Export\u2026\" at level 2");
  EXPECT_EQ(d.ax.live_handles(), 0);
}

TEST_F(RunJob, AWindowThatClosedAfterTheActionGivesNoTree) {
  d.send->on_action = [this](fake::FakeNode&, std::string_view) {
    // Emptying the app's elements and lists leaves no window for the read after the action; the
    // run still succeeds, with no tree and no new read.
    d.app->elements.clear();
    d.app->lists.clear();
    return ax::kAxSuccess;
  };
  auto r = run(d.request("press", "Send"));
  ASSERT_EQ(failure_of(r), "ok");
  EXPECT_FALSE(std::get<ActSuccess>(r).tree);
  EXPECT_FALSE(std::get<ActSuccess>(r).new_read);
}

}  // namespace
}  // namespace velmora
