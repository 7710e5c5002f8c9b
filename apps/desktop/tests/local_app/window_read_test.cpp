#include "local_app/window_read.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/fake/fake_ax.hpp"

namespace velmora {
namespace {

using fake::FakeAccessibility;
using fake::FakeNode;
using fake::make_node;

constexpr std::string_view kApp = "com.example.notes";

std::shared_ptr<FakeNode> fixture(std::string_view text) {
  auto node = fake::node_from_json(text);
  EXPECT_TRUE(node.ok()) << (node.ok() ? "" : node.error().message);
  return node.ok() ? *node : make_node("AXWindow");
}

// Window W holds A and B; A holds A1.
std::shared_ptr<FakeNode> small_tree() {
  return fixture(R"({"name":"W","role":"AXWindow","title":"Notes","frame":[100,50,800,600],
    "children":[
      {"name":"A","role":"AXGroup","frame":[110,60,300,200],
       "children":[{"name":"A1","role":"AXButton","title":"Save","frame":[120,70,40,20],
                    "actions":["AXPress"]}]},
      {"name":"B","role":"AXTextField","value":"hello","frame":[500,60,200,20]}]})");
}

WindowSnapshot read_ok(FakeAccessibility& ax, std::string_view app, std::uint32_t depth,
                       std::uint32_t max_nodes, const ReadClock& clock = {}) {
  auto result = read_window(ax, app, depth, max_nodes, clock);
  if (auto* failure = std::get_if<ReadFailure>(&result)) {
    ADD_FAILURE() << "read failed: " << static_cast<int>(*failure);
    return {};
  }
  return std::get<WindowSnapshot>(std::move(result));
}

std::vector<std::string> titles(const std::vector<AxNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.title.value_or(n.role));
  return out;
}

std::size_t json_total(const std::vector<AxNode>& nodes) {
  std::size_t total = 0;
  for (const auto& n : nodes) total += write_node_json(n).size() + 1;
  return total;
}

