#include "local_app_act/diff_tree.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

AxNode node(std::uint32_t id, std::string fp, std::optional<std::string> title = {},
            std::optional<std::string> value = {}) {
  AxNode n;
  n.id = id;
  n.depth = id == 0 ? 0 : 1;
  n.role = "AXButton";
  n.title = std::move(title);
  n.value = std::move(value);
  n.fingerprint = std::move(fp);
  return n;
}

WindowTree tree(std::vector<AxNode> nodes, bool truncated = false) {
  WindowTree t;
  t.tree_gen = "00000000000000aa";
  t.window.title = "Doc";
  t.nodes = std::move(nodes);
  t.truncated = truncated;
  return t;
}

TEST(DiffTree, UnchangedNodesMatchAnyNodeOfTheOldRead) {
  WindowTree before = tree({node(0, "a"), node(1, "b", "Go"), node(2, "c", {}, "x")});
  // Node ids and order differ; state is what counts.
  WindowTree after = tree({node(0, "c", {}, "x"), node(1, "b", "Go"), node(2, "a")}, true);
  auto d = diff_tree(&before, after);
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_EQ(d.total, 3u);
  EXPECT_TRUE(d.truncated);  // the read's own flag when no limit was hit
  EXPECT_EQ(d.tree_gen, after.tree_gen);
  EXPECT_EQ(d.window.title, "Doc");
}

TEST(DiffTree, EachComparedFieldMakesANodeChanged) {
  WindowTree before = tree({node(0, "a", "T", "v")});
  AxNode same = node(5, "a", "T", "v");
  same.role = "AXOther";  // not compared: the fingerprint covers it
  same.actions = {"AXPress"};
  std::vector<AxNode> variants;
  variants.push_back(node(1, "b", "T", "v"));
  variants.push_back(node(2, "a", {}, "v"));  // title absent vs present
  variants.push_back(node(3, "a", "T", {}));  // value absent vs present
  variants.push_back(node(4, "a", "T", "w"));
  AxNode disabled = node(6, "a", "T", "v");
  disabled.enabled = false;
  variants.push_back(disabled);
  AxNode focused = node(7, "a", "T", "v");
  focused.focused = true;
  variants.push_back(focused);
  std::vector<AxNode> all = variants;
  all.insert(all.begin() + 2, same);
  auto d = diff_tree(&before, tree(all));
  ASSERT_EQ(d.nodes.size(), variants.size());
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_EQ(d.nodes[i], variants[i]);
}

TEST(DiffTree, WithoutAnOldReadEveryNodeIsChanged) {
  auto d = diff_tree(nullptr, tree({node(0, "a"), node(1, "b")}));
  EXPECT_EQ(d.nodes.size(), 2u);
  EXPECT_FALSE(d.truncated);
}

TEST(DiffTree, AWindowOfFourHundredChangedNodesStaysWithinBothLimits) {
  // Even the smallest node writes more than 51 bytes, so the byte budget ends the list before
  // the node cap can.
  std::vector<AxNode> nodes;
  for (std::uint32_t i = 0; i < 400; ++i) nodes.push_back(node(i, "0123456789abcdef"));
  auto d = diff_tree(nullptr, tree(nodes));
  EXPECT_LE(d.nodes.size(), kDeltaMaxNodes);
  EXPECT_LT(d.nodes.size(), 400u);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.total, 400u);
  EXPECT_LE(write_nodes_json(d.nodes).size(), kDeltaJsonBudget + 1);
}

TEST(DiffTree, StopsAtTheFirstNodeBeyondTheByteBudget) {
  // Nodes of a fixed JSON size; the budget counts each node's JSON plus one.
  std::vector<AxNode> nodes;
  for (std::uint32_t i = 0; i < 100; ++i) nodes.push_back(node(i, "f", std::string(300, 'x')));
  const std::size_t each = write_node_json(nodes[50]).size() + 1;
  // A small node after the cut is not tried.
  nodes.push_back(node(100, "g"));
  auto d = diff_tree(nullptr, tree(nodes));
  ASSERT_TRUE(d.truncated);
  std::size_t sum = 0;
  for (const auto& n : d.nodes) sum += write_node_json(n).size() + 1;
  EXPECT_LE(sum, kDeltaJsonBudget);
  EXPECT_GT(sum + each, kDeltaJsonBudget);
  EXPECT_EQ(d.nodes.back().id + 1, d.nodes.size());
}

TEST(DiffTree, WritesKeysInOrder) {
  DeltaTree d;
  d.tree_gen = "0123456789abcdef";
  d.window.title = "A \"doc\"";
  d.total = 7;
  d.truncated = true;
  EXPECT_EQ(
      write_delta_tree(d),
      R"({"treeGen":"0123456789abcdef","window":{"title":"A \"doc\""},"nodes":[],"total":7,"truncated":true})");
}

}  // namespace
}  // namespace velmora
