// The accessibility backend over a real accessibility bus, against the fixture app (built from
// fixture_app/fixture.json) and two real apps. Runs inside run_e2e.sh.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "desktop_session.hpp"
#include "fixture_suite.hpp"
#include "platform/atspi/atspi_backend.hpp"

namespace velmora::atspi {
namespace {

using json::Value;
using testing::ChildProcess;
using testing::wait_until;
using namespace std::chrono_literals;

void dump(ax::Accessibility& ax, const ax::Element& el, int depth, std::ostream& out) {
  out << std::string(depth * 2, ' ') << text_of(ax, el, ax::kRole).value_or("?");
  if (auto s = text_of(ax, el, ax::kSubrole)) out << "/" << *s;
  if (auto t = text_of(ax, el, ax::kTitle)) out << " title=" << json::quoted(*t);
  if (auto v = text_of(ax, el, ax::kValue)) out << " value=" << json::quoted(*v);
  out << " enabled=" << flag_of(ax, el, ax::kEnabled).value_or(false)
      << " focused=" << flag_of(ax, el, ax::kFocused).value_or(false);
  if (auto names = ax.copy_action_names(el)) {
    std::vector<Value> items;
    for (const auto& name : *names) items.push_back(Value::string(name));
    out << " actions=" << json::to_compact(Value::array(std::move(items)));
  }
  out << "\n";
  for (const auto& child : children_of(ax, el)) dump(ax, child, depth + 1, out);
}

// Compares an element with a hand-written expectation: keys that are present are checked
// ("subrole": null means "no subrole"); "children" lists every child in order; "childCount"
// checks only how many there are.
void expect_matches(ax::Accessibility& ax, const ax::Element& el, const Value& want,
                    const std::string& where) {
  ASSERT_TRUE(el) << where;
  const Value* role = want.find("role");
  ASSERT_TRUE(role && role->is_string()) << where << ": the expectation names no role";
  EXPECT_EQ(text_of(ax, el, ax::kRole).value_or(""), role->text()) << where;
  for (const char* key : {"subrole", "title", "value"}) {
    const Value* expected = want.find(key);
    if (!expected) continue;
    const std::string attribute = key == std::string("subrole") ? "AXSubrole"
                                  : key == std::string("title") ? "AXTitle"
                                                                : "AXValue";
    auto got = text_of(ax, el, attribute);
    if (expected->is_null()) {
      EXPECT_FALSE(got.has_value()) << where << " " << key << " = " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), expected->text()) << where << " " << key;
    }
  }
  if (const Value* enabled = want.find("enabled")) {
    EXPECT_EQ(flag_of(ax, el, ax::kEnabled), enabled->as_bool()) << where;
  }
  if (const Value* focused = want.find("focused")) {
    EXPECT_EQ(flag_of(ax, el, ax::kFocused), focused->as_bool()) << where;
  }
  if (const Value* actions = want.find("actions")) {
    std::vector<std::string> names;
    for (const Value& name : actions->items()) names.push_back(name.text());
    EXPECT_EQ(ax.copy_action_names(el).value_or(std::vector<std::string>{"(failed)"}), names)
        << where;
  }
  auto children = children_of(ax, el);
  if (const Value* count = want.find("childCount")) {
    EXPECT_EQ(children.size(), count->as_u64().value_or(0)) << where;
  }
  if (const Value* kids = want.find("children")) {
    ASSERT_EQ(children.size(), kids->items().size()) << where;
    for (std::size_t i = 0; i < children.size(); ++i) {
      expect_matches(ax, children[i], kids->items()[i], where + "." + std::to_string(i));
    }
  }
}

// Accessibility starts off in a fresh session; the prompt switches it on, and its answer is the
// state after the switch (so the settings page shows it without asking again).
TEST(AtspiTrust, PromptSwitchesAccessibilityOn) {
  auto ax = make_backend();
  ASSERT_TRUE(ax);
  EXPECT_TRUE(ax->is_process_trusted_with_prompt());
  EXPECT_TRUE(ax->is_process_trusted());
}