TEST(Fnv1a, KnownVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(WindowRead, WindowWithoutChildrenIsOneNode) {
  FakeAccessibility ax;
  ax.add_app(std::string(kApp), "Notes", 42, make_node("AXWindow", "Empty"));
  auto snap = read_ok(ax, kApp, 5, 100);
  ASSERT_EQ(snap.nodes.size(), 1u);
  EXPECT_EQ(snap.nodes[0].id, 0u);
  EXPECT_EQ(snap.nodes[0].depth, 0u);
  EXPECT_FALSE(snap.truncated);
  EXPECT_EQ(snap.window_title, "Empty");
  EXPECT_EQ(snap.pid, 42);
  EXPECT_EQ(snap.name, "Notes");
  EXPECT_EQ(snap.elements.size(), 1u);
}

struct LimitCase {
  const char* label;
  std::uint32_t depth;
  std::uint32_t max_nodes;
  std::vector<std::string> expected;
  bool truncated;
};

TEST(WindowRead, DepthAndNodeLimits) {
  const std::vector<LimitCase> cases = {
      {"depth 1 reads only the window", 1, 400, {"Notes"}, true},
      {"depth 0 reads like depth 1", 0, 400, {"Notes"}, true},
      {"maxNodes 0 reads nothing", 5, 0, {}, true},
      {"maxNodes 1 with children waiting", 5, 1, {"Notes"}, true},
      {"depth 2 stops above A1", 2, 400, {"Notes", "AXGroup", "AXTextField"}, true},
      {"depth 3 reads all in pre-order",
       3,
       400,
       {"Notes", "AXGroup", "Save", "AXTextField"},
       false},
      {"maxNodes equal to the tree", 3, 4, {"Notes", "AXGroup", "Save", "AXTextField"}, false},
      {"maxNodes one short", 3, 3, {"Notes", "AXGroup", "Save"}, true},
  };
  for (const auto& c : cases) {
    FakeAccessibility ax;
    ax.add_app(std::string(kApp), "Notes", 7, small_tree());
    auto snap = read_ok(ax, kApp, c.depth, c.max_nodes);
    EXPECT_EQ(titles(snap.nodes), c.expected) << c.label;
    EXPECT_EQ(snap.truncated, c.truncated) << c.label;
    for (std::size_t i = 0; i < snap.nodes.size(); ++i) EXPECT_EQ(snap.nodes[i].id, i) << c.label;
  }
}

TEST(WindowRead, PreOrderIdsDepthsAndPathsInFingerprints) {
  FakeAccessibility ax;
  ax.add_app(std::string(kApp), "Notes", 7, small_tree());
  auto snap = read_ok(ax, kApp, 3, 400);
  ASSERT_EQ(snap.nodes.size(), 4u);
  const std::vector<std::uint32_t> depths = {0, 1, 2, 1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(snap.nodes[i].depth, depths[i]);
  // Window origin (100, 50): geometry is relative to it.
  EXPECT_EQ(snap.nodes[0].fingerprint,
            node_fingerprint("AXWindow", "", "Notes", "0", "0,0,800,600"));
  EXPECT_EQ(snap.nodes[1].fingerprint, node_fingerprint("AXGroup", "", "", "0.0", "10,10,300,200"));
  EXPECT_EQ(snap.nodes[2].fingerprint,
            node_fingerprint("AXButton", "", "Save", "0.0.0", "20,20,40,20"));
  EXPECT_EQ(snap.nodes[3].fingerprint,
            node_fingerprint("AXTextField", "", "", "0.1", "400,10,200,20"));
  EXPECT_EQ(snap.nodes[2].actions, std::vector<std::string>{"AXPress"});
  EXPECT_EQ(snap.nodes[3].value, "hello");
}

TEST(WindowRead, FingerprintJoinsFieldsWithSeparator) {
  EXPECT_EQ(node_fingerprint("r", "s", "t", "0.1", "-"), fnv1a64_hex("r\x01s\x01t\x01"
                                                                     "0.1\x01-"));
  // Moving a character across the separator changes the hash.
  EXPECT_NE(node_fingerprint("ab", "", "", "0", "-"), node_fingerprint("a", "b", "", "0", "-"));
}

TEST(WindowRead, ChildrenPerElementAndEntriesExamined) {
  struct Case {
    const char* label;
    std::size_t non_elements;  // entries that are not elements, first in the list
    std::size_t elements;
    std::size_t expected_nodes;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"60 children all read", 0, 60, 61, false},
      {"61 children: first 60", 0, 61, 61, true},
      {"non-elements skipped", 5, 3, 4, false},
      {"element at entry 200 is read", 199, 1, 2, false},
      {"element at entry 201 is never looked at", 200, 1, 1, false},
  };
  for (const auto& c : cases) {
    FakeAccessibility ax;
    auto window = make_node("AXWindow", "W");
    for (std::size_t i = 0; i < c.non_elements; ++i) window->children().push_back(nullptr);
    for (std::size_t i = 0; i < c.elements; ++i)
      window->add_child("AXButton", "b" + std::to_string(i));
    ax.add_app(std::string(kApp), "Notes", 7, window);
    auto snap = read_ok(ax, kApp, 4, 400);
    EXPECT_EQ(snap.nodes.size(), c.expected_nodes) << c.label;
    EXPECT_EQ(snap.truncated, c.truncated) << c.label;
    if (c.expected_nodes == 61) {
      EXPECT_EQ(snap.nodes.back().title, "b59") << c.label;
    }
  }
}

TEST(WindowRead, ActionsAndTextsAreCapped) {
  FakeAccessibility ax;
  auto window = make_node("AXWindow", std::string(250, 'w'));
  auto button = window->add_child("AXButton", "ok");
  std::vector<std::string> actions;
  for (int i = 0; i < 13; ++i) actions.push_back("AXAction" + std::to_string(i));
  actions[0] = std::string(201, 'a');
  button->actions = actions;
  button->set(ax::kSubrole, std::string(""));
  ax.add_app(std::string(kApp), "Notes", 7, window);
  auto snap = read_ok(ax, kApp, 3, 10);
  ASSERT_EQ(snap.nodes.size(), 2u);
  const auto& node = snap.nodes[1];
  ASSERT_EQ(node.actions.size(), 12u);
  EXPECT_EQ(node.actions[0], std::string(199, 'a') + "\u2026");
  EXPECT_EQ(node.actions[11], "AXAction11");
  EXPECT_FALSE(node.subrole.has_value());  // empty texts are left out
  EXPECT_EQ(snap.window_title, std::string(199, 'w') + "\u2026");
  EXPECT_EQ(write_node_json(node).find("subrole"), std::string::npos);
}

TEST(WindowRead, SecureFieldsAreMaskedAndNeverAsked) {
  struct Case {
    const char* label;
    const char* role;
    const char* subrole;
    const char* value;  // null: no value at all
  };
  const std::vector<Case> cases = {
      {"secure role", "AXSecureTextField", nullptr, "hunter2"},
      {"secure subrole", "AXTextField", "AXSecureTextField", "hunter2"},
      {"empty secure field", "AXTextField", "AXSecureTextField", ""},
      {"secure field without value", "AXSecureTextField", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    FakeAccessibility ax;
    auto window = make_node("AXWindow", "Login");
    auto field = window->add_child(c.role);
    if (c.subrole) field->set(ax::kSubrole, std::string(c.subrole));
    if (c.value) field->set(ax::kValue, std::string(c.value));
    ax.add_app(std::string(kApp), "Notes", 7, window);
    auto snap = read_ok(ax, kApp, 2, 10);
    ASSERT_EQ(snap.nodes.size(), 2u) << c.label;
    EXPECT_EQ(snap.nodes[1].value, "\u2022\u2022\u2022") << c.label;
    EXPECT_EQ(field->times_asked(ax::kValue), 0) << c.label;
  }
}

// An app under a harmless id whose window holds a terminal is refused as a listed terminal is,
// wherever the terminal sits, and no terminal's text is ever asked for.
TEST(WindowRead, ATerminalInTheWindowRefusesTheRead) {
  for (bool window_is_terminal : {false, true}) {
    FakeAccessibility ax;
    auto window = make_node(window_is_terminal ? "AXTerminal" : "AXWindow", "Notes");
    window->set(ax::kValue, std::string("secret history"));
    auto pane = window->add_child("AXGroup");
    pane->add_child("AXButton", "New Tab");
    auto terminal = pane->add_child("AXTerminal");
    terminal->set(ax::kValue, std::string("$ cat ~/.ssh/id_ed25519"));
    terminal->set(ax::kTitle, std::string("user@host: ~"));
    ax.add_app(std::string(kApp), "Notes", 7, window);
    auto result = read_window(ax, kApp, 8, 100);
    ASSERT_TRUE(std::holds_alternative<ReadFailure>(result)) << window_is_terminal;
    EXPECT_EQ(std::get<ReadFailure>(result), ReadFailure::NeverListed);
    EXPECT_EQ(terminal->times_asked(ax::kValue), 0);
    EXPECT_EQ(terminal->times_asked(ax::kTitle), 0);
    if (window_is_terminal) {
      EXPECT_EQ(window->times_asked(ax::kValue), 0);
    }
  }
}

TEST(WindowRead, AttributeDefaultsAndFallbacks) {
  FakeAccessibility ax;
  auto window = fixture(R"({"role":"AXWindow","title":"W","children":[
      {"name":"empty-title","role":"AXButton","title":"","description":"Close"},
      {"name":"no-title","role":"AXButton","description":"Close"},
      {"name":"bare","unavailable":["AXRole"]},
      {"name":"flags","role":"AXCheckBox","enabled":false,"focused":true},
      {"name":"wrong-types","role":"AXCheckBox","actions":null},
      {"name":"timeout","role":"AXStaticText","title":"late","timeouts":["AXTitle","AXEnabled"]}]})");
  window->children()[4]->set(ax::kEnabled, std::string("false"));
  window->children()[4]->set(ax::kFocused, std::int64_t{1});
  ax.add_app(std::string(kApp), "Notes", 7, window);
  auto snap = read_ok(ax, kApp, 2, 10);
  ASSERT_EQ(snap.nodes.size(), 7u);
  EXPECT_FALSE(snap.nodes[1].title.has_value());  // an empty AXTitle stays the title
  EXPECT_EQ(window->children()[0]->times_asked(ax::kDescription), 0);
  EXPECT_EQ(snap.nodes[2].title, "Close");
  EXPECT_EQ(snap.nodes[3].role, "");
  EXPECT_TRUE(snap.nodes[3].enabled);
  EXPECT_FALSE(snap.nodes[3].focused);
  EXPECT_FALSE(snap.nodes[4].enabled);
  EXPECT_TRUE(snap.nodes[4].focused);
  EXPECT_TRUE(snap.nodes[5].enabled);   // a string is not a boolean
  EXPECT_FALSE(snap.nodes[5].focused);  // nor is a number
  EXPECT_TRUE(snap.nodes[5].actions.empty());
  EXPECT_FALSE(snap.nodes[6].title.has_value());  // no answer within the time-out
  EXPECT_TRUE(snap.nodes[6].enabled);
}

