// The app-access code over the real backend and the fixture app: the window read, the menu walk
// and the action job (press, focus, set a value, choose a menu item). Runs inside run_e2e.sh.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "fixture_suite.hpp"
#include "local_app/window_read.hpp"
#include "local_app_act/act_run.hpp"
#include "local_app_act/menu.hpp"

namespace velmora::atspi {
namespace {

using namespace std::chrono_literals;

class FixtureRead : public FixtureApp {
 protected:
  // On a failed read, a non-fatal failure is recorded and an empty snapshot is returned, so the
  // caller's own assertions fail instead of reading past a missing result.
  WindowSnapshot read(std::uint32_t depth, std::uint32_t max_nodes) {
    auto result = read_window(*s_ax, kFixtureId, depth, max_nodes);
    EXPECT_TRUE(std::holds_alternative<WindowSnapshot>(result));
    if (!std::holds_alternative<WindowSnapshot>(result)) return {};
    return std::get<WindowSnapshot>(std::move(result));
  }

  // A linear search that returns the first match in read order, or null. A node with no title
  // never matches, since an empty optional compares unequal to any string.
  static const AxNode* node_titled(const WindowSnapshot& snap, std::string_view role,
                                   std::string_view title) {
    for (const auto& node : snap.nodes) {
      if (node.role == role && node.title == title) return &node;
    }
    return nullptr;
  }
};

TEST_F(FixtureRead, ReadsTheWindowWithRolesTitlesAndValues) {
  auto snap = read(20, 400);
  ASSERT_FALSE(snap.nodes.empty());
  EXPECT_EQ(snap.bundle_id, "org.velmora.axfixture");
  EXPECT_EQ(snap.name, "velmora_ax_fixture");
  EXPECT_EQ(snap.pid, s_app->pid());
  EXPECT_EQ(snap.window_title, "Velmora AX Fixture");
  // Nodes and element handles are parallel arrays: a node's id indexes both.
  EXPECT_EQ(snap.nodes.size(), snap.elements.size());
  const AxNode& window = snap.nodes[0];
  EXPECT_EQ(window.role, "AXWindow");
  EXPECT_EQ(window.title, "Velmora AX Fixture");
  EXPECT_EQ(window.depth, 0u);

  const AxNode* secret = node_titled(snap, "AXTextField", "Secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->subrole, "AXSecureTextField");
  // The secret field's value comes back as three bullet characters, not as its text.
  EXPECT_EQ(secret->value, "\u2022\u2022\u2022");
  const AxNode* name = node_titled(snap, "AXTextField", "Name");
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->subrole.has_value());
  EXPECT_TRUE(name->value.has_value());
  const AxNode* disabled = node_titled(snap, "AXButton", "Disabled Button");
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  const AxNode* press = node_titled(snap, "AXButton", "Press Me");
  ASSERT_TRUE(press);
  EXPECT_EQ(press->actions, std::vector<std::string>{"AXPress"});
  const AxNode* locked = node_titled(snap, "AXMenuItem", "Locked");
  ASSERT_TRUE(locked);
  EXPECT_FALSE(locked->enabled);

  // The grid holds 65 labels: only 60 are read, and the read says it was cut.
  const AxNode* many = node_titled(snap, "AXGroup", "Many");
  ASSERT_TRUE(many);
  std::size_t cells = 0;
  // Nodes are in depth-first order, and a node's id is its index. So the grid's descendants follow
  // it while depth stays above the grid's, and only those one level deeper are its cells.
  for (std::size_t i = many->id + 1; i < snap.nodes.size() && snap.nodes[i].depth > many->depth;
       ++i) {
    if (snap.nodes[i].depth == many->depth + 1) ++cells;
  }
  EXPECT_EQ(cells, 60u);
  EXPECT_TRUE(snap.truncated);
}

// Limits are traced three ways. max_nodes 5 yields exactly 5 nodes, marked truncated. Depth 1
// keeps only the window at depth 0. max_nodes 0 yields nothing, yet still reports truncation.
TEST_F(FixtureRead, StopsAtTheNodeAndDepthLimits) {
  auto five = read(20, 5);
  EXPECT_EQ(five.nodes.size(), 5u);
  EXPECT_TRUE(five.truncated);
  auto window_only = read(1, 400);
  ASSERT_EQ(window_only.nodes.size(), 1u);
  EXPECT_TRUE(window_only.truncated);
  auto none = read(20, 0);
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_TRUE(none.truncated);
}

// An unchanged window must give the same tree_gen and the same fingerprint at every position.
TEST_F(FixtureRead, TwoReadsOfAnUnchangedWindowAgree) {
  auto first = read(20, 400);
  auto second = read(20, 400);
  ASSERT_EQ(first.nodes.size(), second.nodes.size());
  EXPECT_EQ(first.tree_gen, second.tree_gen);
  for (std::size_t i = 0; i < first.nodes.size(); ++i) {
    EXPECT_EQ(first.nodes[i].fingerprint, second.nodes[i].fingerprint) << i;
  }
  // A change the app makes is seen by the next read.
  const AxNode* entry = node_titled(first, "AXTextField", "Name");
  ASSERT_TRUE(entry);
  // The handle comes from the first read's elements, indexed by the node's id.
  ASSERT_EQ(s_ax->set_attribute_string(first.elements[entry->id], ax::kValue, "changed"),
            ax::kAxSuccess);
  // Polled for up to 30 s, because the app applies the change on its own. Both the new value and a
  // new tree_gen are required.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto third = read(20, 400);
        const AxNode* now = node_titled(third, "AXTextField", "Name");
        return now && now->value == "changed" && third.tree_gen != first.tree_gen;
      },
      30s));
}

