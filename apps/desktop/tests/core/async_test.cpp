#include "core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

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

// Where a coroutine goes on after a blocking job, and what it gets, for both kinds of await.
struct Resumed {
  Result<int> answer;
  bool on_job_thread = false;
  bool on_worker = false;
};

enum class Await { Blocking, ThenAnswer };

template <class F>
asio::awaitable<Result<int>> await_job(Await kind, asio::thread_pool& pool, F job) {
  if (kind == Await::Blocking) co_return co_await blocking(pool, std::move(job));
  co_return co_await blocking_then_answer(pool, std::move(job));
}

template <class F>
asio::awaitable<Resumed> resume_after(Runtime& rt, asio::thread_pool& pool, Await kind, F job) {
  std::thread::id job_thread;
  auto answer = co_await await_job(kind, pool, [&job_thread, job = std::move(job)] {
    job_thread = std::this_thread::get_id();
    return job();
  });
  co_return Resumed{std::move(answer), std::this_thread::get_id() == job_thread,
                    rt.io().get_executor().running_in_this_thread()};
}

TEST(Blocking, ResumesOnAWorkerOrOnTheJobsThreadAsAsked) {
  struct Case {
    Await kind;
    bool on_job_thread;
  };
  for (const Case& c : {Case{Await::Blocking, false}, Case{Await::ThenAnswer, true}}) {
    SCOPED_TRACE(c.on_job_thread ? "blocking_then_answer" : "blocking");
    Runtime rt(2, 2);
    Resumed r = run_sync(rt, resume_after(rt, rt.pool(), c.kind, [] { return 7; }));
    ASSERT_TRUE(r.answer.ok());
    EXPECT_EQ(*r.answer, 7);
    EXPECT_EQ(r.on_job_thread, c.on_job_thread);
    EXPECT_EQ(r.on_worker, !c.on_job_thread);

    // A job that throws answers an error, the coroutine going on where it would have.
    Resumed failed = run_sync(
        rt, resume_after(rt, rt.pool(), c.kind, []() -> int { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(failed.answer.ok());
    EXPECT_EQ(failed.answer.error().message, "the blocking job failed");
    EXPECT_EQ(failed.on_job_thread, c.on_job_thread);
  }
}

// A job dropped with its pool answers the dropped-job error, and the coroutine goes on on a worker
// for both kinds of await, never on the thread that drops the pool.
TEST(Blocking, ADroppedJobResumesWithAnErrorOnAWorker) {
  for (Await kind : {Await::Blocking, Await::ThenAnswer}) {
    SCOPED_TRACE(kind == Await::Blocking ? "blocking" : "blocking_then_answer");
    Runtime rt(1, 1);
    auto pool = std::make_unique<asio::thread_pool>(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Occupy the pool's only thread, then queue a job that is dropped when the pool goes away.
    asio::post(*pool, [released] { released.wait(); });
    std::promise<Resumed> outcome;
    auto f = outcome.get_future();
    rt.spawn([](Runtime& rt, asio::thread_pool& pool, Await kind,
                std::promise<Resumed> out) -> asio::awaitable<void> {
      out.set_value(co_await resume_after(rt, pool, kind, [] { return 1; }));
    }(rt, *pool, kind, std::move(outcome)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool->stop();
    release.set_value();
    pool.reset();
    Resumed r = f.get();
    ASSERT_FALSE(r.answer.ok());
    EXPECT_EQ(r.answer.error().message, kDroppedJob);
    EXPECT_TRUE(r.on_worker);
  }
}

// Replies handed out by the coroutines that await them, for a test to answer or drop.
class ReplyBox {
 public:
  void put(Reply<int> reply) {
    {
      std::lock_guard lk(m_mutex);
      m_replies.push_back(std::move(reply));
    }
    m_cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(m_mutex);
    return m_cv.wait_for(lk, std::chrono::seconds(10), [&] { return m_replies.size() >= n; });
  }
  std::vector<Reply<int>> take() {
    std::lock_guard lk(m_mutex);
    return std::exchange(m_replies, {});
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Reply<int>> m_replies;
};

struct Replied {
  int value = 0;
  bool on_worker = false;
};

asio::awaitable<Replied> await_boxed(Runtime& rt, ReplyBox& box, int fallback) {
  auto start = [&box](Reply<int> reply) { box.put(std::move(reply)); };
  const int value = co_await await_reply(fallback, std::move(start));
  co_return Replied{value, rt.io().get_executor().running_in_this_thread()};
}

std::future<Replied> start_waiting(Runtime& rt, ReplyBox& box, int fallback) {
  std::promise<Replied> out;
  auto f = out.get_future();
  rt.spawn([](Runtime& rt, ReplyBox& box, int fallback,
              std::promise<Replied> out) -> asio::awaitable<void> {
    out.set_value(co_await await_boxed(rt, box, fallback));
  }(rt, box, fallback, std::move(out)));
  return f;
}

// The first answer counts, from whichever thread; a reply whose every copy goes unanswered gives
// the fallback. Either way the coroutine goes on on a worker, not on the answering thread.
TEST(AwaitReply, TheFirstAnswerOrTheFallbackOnAWorker) {
  struct Case {
    const char* label;
    std::function<void(Reply<int>)> answer;
    int expected;
  };
  const std::vector<Case> cases = {
      {"answered twice",
       [](Reply<int> r) {
         r(7);
         r(8);
       },
       7},
      {"answered by a copy", [](const Reply<int>& r) { std::thread([r] { r(9); }).join(); }, 9},
      {"dropped", [](Reply<int>) {}, -1},
      {"a copy dropped, then answered",
       [](const Reply<int>& r) {
         auto copy = std::make_unique<Reply<int>>(r);
         copy.reset();
         r(3);
       },
       3},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ReplyBox box;
    auto f = start_waiting(rt, box, -1);
    ASSERT_TRUE(box.wait_for(1));
    auto replies = box.take();
    std::thread answering([&] { c.answer(std::move(replies.front())); });
    answering.join();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Replied r = f.get();
    EXPECT_EQ(r.value, c.expected);
    EXPECT_TRUE(r.on_worker);
  }
}

// Coroutines waiting for replies hold no thread: with one worker and one pool thread and many
// waiting, a blocking job still runs and its coroutine answers; then every waiter gets its answer.
TEST(AwaitReply, ManyWaitersHoldNoThread) {
  constexpr int kWaiters = 16;
  Runtime rt(1, 1);
  ReplyBox box;
  std::vector<std::future<Replied>> waiting;
  for (int i = 0; i < kWaiters; ++i) waiting.push_back(start_waiting(rt, box, -1));
  ASSERT_TRUE(box.wait_for(kWaiters));

  std::promise<Result<int>> job_answer;
  auto job = job_answer.get_future();
  rt.spawn([](Runtime& rt, std::promise<Result<int>> out) -> asio::awaitable<void> {
    out.set_value(co_await blocking(rt.pool(), [] { return 5; }));
  }(rt, std::move(job_answer)));
  ASSERT_EQ(job.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*job.get(), 5);
  for (const auto& f : waiting) {
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  auto replies = box.take();
  for (int i = 0; i < kWaiters; ++i) replies[static_cast<std::size_t>(i)](i);
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_EQ(waiting[static_cast<std::size_t>(i)].wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    EXPECT_EQ(waiting[static_cast<std::size_t>(i)].get().value, i);
  }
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