TEST(WindowRead, StringAttributeOfEveryType) {
  struct Case {
    ax::AttributeValue value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::string("text"), "text"},
      {std::int64_t{-42}, "-42"},
      {2.5, "2.5"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {true, "true"},
      {false, "false"},
      {ax::Point{1, 2}, std::nullopt},
      {std::vector<ax::Element>{}, std::nullopt},
      {ax::NotAvailable{}, std::nullopt},
  };
  FakeAccessibility ax;
  auto node = make_node("AXStaticText");
  ax.add_app(std::string(kApp), "Notes", 7, node);
  auto app = ax.create_application(7);
  auto window = element_attribute(ax, app, ax::kFocusedWindow);
  ASSERT_TRUE(window);
  for (const auto& c : cases) {
    node->set(ax::kValue, c.value);
    EXPECT_EQ(string_attribute(ax, window, ax::kValue), c.expected) << c.value.index();
  }
  node->set(ax::kChildren, std::string("not a list"));
  node->lists.clear();
  EXPECT_TRUE(element_list_attribute(ax, window, ax::kChildren).empty());
  EXPECT_FALSE(element_attribute(ax, window, ax::kRole));
}

TEST(WindowRead, GeometryRoundsHalvesAwayFromZero) {
  EXPECT_EQ(geometry_text(Geometry{11, -3, 4, 5}, Geometry{0, 0, 10, 10}), "11,-3,4,5");
  EXPECT_EQ(geometry_text(std::nullopt, Geometry{}), "-");
  EXPECT_EQ(geometry_text(Geometry{5, 6, 1, 1}, std::nullopt), "5,6,1,1");

  FakeAccessibility ax;
  auto window = make_node("AXWindow", "W");
  window->set_frame(0, 0, 100, 100);
  auto child = window->add_child("AXButton", "x");
  child->set_frame(10.5, -2.5, 3.49, 0.5);
  ax.add_app(std::string(kApp), "Notes", 7, window);
  auto app = ax.create_application(7);
  auto el =
      element_list_attribute(ax, element_attribute(ax, app, ax::kFocusedWindow), ax::kChildren);
  ASSERT_EQ(el.size(), 1u);
  auto g = read_position_size(ax, el[0]);
  ASSERT_TRUE(g);
  EXPECT_EQ(geometry_text(g, Geometry{0, 0, 0, 0}), "11,-3,3,1");
  el.clear();
  app.reset();

  auto snap = read_ok(ax, kApp, 2, 10);
  EXPECT_EQ(snap.nodes[1].fingerprint, node_fingerprint("AXButton", "", "x", "0.0", "11,-3,3,1"));

  // A size of the wrong type gives no geometry.
  child->set(ax::kSize, std::string("big"));
  snap = read_ok(ax, kApp, 2, 10);
  EXPECT_EQ(snap.nodes[1].fingerprint, node_fingerprint("AXButton", "", "x", "0.0", "-"));
}

