// Window reading over the in-memory desktop: the walk of a 400-node window (attribute reads,
// fingerprints, the JSON budget and treeGen), and the JSON of its answer.
#include <benchmark/benchmark.h>

#include "local_app/window_read.hpp"
#include "platform/fake/fake_ax.hpp"

namespace velmora {
namespace {

constexpr std::string_view kApp = "com.example.bench";

// A window of 1 + 19 groups × 20 controls = 400 elements, with short texts so that the JSON
// budget is not what stops the walk.
std::shared_ptr<fake::FakeNode> bench_window() {
  auto window = fake::make_node("AXWindow", "Bench");
  window->set_frame(100, 100, 1200, 800);
  for (int g = 0; g < 19; ++g) {
    auto group = window->add_child("AXGroup", "Group " + std::to_string(g));
    group->set_frame(110, 110 + g * 30, 1000, 28);
    for (int i = 0; i < 20; ++i) {
      auto control =
          group->add_child(i % 2 ? "AXButton" : "AXStaticText", "Item " + std::to_string(i));
      control->set_frame(120 + i * 40, 112 + g * 30, 36, 20);
      control->set(ax::kEnabled, true);
      if (i % 2) control->actions = std::vector<std::string>{"AXPress"};
    }
  }
  return window;
}

void BM_ReadWindow400(benchmark::State& state) {
  fake::FakeAccessibility ax;
  ax.add_app(std::string(kApp), "Bench", 4242, bench_window());
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto result = read_window(ax, kApp, 3, 400);
    nodes = std::get<WindowSnapshot>(result).nodes.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_ReadWindow400)->Unit(benchmark::kMicrosecond);

void BM_WriteWindowTree400(benchmark::State& state) {
  fake::FakeAccessibility ax;
  ax.add_app(std::string(kApp), "Bench", 4242, bench_window());
  WindowTree tree = std::get<WindowSnapshot>(read_window(ax, kApp, 3, 400)).into_tree();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_window_tree(tree);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["nodes"] = static_cast<double>(tree.nodes.size());
}
BENCHMARK(BM_WriteWindowTree400)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