TEST_F(FixtureApp, FindsTheAppByItsApplicationId) {
  auto apps = s_ax->running_applications(kFixtureId);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, s_app->pid());
  // Reported lower-cased, whatever case the app's GTK application id uses.
  EXPECT_EQ(apps[0].bundle_id, "org.velmora.axfixture");
  EXPECT_EQ(apps[0].localized_name, "velmora_ax_fixture");
  // Its WM_CLASS names are further ids it answers to.
  EXPECT_NE(std::find(apps[0].other_ids.begin(), apps[0].other_ids.end(), "velmora_ax_fixture"),
            apps[0].other_ids.end());
  EXPECT_FALSE(apps[0].terminated);

  // Ids compare without ASCII case, and the app is reported under one id.
  auto upper = s_ax->running_applications("ORG.VELMORA.AXFIXTURE");
  ASSERT_EQ(upper.size(), 1u);
  EXPECT_EQ(upper[0].bundle_id, "org.velmora.axfixture");
  // Only the id finds the app, not the other ids it answers to.
  EXPECT_TRUE(s_ax->running_applications("velmora_ax_fixture").empty());

  EXPECT_TRUE(s_ax->running_applications("org.velmora.NotRunning").empty());
  EXPECT_TRUE(s_ax->running_applications("").empty());
}

TEST_F(FixtureApp, ApplicationElementOnlyForARunningPid) {
  auto el = app();
  ASSERT_TRUE(el);
  EXPECT_EQ(text_of(*s_ax, el, ax::kRole), "AXApplication");
  EXPECT_EQ(s_ax->create_application(0x7ffffff0), nullptr);
  EXPECT_EQ(s_ax->create_application(-1), nullptr);
}

TEST_F(FixtureApp, WindowMatchesTheExpectationFile) {
  std::ifstream in(VELMORA_AX_EXPECTED);
  std::ostringstream text;
  text << in.rdbuf();
  const Result<Value> parsed = json::parse(text.str());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const Value& want = parsed.value();
  auto win = window();
  ASSERT_TRUE(win);
  std::ostringstream tree;
  dump(*s_ax, win, 0, tree);
  SCOPED_TRACE("the tree as read:\n" + tree.str());
  expect_matches(*s_ax, win, want, "window");
  // The focused, main and first window are the same one here.
  auto main = element_of(*s_ax, app(), ax::kMainWindow);
  auto windows = s_ax->copy_attribute_value(app(), ax::kWindows);
  ASSERT_TRUE(main);
  EXPECT_EQ(text_of(*s_ax, main, ax::kTitle), "Velmora AX Fixture");
  ASSERT_TRUE(std::holds_alternative<std::vector<ax::Element>>(windows));
  EXPECT_EQ(std::get<std::vector<ax::Element>>(windows).size(), 1u);
}

TEST_F(FixtureApp, GeometryIsInScreenCoordinates) {
  auto win = window();
  auto position = s_ax->copy_attribute_value(win, ax::kPosition);
  auto size = s_ax->copy_attribute_value(win, ax::kSize);
  ASSERT_TRUE(std::holds_alternative<ax::Point>(position));
  ASSERT_TRUE(std::holds_alternative<ax::Size>(size));
  EXPECT_GT(std::get<ax::Size>(size).width, 100);
  EXPECT_GT(std::get<ax::Size>(size).height, 100);
  auto button = find(*s_ax, win, "AXButton", "Press Me");
  auto inner = s_ax->copy_attribute_value(button, ax::kPosition);
  ASSERT_TRUE(std::holds_alternative<ax::Point>(inner));
  EXPECT_GE(std::get<ax::Point>(inner).y, std::get<ax::Point>(position).y);
}

TEST_F(FixtureApp, MenuBarHasTheShapeTheMenuWalkExpects) {
  auto bar = element_of(*s_ax, app(), ax::kMenuBar);
  ASSERT_TRUE(bar);
  EXPECT_EQ(text_of(*s_ax, bar, ax::kRole), "AXMenuBar");
  auto menus = children_of(*s_ax, bar);
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(text_of(*s_ax, menus[0], ax::kRole), "AXMenuBarItem");
  EXPECT_EQ(text_of(*s_ax, menus[0], ax::kTitle), "File");
  EXPECT_EQ(text_of(*s_ax, menus[1], ax::kTitle), "Edit");
  auto items = children_of(*s_ax, menus[0]);
  ASSERT_EQ(items.size(), 4u);
  const char* titles[] = {"Open", "Save As...", "Locked", "Export"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(text_of(*s_ax, items[i], ax::kRole), "AXMenuItem") << i;
    EXPECT_EQ(text_of(*s_ax, items[i], ax::kTitle), titles[i]) << i;
    EXPECT_EQ(flag_of(*s_ax, items[i], ax::kEnabled), i != 2) << i;
  }
  auto nested = children_of(*s_ax, items[3]);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(text_of(*s_ax, nested[0], ax::kRole), "AXMenuItem");
  EXPECT_EQ(text_of(*s_ax, nested[0], ax::kTitle), "As Text");
}

