// A thousand window reads of the fixture app over the real accessibility bus: the backend's
// connections, caches and handles must not grow the process — the descriptor and thread counts
// after the loop are those after the first read. Runs inside run_e2e.sh.
#include <gtest/gtest.h>

#include "../support/process_counts.hpp"
#include "fixture_suite.hpp"
#include "local_app/window_read.hpp"

namespace velmora::atspi {
namespace {

class FixtureReadLeaks : public FixtureApp {};

TEST_F(FixtureReadLeaks, ThousandReadsKeepDescriptorsAndThreadsFlat) {
  auto read_once = [] {
    auto result = read_window(*s_ax, kFixtureId, 12, 400);
    auto* snap = std::get_if<WindowSnapshot>(&result);
    return snap ? snap->nodes.size() : 0;
  };
  // The first read opens the app's own connection and fills the caches.
  const std::size_t nodes = read_once();
  ASSERT_GT(nodes, 1u);
  const int descriptors = testing::open_descriptors();
  const int threads = testing::live_threads();

  for (int i = 0; i < 1000; ++i) ASSERT_EQ(read_once(), nodes) << i;

  EXPECT_EQ(testing::open_descriptors(), descriptors);
  EXPECT_EQ(testing::live_threads(), threads);
}

}  // namespace
}  // namespace velmora::atspi