TEST(WindowRead, UnchangedWindowGivesSameTreeGenAndMovingKeepsIt) {
  FakeAccessibility ax;
  auto window = small_tree();
  ax.add_app(std::string(kApp), "Notes", 7, window);
  auto first = read_ok(ax, kApp, 3, 400);
  auto second = read_ok(ax, kApp, 3, 400);
  EXPECT_EQ(first.tree_gen, second.tree_gen);
  EXPECT_EQ(first.nodes, second.nodes);

  // Move the window and everything in it.
  std::function<void(FakeNode&)> shift = [&](FakeNode& n) {
    auto& p = std::get<ax::Point>(n.values[std::string(ax::kPosition)]);
    p.x += 37;
    p.y -= 12;
    for (auto& c : n.children()) shift(*c);
  };
  shift(*window);
  auto moved = read_ok(ax, kApp, 3, 400);
  EXPECT_EQ(moved.tree_gen, first.tree_gen);

  // A changed value changes the tree but not the fingerprints.
  window->children()[1]->set(ax::kValue, std::string("changed"));
  auto edited = read_ok(ax, kApp, 3, 400);
  EXPECT_NE(edited.tree_gen, first.tree_gen);
  EXPECT_EQ(edited.nodes[3].fingerprint, first.nodes[3].fingerprint);

  // Without a readable window position, coordinates are absolute: moving changes fingerprints.
  window->values.erase(std::string(ax::kPosition));
  auto before = read_ok(ax, kApp, 3, 400);
  shift(*window->children()[0]);
  auto after = read_ok(ax, kApp, 3, 400);
  EXPECT_NE(before.nodes[1].fingerprint, after.nodes[1].fingerprint);
  EXPECT_NE(before.tree_gen, after.tree_gen);
}

