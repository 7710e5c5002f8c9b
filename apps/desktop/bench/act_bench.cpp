// Costs of the two per-action computations that grow with their input: the secret and card scan
// of the longest text a Bot may type (2,000 UTF-16 units), and the changed-node diff of two
// reads at the read limit (400 nodes).
#include <benchmark/benchmark.h>

#include <string>

#include "local_app_act/act_rules.hpp"
#include "local_app_act/diff_tree.hpp"
#include "local_app_act/typed_text_scan.hpp"

namespace velmora {
namespace {

// Ordinary prose with numbers in it (an order number that fails Luhn, times, prices), so that the
// card pattern finds candidates to test and no shape stops the scan early.
std::string plain_text_of_2000_units() {
  const std::string sentence =
      "Order 1234567890123 ships at 10:30; the total was 42.50 for 3 items, thanks. ";
  std::string text;
  while (text.size() + sentence.size() <= 2000) text += sentence;
  text.append(2000 - text.size(), 'x');
  return text;
}

void BM_TypedTextScan2000(benchmark::State& state) {
  (void)act_rules();  // compiled once per process, as in the shell
  const std::string text = plain_text_of_2000_units();
  for (auto _ : state) benchmark::DoNotOptimize(typed_text_secret_kind(text));
}
BENCHMARK(BM_TypedTextScan2000)->Unit(benchmark::kMicrosecond);

WindowTree read_of_400(bool changed) {
  WindowTree tree;
  tree.tree_gen = "0123456789abcdef";
  tree.window.title = "Document";
  for (std::uint32_t i = 0; i < 400; ++i) {
    AxNode n;
    n.id = i;
    n.depth = i == 0 ? 0 : 1 + i % 6;
    n.role = "AXButton";
    n.title = "Button number " + std::to_string(i);
    n.value = changed ? "new" : "old";
    n.actions = {"AXPress"};
    n.fingerprint = fnv1a64_hex("node" + std::to_string(i));
    tree.nodes.push_back(std::move(n));
  }
  return tree;
}

void BM_DiffTree400(benchmark::State& state) {
  const WindowTree before = read_of_400(false);
  // Every node changed: the worst case of the linear scan (each node compared with all 400).
  const WindowTree after = read_of_400(true);
  for (auto _ : state) benchmark::DoNotOptimize(diff_tree(&before, after));
}
BENCHMARK(BM_DiffTree400)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
