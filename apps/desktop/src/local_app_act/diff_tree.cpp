/*
 * Builds what an action changed by comparing the read after it with the read before it. A node of
 * the later read is kept when no node anywhere in the earlier read has the same state, so moving a
 * node does not count as a change; kept nodes are added in order until 400 nodes or the JSON byte
 * budget would be passed, and the delta is then marked truncated.
 */
#include "local_app_act/diff_tree.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace velmora {
namespace {

bool same_state(const AxNode& a, const AxNode& b) {
  return a.fingerprint == b.fingerprint && a.title == b.title && a.value == b.value &&
         a.enabled == b.enabled && a.focused == b.focused;
}

bool is_unchanged(const AxNode& node, const WindowTree* before) {
  if (!before) return false;
  return std::any_of(before->nodes.begin(), before->nodes.end(),
                     [&](const AxNode& old) { return same_state(node, old); });
}

}  // namespace

DeltaTree diff_tree(const WindowTree* before, const WindowTree& after) {
  DeltaTree delta;
  delta.tree_gen = after.tree_gen;
  delta.window = after.window;
  delta.total = static_cast<std::uint32_t>(after.nodes.size());
  bool cut = false;
  std::size_t bytes = 0;
  for (const AxNode& node : after.nodes) {
    // Unchanged nodes are skipped before the limits are applied, so they never use the budget.
    if (is_unchanged(node, before)) continue;
    if (delta.nodes.size() >= kDeltaMaxNodes) {
      cut = true;
      break;
    }
    // Each node counts its JSON length plus one: three nodes of 99 bytes count 300; the node that
    // would pass 20480 is left out.
    bytes += write_node_json(node).size() + 1;
    if (bytes > kDeltaJsonBudget) {
      cut = true;
      break;
    }
    delta.nodes.push_back(node);
  }
  // Also truncated when the later read itself was cut short.
  delta.truncated = cut || after.truncated;
  return delta;
}

std::string write_delta_tree(const DeltaTree& tree) {
  json::Writer w;
  w.begin_object();
  w.key("treeGen").string(tree.tree_gen);
  w.key("window").begin_object().key("title").string(tree.window.title).end_object();
  w.key("nodes").raw(write_nodes_json(tree.nodes));
  w.key("total").number(tree.total);
  w.key("truncated").boolean(tree.truncated);
  w.end_object();
  return w.take();
}

}  // namespace velmora
