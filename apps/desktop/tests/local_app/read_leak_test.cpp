// A thousand window reads through local_app_ask and local_app_run on a real runtime over the fake
// desktop: no accessibility handle may outlive its read, and nothing else may pile up — no
// descriptor, no thread, no unspent grant, no remembered read beyond one per app.
#include <gtest/gtest.h>

#include <string>

#include "local_app/read_commands.hpp"
#include "local_app/state.hpp"
#include "support/command_harness.hpp"
#include "support/process_counts.hpp"

namespace velmora {
namespace {

using testing::CommandHarness;
using testing::parse_json;
using testing::read_request_json;

// A window of 1 + 4 groups of 24 controls, with a password field and an element whose value does
// not answer (the time-out path), so that every kind of read step runs each time.
std::shared_ptr<fake::FakeNode> leak_window() {
  auto window = fake::make_node("AXWindow", "Inbox");
  window->set_frame(0, 0, 800, 600);
  for (int g = 0; g < 4; ++g) {
    auto group = window->add_child("AXGroup", "Group " + std::to_string(g));
    for (int i = 0; i < 24; ++i) {
      auto control =
          group->add_child(i % 3 ? "AXButton" : "AXTextField", "Item " + std::to_string(i));
      control->set(ax::kValue, std::string("value ") + std::to_string(i));
      if (i % 3) control->actions = std::vector<std::string>{"AXPress"};
    }
  }
  auto secret = window->add_child("AXTextField", "Password");
  secret->set(ax::kSubrole, std::string("AXSecureTextField"));
  secret->set(ax::kValue, std::string("hunter2"));
  auto slow = window->add_child("AXStaticText", "Slow");
  slow->timeouts.insert(std::string(ax::kValue));
  return window;
}

TEST(ReadLeaks, ThousandReadsLeaveNothingBehind) {
  CommandHarness h;
  h.ax.add_app("com.example.mail", "Mail", 321, leak_window());
  h.local_app->prefs.lock()->enabled = true;
  const std::string request = read_request_json("com.example.mail", R"("maxNodes":400)");
  auto read_once = [&]() -> std::string {
    h.services.push_answer(platform::DialogChoice::Ok);
    auto ask = h.run(local_app_ask, parse_json(request));
    if (!ask.ok()) return "ask failed: " + ask.error().message;
    json::Value args = parse_json(request);
    args.members().emplace_back("grant", *parse_json(*ask).find("grant"));
    auto run = h.run(local_app_run, std::move(args));
    if (!run.ok()) return "run failed: " + run.error().message;
    return parse_json(*run).find("outcome")->text();
  };
  ASSERT_EQ(read_once(), "read");  // the runtime's threads and one-time set-up settle
  const int descriptors = testing::open_descriptors();
  const int threads = testing::live_threads();

  for (int i = 0; i < 1000; ++i) ASSERT_EQ(read_once(), "read") << i;

  EXPECT_EQ(h.ax.live_handles(), 0);
  EXPECT_EQ(testing::open_descriptors(), descriptors);
  EXPECT_EQ(testing::live_threads(), threads);
  EXPECT_EQ(h.local_app->grants.size(), 0u);
  EXPECT_EQ(h.local_app->last_reads.lock()->size(), 1u);
}

}  // namespace
}  // namespace velmora