TEST(WindowRead, TreeGenHashesTitleAndNodesWithTheAnswerWriter) {
  FakeAccessibility ax;
  auto window = make_node("AXWindow", "Say \"hi\"\n\x01");
  window->add_child("AXStaticText", "caf\u00e9 \\ /");
  ax.add_app(std::string(kApp), "Notes", 7, window);
  auto snap = read_ok(ax, kApp, 2, 10);
  const std::string expected_text =
      "[" + json::quoted(snap.window_title) + "," + write_nodes_json(snap.nodes) + "]";
  EXPECT_EQ(snap.tree_gen, fnv1a64_hex(expected_text));
  // The JSON that is hashed parses back to the same texts.
  auto parsed = json::parse(expected_text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->items()[0].text(), snap.window_title);
}

TEST(WindowRead, WindowTreeJsonKeysInOrder) {
  WindowTree tree;
  tree.tree_gen = "0123456789abcdef";
  tree.app = AppInfo{"com.example.notes", "Notes", 42};
  tree.window = WindowInfo{"T"};
  AxNode node;
  node.role = "AXWindow";
  node.title = "T";
  node.fingerprint = "fedcba9876543210";
  tree.nodes.push_back(node);
  AxNode secure;
  secure.id = 1;
  secure.depth = 1;
  secure.role = "AXTextField";
  secure.subrole = "AXSecureTextField";
  secure.value = "\u2022\u2022\u2022";
  secure.enabled = false;
  secure.focused = true;
  secure.actions = {"AXPress", "AXShowMenu"};
  secure.fingerprint = "0000000000000001";
  tree.nodes.push_back(secure);
  tree.truncated = true;
  EXPECT_EQ(write_window_tree(tree),
            R"({"treeGen":"0123456789abcdef","app":{"bundleId":"com.example.notes","name":"Notes",)"
            R"("pid":42},"window":{"title":"T"},"nodes":[{"id":0,"depth":0,"role":"AXWindow",)"
            R"("title":"T","enabled":true,"focused":false,"actions":[],"fingerprint":)"
            R"("fedcba9876543210"},{"id":1,"depth":1,"role":"AXTextField","subrole":)"
            R"("AXSecureTextField","value":"•••","enabled":false,"focused":true,"actions":)"
            R"(["AXPress","AXShowMenu"],"fingerprint":"0000000000000001"}],"truncated":true})");
}

