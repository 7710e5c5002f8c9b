// What an action changed: the nodes of the read after the action that no node of the read
// before it matches, within a node and a byte budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "local_app/window_read.hpp"

namespace velmora {

inline constexpr std::size_t kDeltaMaxNodes = 400;
inline constexpr std::size_t kDeltaJsonBudget = 20480;  // sum of node JSON lengths + 1

struct DeltaTree {
  std::string tree_gen;  // of the read after the action
  WindowInfo window;
  std::vector<AxNode> nodes;  // changed nodes, in the read's order, with their ids in that read
  std::uint32_t total = 0;    // node count of the read after the action
  bool truncated = false;
};

// A node of `after` is unchanged when `before` holds one with the same fingerprint, title,
// value, enabled and focused; every node is changed when there is no `before`.
DeltaTree diff_tree(const WindowTree* before, const WindowTree& after);

// Compact JSON: treeGen, window, nodes, total, truncated.
std::string write_delta_tree(const DeltaTree& tree);

}  // namespace velmora