TEST_F(FixtureRead, RefusesAnAppThatIsNotRunning) {
  auto result = read_window(*s_ax, "org.velmora.NotRunning", 20, 400);
  ASSERT_TRUE(std::holds_alternative<ReadFailure>(result));
  EXPECT_EQ(std::get<ReadFailure>(result), ReadFailure::NotRunning);
}

TEST_F(FixtureRead, MenuWalkFindsAndPressesItems) {
  // The menu bar is found by the app's pid. choose_menu_item then walks it by titles, one per
  // level, and returns either the item's element or an error message.
  auto bar = app_menu_bar(*s_ax, s_app->pid());
  ASSERT_TRUE(bar);
  auto chosen = choose_menu_item(*s_ax, bar, {"File", "Export", "As Text"});
  ASSERT_TRUE(std::holds_alternative<ax::Element>(chosen));
  EXPECT_EQ(s_ax->perform_action(std::get<ax::Element>(chosen), ax::kPressAction), ax::kAxSuccess);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto snap = read(20, 400);
        return node_titled(snap, "AXStaticText", "Status: menu As Text") != nullptr;
      },
      30s));

  auto locked = choose_menu_item(*s_ax, bar, {"File", "Locked"});
  ASSERT_TRUE(std::holds_alternative<std::string>(locked));
  EXPECT_EQ(std::get<std::string>(locked), "that menu item is disabled");
  auto missing = choose_menu_item(*s_ax, bar, {"File", "Export..."});
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  // The three dots are echoed as one ellipsis character, and the level counts from 1 with "File"
  // as level 1. No item with that name exists under File.
  EXPECT_EQ(std::get<std::string>(missing), "no menu item \"Export\u2026\" at level 2");
}

// Reads the window, then runs the action job against the node titled `title` (or, for a menu,
// no node), as local_app_act_run does once the user has allowed it.
class FixtureAct : public FixtureRead {
 protected:
  // The job is always based on a fresh read. Its tree_gen and target come from that read. With
  // empty role and title no node matches, so the menu case sends no id and no target.
  ActJobResult act(Verb verb, std::string_view role, std::string_view title,
                   std::optional<std::string> text = {},
                   std::optional<std::vector<std::string>> path = {}) {
    auto snap = read(20, 400);
    ActRequest request;
    request.request_id = "r1";
    request.bot_name = "Bot";
    request.app = kFixtureId;
    request.tree_gen = snap.tree_gen;
    request.action.verb = verb;
    request.action.text = std::move(text);
    request.action.path = std::move(path);
    // The request expires 60 000 ms, that is 60 s, after it is built.
    request.expires_at_ms = now_ms() + 60'000;
    if (const AxNode* node = node_titled(snap, role, title)) {
      request.action.id = node->id;
      request.target =
          TargetSpec{node->id, node->role, node->title.value_or(""), node->fingerprint};
    }
    // LastRead repeats the depth 20 and node limit 400 used by the read above. The cancel flag
    // starts false.
    ActJobInput input{request, LastRead{snap.tree_gen, 20, 400},
                      std::make_shared<std::atomic<bool>>(false)};
    SleepingJobTimer timer;
    return run_act_job(*s_ax, input, timer);
  }

  // Looks in the tree re-read after the action. It returns null on failure or when the success
  // carries no tree.
  static const AxNode* changed(const ActJobResult& result, std::string_view role,
                               std::string_view title) {
    const auto* success = std::get_if<ActSuccess>(&result);
    if (!success || !success->tree) return nullptr;
    for (const auto& node : success->tree->nodes) {
      if (node.role == role && node.title == title) return &node;
    }
    return nullptr;
  }

  // Returns the empty string for a success, so it works as an assertion message.
  static std::string failure_of(const ActJobResult& result) {
    const auto* failure = std::get_if<ActFailure>(&result);
    return failure ? failure->message : "";
  }
};

// Each act reads the window anew, so every step sees what the previous one left. For example, the
// focus step finds the entry still titled "Name" after the value was set.
TEST_F(FixtureAct, PressFocusSetValueAndMenuActOnTheApp) {
  auto pressed = act(Verb::Press, "AXButton", "Press Me");
  ASSERT_TRUE(std::holds_alternative<ActSuccess>(pressed)) << failure_of(pressed);
  EXPECT_TRUE(changed(pressed, "AXStaticText", "Status: pressed Press Me"));

  auto typed = act(Verb::SetValue, "AXTextField", "Name", "written by the job");
  ASSERT_TRUE(std::holds_alternative<ActSuccess>(typed)) << failure_of(typed);
  const AxNode* entry = changed(typed, "AXTextField", "Name");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->value, "written by the job");

  auto focused = act(Verb::Focus, "AXTextField", "Name");
  ASSERT_TRUE(std::holds_alternative<ActSuccess>(focused)) << failure_of(focused);
  entry = changed(focused, "AXTextField", "Name");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->focused);

  // A menu action names no node. The path alone, Edit then Copy, picks the item.
  auto chosen = act(Verb::Menu, "", "", std::nullopt, std::vector<std::string>{"Edit", "Copy"});
  ASSERT_TRUE(std::holds_alternative<ActSuccess>(chosen)) << failure_of(chosen);
  EXPECT_TRUE(changed(chosen, "AXStaticText", "Status: menu Copy"));
}

// Both are refused by the job with a message; for the password field this happens even though a
// value is supplied.
TEST_F(FixtureAct, RefusesTheDisabledButtonAndThePasswordField) {
  EXPECT_EQ(failure_of(act(Verb::Press, "AXButton", "Disabled Button")),
            "that element is disabled");
  EXPECT_EQ(failure_of(act(Verb::SetValue, "AXTextField", "Secret", "x")),
            "password fields cannot be used by a Bot; the owner types those");
}

}  // namespace
}  // namespace velmora::atspi