TEST(WindowRead, JsonBudgetBoundaryIsExact) {
  // Sixty groups of sixty labels with long titles: far more than the budget holds.
  auto build = [](std::size_t extra_title_bytes) {
    auto window = make_node("AXWindow", "W");
    for (int g = 0; g < 60; ++g) {
      auto group = window->add_child("AXGroup", "g" + std::to_string(g));
      for (int i = 0; i < 60; ++i) group->add_child("AXStaticText", std::string(100, 'x'));
    }
    // Lengthen the first labels' titles by `extra_title_bytes` in all (at most 90 each).
    auto& labels = window->children()[0]->children();
    for (std::size_t i = 0; extra_title_bytes > 0; ++i) {
      const std::size_t add = std::min<std::size_t>(extra_title_bytes, 90);
      labels[i]->set(ax::kTitle, std::string(100 + add, 'x'));
      extra_title_bytes -= add;
    }
    return window;
  };
  FakeAccessibility ax;
  ax.add_app(std::string(kApp), "Notes", 7, build(0));
  auto base = read_ok(ax, kApp, 3, 400);
  ASSERT_TRUE(base.truncated);
  const std::size_t n = base.nodes.size();
  const std::size_t total = json_total(base.nodes);
  ASSERT_LE(total, kReadJsonBudget);
  ASSERT_LT(n, 400u);
  ASSERT_LE(write_nodes_json(base.nodes).size(), kReadJsonBudget + 1);

  // Exactly filling the budget keeps the same nodes; one byte more drops the last one.
  const std::size_t gap = kReadJsonBudget - total;
  FakeAccessibility exact;
  exact.add_app(std::string(kApp), "Notes", 7, build(gap));
  auto full = read_ok(exact, kApp, 3, 400);
  EXPECT_EQ(full.nodes.size(), n);
  EXPECT_EQ(json_total(full.nodes), kReadJsonBudget);
  EXPECT_TRUE(full.truncated);

  FakeAccessibility over;
  over.add_app(std::string(kApp), "Notes", 7, build(gap + 1));
  auto fewer = read_ok(over, kApp, 3, 400);
  EXPECT_EQ(fewer.nodes.size(), n - 1);
  EXPECT_TRUE(fewer.truncated);
}

TEST(WindowRead, TimeLimitCountsWholeSeconds) {
  struct Case {
    const char* label;
    std::chrono::milliseconds step;  // clock advance per look at the clock
    std::size_t expected_nodes;
  };
  // The clock is looked at once at the start and once before each element.
  const std::vector<Case> cases = {
      {"3 s after the start stops", std::chrono::milliseconds(1000), 2},
      {"2.997 s is not more than 2 whole seconds", std::chrono::milliseconds(999), 3},
  };
  for (const auto& c : cases) {
    FakeAccessibility ax;
    auto window = make_node("AXWindow", "W");
    for (int i = 0; i < 10; ++i) window->add_child("AXButton", "b" + std::to_string(i));
    ax.add_app(std::string(kApp), "Notes", 7, window);
    int calls = 0;
    const auto base = MonotonicClock::time_point(std::chrono::hours(1));
    ReadClock clock = [&] { return base + c.step * calls++; };
    auto snap = read_ok(ax, kApp, 2, 400, clock);
    EXPECT_EQ(snap.nodes.size(), c.expected_nodes) << c.label;
    EXPECT_TRUE(snap.truncated) << c.label;
  }
}

TEST(WindowRead, SlowElementRunsPastTheLimitThenTheWalkStops) {
  FakeAccessibility ax;
  auto window = make_node("AXWindow", "W");
  window->add_child("AXButton", "fast");
  auto slow = window->add_child("AXButton", "slow");
  slow->timeouts = {"AXValue", "AXEnabled"};  // each spends the system's 6 s
  window->add_child("AXButton", "never");
  ax.add_app(std::string(kApp), "Notes", 7, window);
  const auto start = ax.clock().now();
  auto snap = read_ok(ax, kApp, 2, 400, ax.clock_fn());
  EXPECT_EQ(titles(snap.nodes), (std::vector<std::string>{"W", "fast", "slow"}));
  EXPECT_TRUE(snap.truncated);
  EXPECT_GE(ax.clock().now() - start, std::chrono::seconds(12));
}

