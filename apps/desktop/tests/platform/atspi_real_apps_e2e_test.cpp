// The accessibility backend against real apps from the distribution: gtk3-widget-factory (a
// GtkApplication with an application id) and zenity (no GTK id: reached by its WM_CLASS).
// Runs inside run_e2e.sh.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fixture_suite.hpp"

namespace velmora::atspi {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::wait_until;

// Role counts over the first `limit` elements, depth first, 60 children each (as a read goes).
void count_roles(ax::Accessibility& ax, const ax::Element& el, std::map<std::string, int>& roles,
                 int& budget, int depth = 0) {
  // The budget is decremented before it is tested, so each call costs one unit: with 400 the walk
  // counts at most 400 elements, and a call made after the budget runs out still takes it one
  // lower. Branches deeper than 30 levels are cut off.
  if (budget-- <= 0 || depth > 30) return;
  // An element whose role text is absent is counted under the empty string, so a test can require
  // that key to stay at zero.
  ++roles[text_of(ax, el, ax::kRole).value_or("")];
  auto kids = children_of(ax, el);
  // Only the first 60 children of each element are descended into. Later siblings and everything
  // under them are never counted.
  for (std::size_t i = 0; i < kids.size() && i < 60; ++i)
    count_roles(ax, kids[i], roles, budget, depth + 1);
}

// Joins the counts as "role=n " pairs in the map's sorted key order, so a failing test's trace
// lists every role that was seen.
std::string describe(const std::map<std::string, int>& roles) {
  std::ostringstream out;
  for (const auto& [role, n] : roles) out << role << "=" << n << " ";
  return out.str();
}

// One backend and one openbox window manager are shared by every test in the suite, while each
// test starts and owns its own app process.
class RealApps : public ::testing::Test {
 protected:
  // The steps run in a fixed order. The backend is created, trust is requested with a prompt, the
  // suite waits up to 60 s for the session to report trust, and only then is a window manager
  // started.
  static void SetUpTestSuite() {
    s_ax = make_backend();
    ASSERT_TRUE(s_ax);
    // The prompting call's result is ignored: the wait below alone decides whether the suite goes
    // on.
    s_ax->is_process_trusted_with_prompt();
    ASSERT_TRUE(wait_until([] { return s_ax->is_process_trusted(); }, 60s))
        << "accessibility was not on for the session after 60 s";
    s_wm = std::make_unique<ChildProcess>();
    ASSERT_TRUE(testing::start_window_manager(*s_wm, {"openbox", "--sm-disable"}, 90s))
        << "no display taking clients with openbox running on it after 90 s";
  }
  static void TearDownTestSuite() {
    // Teardown runs in the reverse order of setup, with the window manager dropped before the
    // backend.
    s_wm.reset();
    s_ax.reset();
  }

  // The app's focused window once the app has joined the bus with one.
  ax::Element wait_for_window(pid_t pid) {
    // Polls for up to 120 s, building a fresh application handle for the pid on each try, since an
    // app that has not yet joined the bus gives none. It returns null if no focused window
    // appeared in time, and every caller asserts on that.
    ax::Element window;
    wait_until(
        [&] {
          auto app = s_ax->create_application(pid);
          window = app ? element_of(*s_ax, app, ax::kFocusedWindow) : nullptr;
          return window != nullptr;
        },
        120s);
    return window;
  }

  static inline std::unique_ptr<AtspiAccessibility> s_ax;
  static inline std::unique_ptr<ChildProcess> s_wm;
};

TEST_F(RealApps, WidgetFactoryIsFoundByItsIdAndRead) {
  ChildProcess factory({"gtk3-widget-factory"});
  ax::Element window = wait_for_window(factory.pid());
  ASSERT_TRUE(window);
  // The id is asked for in mixed case, yet the returned bundle_id is lower-cased, so the lookup
  // does not depend on ASCII case.
  auto apps = s_ax->running_applications("org.gtk.WidgetFactory");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, factory.pid());
  EXPECT_EQ(apps[0].bundle_id, "org.gtk.widgetfactory");
  EXPECT_TRUE(apps[0].localized_name.has_value());

  EXPECT_EQ(text_of(*s_ax, window, ax::kRole), "AXWindow");
  std::map<std::string, int> roles;
  // The count is judged by how far the budget fell: staying under 250 means more than 150 elements
  // were visited.
  int budget = 400;
  count_roles(*s_ax, window, roles, budget);
  SCOPED_TRACE(describe(roles));
  EXPECT_LT(budget, 400 - 150) << "the window holds a few hundred elements";
  for (const char* role :
       {"AXButton", "AXCheckBox", "AXRadioButton", "AXTextField", "AXStaticText", "AXGroup"}) {
    EXPECT_GT(roles[role], 0) << role;
  }
  // Every visited element must carry a role text.
  EXPECT_EQ(roles[""], 0);
}

TEST_F(RealApps, ZenityEntryIsReadAndOperatedByProcessId) {
  // The shell redirects zenity's output into this file. Because of exec, zenity replaces the
  // shell, so the child's pid is zenity's own, which the pid checks and the exit wait depend on.
  const std::string out = ::testing::TempDir() + "zenity-answer.txt";
  ChildProcess zenity({"sh", "-c",
                       "exec zenity --entry --title 'Velmora question' --text 'Your name' "
                       "--entry-text 'abc' > '" +
                           out + "'"});
  ax::Element window = wait_for_window(zenity.pid());
  ASSERT_TRUE(window);
  // zenity has no GTK application id: it is reached by its WM_CLASS, lower-cased.
  auto apps = s_ax->running_applications("zenity");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundle_id, "zenity");
  EXPECT_EQ(apps[0].pid, zenity.pid());
  EXPECT_EQ(text_of(*s_ax, window, ax::kTitle), "Velmora question");
  EXPECT_EQ(text_of(*s_ax, window, ax::kRole), "AXWindow");
  EXPECT_EQ(text_of(*s_ax, window, ax::kSubrole), "AXDialog");

  ax::Element entry = find(*s_ax, window, "AXTextField", "");
  ASSERT_TRUE(entry);
  EXPECT_EQ(text_of(*s_ax, entry, ax::kValue), "abc");
  // The entry starts as "abc"; the answer file must later hold "typed", which shows the write
  // reached the app itself.
  ASSERT_EQ(s_ax->set_attribute_string(entry, ax::kValue, "typed"), ax::kAxSuccess);
  ax::Element ok = find(*s_ax, window, "AXButton", "OK");
  ASSERT_TRUE(ok);
  ASSERT_EQ(s_ax->perform_action(ok, ax::kPressAction), ax::kAxSuccess);
  // zenity prints the entry's text and ends.
  EXPECT_TRUE(wait_until([&] { return zenity.exited(); }, 60s));
  std::ifstream answer(out);
  std::string line;
  std::getline(answer, line);
  EXPECT_EQ(line, "typed");
}

}  // namespace
}  // namespace velmora::atspi