TEST_F(FixtureApp, PressFocusAndSetValueActOnTheApp) {
  auto win = window();
  auto status = find(*s_ax, win, "AXStaticText", "Status: idle");
  ASSERT_TRUE(status);
  auto button = find(*s_ax, win, "AXButton", "Press Me");
  ASSERT_TRUE(button);
  EXPECT_EQ(s_ax->perform_action(button, "AXPress"), ax::kAxSuccess);
  EXPECT_TRUE(wait_until(
      [&] { return text_of(*s_ax, status, ax::kValue) == "Status: pressed Press Me"; }, 30s));
  EXPECT_EQ(s_ax->perform_action(button, "AXShowMenu"), ax::kAxActionUnsupported);

  auto entry = find(*s_ax, win, "AXTextField", "Name");
  ASSERT_TRUE(entry);
  // The entry's "activate" is Enter in the field: it is no press, and a press does not reach it.
  auto entry_actions = s_ax->copy_action_names(entry);
  ASSERT_TRUE(entry_actions);
  EXPECT_EQ(std::find(entry_actions->begin(), entry_actions->end(), "AXPress"),
            entry_actions->end());
  EXPECT_NE(std::find(entry_actions->begin(), entry_actions->end(), "activate"),
            entry_actions->end());
  EXPECT_EQ(s_ax->perform_action(entry, "AXPress"), ax::kAxActionUnsupported);
  EXPECT_TRUE(s_ax->is_attribute_settable(entry, ax::kValue));
  EXPECT_FALSE(s_ax->is_attribute_settable(status, ax::kValue));
  EXPECT_FALSE(s_ax->is_attribute_settable(entry, ax::kTitle));
  EXPECT_EQ(s_ax->set_attribute_string(entry, ax::kValue, "typed by a bot"), ax::kAxSuccess);
  EXPECT_TRUE(
      wait_until([&] { return text_of(*s_ax, entry, ax::kValue) == "typed by a bot"; }, 30s));
  EXPECT_EQ(s_ax->set_attribute_string(status, ax::kValue, "x"), ax::kAxAttributeUnsupported);
  EXPECT_EQ(s_ax->set_attribute_string(entry, ax::kTitle, "x"), ax::kAxAttributeUnsupported);

  EXPECT_EQ(s_ax->set_attribute_bool(entry, ax::kFocused, true), ax::kAxSuccess);
  EXPECT_TRUE(wait_until([&] { return flag_of(*s_ax, entry, ax::kFocused) == true; }, 30s));
  EXPECT_EQ(s_ax->set_attribute_bool(entry, ax::kFocused, false), ax::kAxIllegalArgument);

  // The password field takes text too, and its text still never comes back.
  auto secret = find(*s_ax, win, "AXTextField", "Secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(s_ax->set_attribute_string(secret, ax::kValue, "new secret"), ax::kAxSuccess);
  EXPECT_FALSE(text_of(*s_ax, secret, ax::kValue).has_value());
}

TEST_F(FixtureApp, ChoosingAMenuItemActsOnTheApp) {
  auto bar = element_of(*s_ax, app(), ax::kMenuBar);
  ASSERT_TRUE(bar);
  auto file = children_of(*s_ax, bar).at(0);
  auto open = children_of(*s_ax, file).at(0);
  ASSERT_EQ(text_of(*s_ax, open, ax::kTitle), "Open");
  EXPECT_EQ(s_ax->perform_action(open, "AXPress"), ax::kAxSuccess);
  EXPECT_TRUE(wait_until(
      [&] {
        auto label = find(*s_ax, window(), "AXStaticText", "Status: menu Open");
        return label != nullptr;
      },
      30s));
}

TEST_F(FixtureApp, FrontmostAndActivation) {
  EXPECT_TRUE(wait_until([&] { return s_ax->frontmost_pid() == s_app->pid(); }, 30s));
  // A second app takes the front; activation brings the fixture back.
  ChildProcess other(
      {VELMORA_AX_FIXTURE, VELMORA_AX_FIXTURE_DATA, "--app-id", "org.velmora.AxFixtureOther"});
  ASSERT_TRUE(wait_until([&] { return s_ax->frontmost_pid() == other.pid(); }, 120s));
  s_ax->activate(s_app->pid());
  EXPECT_TRUE(wait_until([&] { return s_ax->frontmost_pid() == s_app->pid(); }, 30s));
  // Elements of an app that has quit answer "not available".
  auto other_app = s_ax->create_application(other.pid());
  ASSERT_TRUE(other_app);
  auto windows = s_ax->copy_attribute_value(other_app, ax::kWindows);
  ASSERT_TRUE(std::holds_alternative<std::vector<ax::Element>>(windows));
  auto gone = std::get<std::vector<ax::Element>>(windows).at(0);
  other.stop();
  s_ax->create_application(s_app->pid());
  EXPECT_TRUE(wait_until(
      [&] {
        return std::holds_alternative<ax::NotAvailable>(
            s_ax->copy_attribute_value(gone, ax::kRole));
      },
      30s));
  EXPECT_NE(s_ax->perform_action(gone, "AXPress"), ax::kAxSuccess);
}

TEST_F(FixtureApp, IdleTimeGrowsWithoutInput) {
  const double first = s_ax->seconds_since_last_input();
  EXPECT_GE(first, 0.0);
  EXPECT_TRUE(wait_until([&] { return s_ax->seconds_since_last_input() > first; }, 30s));
}

// A stopped app costs one messaging time-out, not one per attribute nor one per read: after the
// first call that times out, the backend asks it nothing more for a while (an ask makes several
// reads of the app), then asks it again.
TEST_F(FixtureApp, AStoppedAppAnswersNotAvailableWithoutWaitingEachTime) {
  ChildProcess frozen(
      {VELMORA_AX_FIXTURE, VELMORA_AX_FIXTURE_DATA, "--app-id", "org.velmora.AxFixtureFrozen"});
  ASSERT_TRUE(wait_until(
      [&] { return !s_ax->running_applications("org.velmora.AxFixtureFrozen").empty(); }, 120s));
  ax::Element window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = element_of(*s_ax, s_ax->create_application(frozen.pid()), ax::kFocusedWindow);
        return window != nullptr;
      },
      120s));
  s_ax->set_messaging_timeout(window, 0.3f);
  kill(frozen.pid(), SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  // A new read begins: the app is asked afresh, and does not answer.
  auto app = s_ax->create_application(frozen.pid());
  ASSERT_TRUE(app);
  s_ax->set_messaging_timeout(app, 0.3f);
  EXPECT_EQ(element_of(*s_ax, app, ax::kFocusedWindow), nullptr);
  EXPECT_TRUE(children_of(*s_ax, app).empty());
  for (auto name : {ax::kRole, ax::kTitle, ax::kValue, ax::kPosition, ax::kSize, ax::kChildren,
                    ax::kEnabled, ax::kFocused}) {
    EXPECT_TRUE(std::holds_alternative<ax::NotAvailable>(s_ax->copy_attribute_value(window, name)))
        << name;
  }
  EXPECT_FALSE(s_ax->copy_action_names(window).has_value());
  EXPECT_NE(s_ax->perform_action(window, ax::kPressAction), ax::kAxSuccess);
  const auto waited = std::chrono::steady_clock::now() - start;
  // A second read of the same ask: no time-out again, the app is known not to answer. (Its
  // element has the default time-out of six seconds: one wait would show.)
  const auto second = std::chrono::steady_clock::now();
  auto again = s_ax->create_application(frozen.pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(element_of(*s_ax, again, ax::kFocusedWindow), nullptr);
  EXPECT_TRUE(
      std::holds_alternative<ax::NotAvailable>(s_ax->copy_attribute_value(again, ax::kTitle)));
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1000ms);
  kill(frozen.pid(), SIGCONT);
  // Twelve calls at 0.3 s each would take 3.6 s.
  EXPECT_LT(waited, 2500ms);
  // Once it answers again, a later read sees it.
  EXPECT_TRUE(wait_until(
      [&] {
        auto later = s_ax->create_application(frozen.pid());
        return element_of(*s_ax, later, ax::kFocusedWindow) != nullptr;
      },
      60s));
}

}  // namespace
}  // namespace velmora::atspi