TEST(WindowRead, MessagingTimeoutSetOnAppAndWindow) {
  FakeAccessibility ax;
  auto window = small_tree();
  auto app = ax.add_app(std::string(kApp), "Notes", 7, window);
  auto snap = read_ok(ax, kApp, 3, 400);
  EXPECT_FLOAT_EQ(app->messaging_timeout_s, 1.5f);
  EXPECT_FLOAT_EQ(window->messaging_timeout_s, 1.5f);
  EXPECT_FLOAT_EQ(window->children()[0]->messaging_timeout_s, 0.0f);

  // A window attribute that never answers costs 1.5 s each time; the window is read twice (title,
  // then node 0), so the walk is 3 s old at the first child and stops there.
  window->timeouts = {"AXSubrole"};
  const auto start = ax.clock().now();
  snap = read_ok(ax, kApp, 3, 400, ax.clock_fn());
  EXPECT_EQ(ax.clock().now() - start, std::chrono::seconds(3));
  EXPECT_EQ(snap.nodes.size(), 1u);
  EXPECT_TRUE(snap.truncated);
}

TEST(WindowRead, ElementsAreReleasedWithTheSnapshot) {
  FakeAccessibility ax;
  auto window = make_node("AXWindow", "W");
  for (int g = 0; g < 3; ++g) {
    auto group = window->add_child("AXGroup");
    for (int i = 0; i < 70; ++i) group->add_child("AXButton", "b");
  }
  ax.add_app(std::string(kApp), "Notes", 7, window);
  {
    auto snap = read_ok(ax, kApp, 3, 50);  // stops with entries left on the stack
    EXPECT_TRUE(snap.truncated);
    EXPECT_EQ(ax.live_handles(), static_cast<long>(snap.elements.size()));
    EXPECT_EQ(snap.elements.size(), snap.nodes.size());
    auto tree = std::move(snap).into_tree();
    EXPECT_EQ(ax.live_handles(), 0);
    EXPECT_EQ(tree.nodes.size(), 50u);
  }
  {
    auto snap = read_ok(ax, kApp, 2, 400);  // children at the depth limit are released at once
    EXPECT_EQ(ax.live_handles(), static_cast<long>(snap.nodes.size()));
  }
  EXPECT_EQ(ax.live_handles(), 0);
}

TEST(WindowRead, WindowChoice) {
  auto focused = make_node("AXWindow", "focused");
  auto main = make_node("AXWindow", "main");
  auto listed = make_node("AXWindow", "listed");
  struct Case {
    const char* label;
    bool has_focused, has_main, has_list;
    std::optional<std::string> expected;  // none: NoWindow
  };
  const std::vector<Case> cases = {
      {"focused first", true, true, true, "focused"},
      {"main when no focused", false, true, true, "main"},
      {"first listed", false, false, true, "listed"},
      {"none", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeAccessibility ax;
    auto app = ax.add_app(std::string(kApp), "Notes", 7, nullptr);
    if (c.has_focused) app->elements[std::string(ax::kFocusedWindow)] = focused;
    if (c.has_main) app->elements[std::string(ax::kMainWindow)] = main;
    if (c.has_list) app->lists[std::string(ax::kWindows)] = {nullptr, listed, main};
    auto result = read_window(ax, kApp, 2, 10);
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<WindowSnapshot>(result)) << c.label;
      EXPECT_EQ(std::get<WindowSnapshot>(result).window_title, *c.expected) << c.label;
    } else {
      ASSERT_TRUE(std::holds_alternative<ReadFailure>(result)) << c.label;
      EXPECT_EQ(std::get<ReadFailure>(result), ReadFailure::NoWindow) << c.label;
      EXPECT_EQ(ax.live_handles(), 0) << c.label;
    }
  }
}

