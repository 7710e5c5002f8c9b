/*
 * Checks Guarded: lock() returns an accessor that holds the lock for its lifetime, and with() runs
 * a function on the value under the lock and returns what the function returns.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(Guarded, ChangesFromManyThreadsAreNeverLost) {
  Guarded<std::vector<int>> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&values, t] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
          values.with([&](std::vector<int>& v) { v.push_back(t); });
        } else {
          // Even iterations use with() and odd ones use lock(), so both ways of access are mixed
          // under contention.
          values.lock()->push_back(t);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads × 2000 pushes = 8000 elements, so no push was lost.
  EXPECT_EQ(values.lock()->size(), 8000u);
}

TEST(Guarded, AnAccessorHoldsTheLockUntilItGoes) {
  Guarded<std::string> text(std::string("before"));
  std::atomic<bool> reached{false};
  std::thread other;
  {
    auto locked = text.lock();
    other = std::thread([&] {
      text.with([](std::string& s) { s += "+other"; });
      reached.store(true);
    });
    // The other thread waits for the lock: nothing it does can land before this change.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(reached.load());
    *locked = "mine";
  }
  other.join();
  EXPECT_TRUE(reached.load());
  EXPECT_EQ(*text.lock(), "mine+other");
}

TEST(Guarded, WithAnswersWhatTheFunctionReturns) {
  Guarded<int> n(41);
  // ++v returns the new value 42, which with() passes back, and the change stays in the guarded
  // int.
  EXPECT_EQ(n.with([](int& v) { return ++v; }), 42);
  EXPECT_EQ(*n.lock(), 42);
}

}  // namespace
}  // namespace velmora
