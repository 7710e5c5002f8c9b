#include "core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace velmora {
namespace {

template <class T>
T run_sync(Runtime& rt, asio::awaitable<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn([](asio::awaitable<T> t, std::promise<T> p) -> asio::awaitable<void> {
    p.set_value(co_await std::move(t));
  }(std::move(task), std::move(p)));
  return f.get();
}

TEST(Blocking, ReturnsTheJobsValue) {
  Runtime rt(2, 2);
  auto r = run_sync(rt, [](Runtime& rt) -> asio::awaitable<Result<int>> {
    co_return co_await blocking(rt.pool(), [] { return 42; });
  }(rt));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

TEST(Blocking, ADroppedJobResumesWithAnError) {
  Runtime rt(1, 1);
  auto pool = std::make_unique<asio::thread_pool>(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Occupy the pool's only thread, then queue a job that is dropped when the pool goes away.
  asio::post(*pool, [released] { released.wait(); });
  std::promise<Result<int>> outcome;
  auto f = outcome.get_future();
  rt.spawn([](asio::thread_pool& pool, std::promise<Result<int>> out) -> asio::awaitable<void> {
    out.set_value(co_await blocking(pool, [] { return 1; }));
  }(*pool, std::move(outcome)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pool->stop();
  release.set_value();
  pool.reset();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kDroppedJob);
}

TEST(AsyncMutex, ServesWaitersInOrderAndReleasesOnEveryPath) {
  Runtime rt(4, 1);
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int i = 0; i < 5; ++i) {
    rt.spawn([](AsyncMutex& m, int i, std::mutex& om, std::vector<int>& order,
                std::atomic<int>& done, std::promise<void>& all) -> asio::awaitable<void> {
      {
        auto guard = co_await m.lock();
        std::lock_guard lk(om);
        order.push_back(i);
      }
      // Signalled once the guard is gone, so the last release happens before the check below.
      if (++done == 5) all.set_value();
    }(m, i, order_mutex, order, done, all_done));
    // Let each waiter queue up before the next one starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(order.empty());
  first->release();
  all_done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace velmora