TEST(WindowRead, RunningAppChoiceAndFailures) {
  auto instance = [](std::string lookup, std::optional<std::string> id,
                     std::optional<std::string> name, std::int64_t pid, bool terminated) {
    fake::FakeApp a;
    a.lookup_id = std::move(lookup);
    a.info.bundle_id = std::move(id);
    a.info.localized_name = std::move(name);
    a.info.pid = pid;
    a.info.terminated = terminated;
    a.element = make_node("AXApplication");
    a.element->elements[std::string(ax::kFocusedWindow)] = make_node("AXWindow", "W");
    return a;
  };
  struct Case {
    const char* label;
    std::vector<fake::FakeApp> apps;
    const char* asked;
    std::optional<ReadFailure> failure;
    std::string name = {};
    std::string bundle = {};
  };
  std::vector<Case> cases;
  cases.push_back({"not running", {}, "com.example.notes", ReadFailure::NotRunning});
  cases.push_back({"terminated skipped",
                   {instance("com.example.notes", "com.example.notes", "Old", 5, true),
                    instance("com.example.notes", "com.example.notes", "New", 6, false)},
                   "com.example.notes",
                   std::nullopt,
                   "New",
                   "com.example.notes"});
  cases.push_back({"negative pid decides",
                   {instance("com.example.notes", "com.example.notes", "A", -1, false),
                    instance("com.example.notes", "com.example.notes", "B", 6, false)},
                   "com.example.notes",
                   ReadFailure::NotRunning});
  cases.push_back({"no name, no id: the asked id",
                   {instance("com.example.notes", std::nullopt, std::nullopt, 6, false)},
                   "com.example.notes",
                   std::nullopt,
                   "com.example.notes",
                   "com.example.notes"});
  cases.push_back({"other id is the wrong app",
                   {instance("com.example.notes", "com.example.other", "X", 6, false)},
                   "com.example.notes",
                   ReadFailure::WrongApp});
  cases.push_back({"case and white space do not matter",
                   {instance("com.example.notes", " Com.Example.NOTES\t", "X", 6, false)},
                   "com.example.notes",
                   std::nullopt,
                   "X",
                   " Com.Example.NOTES\t"});
  cases.push_back({"never list before the id comparison",
                   {instance("com.example.notes", "ai.velmora.desktop", "X", 6, false)},
                   "com.example.notes",
                   ReadFailure::NeverListed});
  // An app answers to further ids (a Linux app's desktop-file id and WM_CLASS): any listed one
  // refuses it, whichever id it is found by.
  fake::FakeApp also_terminal = instance("com.example.notes", "com.example.notes", "X", 6, false);
  also_terminal.info.other_ids = {"notes", "xterm"};
  cases.push_back({"another id it answers to is listed",
                   {also_terminal},
                   "com.example.notes",
                   ReadFailure::NeverListed});
  fake::FakeApp also_notes = instance("com.example.notes", "com.example.notes", "X", 6, false);
  also_notes.info.other_ids = {"notes"};
  cases.push_back({"other ids that are not listed",
                   {also_notes},
                   "com.example.notes",
                   std::nullopt,
                   "X",
                   "com.example.notes"});
  fake::FakeApp gone = instance("com.example.notes", "com.example.notes", "X", 6, false);
  gone.element = nullptr;
  cases.push_back({"no element for the pid", {gone}, "com.example.notes", ReadFailure::NotRunning});
  for (auto& c : cases) {
    FakeAccessibility ax;
    for (auto& a : c.apps) ax.add_instance(a);
    auto result = read_window(ax, c.asked, 2, 10);
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<ReadFailure>(result)) << c.label;
      EXPECT_EQ(std::get<ReadFailure>(result), *c.failure) << c.label;
    } else {
      ASSERT_TRUE(std::holds_alternative<WindowSnapshot>(result)) << c.label;
      EXPECT_EQ(std::get<WindowSnapshot>(result).name, c.name) << c.label;
      EXPECT_EQ(std::get<WindowSnapshot>(result).bundle_id, c.bundle) << c.label;
    }
  }
}

TEST(FakeFixture, RejectsMalformedFixtures) {
  for (const char* text : {R"([])", R"({"role":1})", R"({"frame":[1,2]})", R"({"bogus":1})",
                           R"({"children":{}})", R"({"costMs":-1})"}) {
    EXPECT_FALSE(fake::node_from_json(text).ok()) << text;
  }
  auto node = fake::node_from_json(R"({"role":"AXList","childCount":3,"costMs":5})");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)->children().size(), 3u);
}

}  // namespace
}  // namespace velmora
