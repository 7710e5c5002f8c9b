// The async runtime: a few worker threads that run the command bodies as C++20 coroutines on an
// Asio io_context, a blocking pool for calls that wait (accessibility, processes), replies that a
// coroutine awaits without holding a thread (the user's answer to a dialog), and a FIFO
// asynchronous mutex whose waiters block no thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace velmora {

// What a coroutine gets back from a blocking job that never ran or never answered.
inline constexpr std::string_view kDroppedJob = "the blocking job was cancelled before it answered";

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return m_io; }
  asio::thread_pool& pool() { return m_pool; }

  // Starts a task; nothing waits for it or cancels it (it ends on its own or with the runtime).
  void spawn(asio::awaitable<void> task) { asio::co_spawn(m_io, std::move(task), asio::detached); }

  // Stops the workers and the pool and joins them; pending jobs are dropped.
  void shutdown();

 private:
  asio::io_context m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  asio::thread_pool m_pool;
  std::vector<std::thread> m_workers;
  bool m_stopped = false;
};

namespace detail {

template <class T>
using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Where a coroutine goes on after its blocking job: back to its own executor (a worker), or on
// the pool thread that ran the job.
enum class ResumeOn { Caller, PoolThread };

// Holds the coroutine's completion handler; whoever answers first wins, and a state destroyed
// without an answer (the job was dropped with the pool) answers with the dropped-job error, always
// on the coroutine's own executor.
template <class T, class Handler>
class BlockingState {
 public:
  BlockingState(Handler h, ResumeOn resume) : m_handler(std::move(h)), m_resume(resume) {}
  ~BlockingState() {
    if (m_handler) finish(Result<T>(Error{std::string(kDroppedJob)}), ResumeOn::Caller);
  }
  void finish(Result<T> result) { finish(std::move(result), m_resume); }

 private:
  void finish(Result<T> result, ResumeOn resume) {
    if (!m_handler) return;
    auto handler = std::move(*m_handler);
    m_handler.reset();
    if (resume == ResumeOn::PoolThread) {
      std::move(handler)(std::move(result));
      return;
    }
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  std::optional<Handler> m_handler;
  ResumeOn m_resume;
};

template <class R, class F>
asio::awaitable<Result<R>> run_blocking(asio::thread_pool& pool, F fn, ResumeOn resume) {
  auto initiation = [&pool, resume](auto handler, F job) {
    using Handler = decltype(handler);
    auto state = std::make_shared<BlockingState<R, Handler>>(std::move(handler), resume);
    asio::post(pool, [state, job = std::move(job)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          state->finish(Result<R>());
        } else {
          state->finish(Result<R>(job()));
        }
      } catch (...) {
        state->finish(Result<R>(Error{"the blocking job failed"}));
      }
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<R>)>(
      initiation, asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the calling coroutine with its answer, wrapped in a
// Result; a job that was dropped (the pool stopped) or that threw resumes it with an error.
// `fn` returns R; the awaitable yields Result<R> (R may itself be a Result; it is not flattened).
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<Result<R>> blocking(asio::thread_pool& pool, F fn) {
  co_return co_await detail::run_blocking<R>(pool, std::move(fn), detail::ResumeOn::Caller);
}

// The same for a command's last blocking job, when all that is left to do is to answer: the
// coroutine goes on on the pool thread that ran the job instead of waking a worker for it (the
// answer is sooner by one thread's wake-up). What follows the await must not block, must not run
// long and must take no lock that a blocking job may hold. A job that was dropped resumes it on
// its own executor, as blocking() does.
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<Result<R>> blocking_then_answer(asio::thread_pool& pool, F fn) {
  co_return co_await detail::run_blocking<R>(pool, std::move(fn), detail::ResumeOn::PoolThread);
}

namespace detail {

template <class T>
class ReplySlot {
 public:
  virtual ~ReplySlot() = default;
  virtual void answer(T value) = 0;
};

// Holds the coroutine's completion handler until the first answer, which it posts to the
// coroutine's own executor (never runs the coroutine on the answering thread). A slot destroyed
// without an answer (every copy of the reply was dropped) answers `fallback`.
template <class T, class Handler>
class ReplyState final : public ReplySlot<T> {
 public:
  ReplyState(Handler h, T fallback) : m_handler(std::move(h)), m_fallback(std::move(fallback)) {}
  ~ReplyState() override { deliver(std::move(m_fallback)); }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  void answer(T value) override { deliver(std::move(value)); }

 private:
  void deliver(T value) {
    std::optional<Handler> handler;
    {
      std::lock_guard lk(m_mutex);
      if (!m_handler) return;
      handler.emplace(std::move(*m_handler));
      m_handler.reset();
    }
    auto ex = asio::get_associated_executor(*handler);
    asio::post(ex, [h = std::move(*handler), value = std::move(value)]() mutable {
      std::move(h)(std::move(value));
    });
  }

  std::mutex m_mutex;
  std::optional<Handler> m_handler;
  T m_fallback;
};

}  // namespace detail

// The answer to a coroutine that waits on something outside the runtime (a dialog on the main
// thread). Call it once from any thread: the value goes to the waiting coroutine on its own
// executor, later calls do nothing. Copies share one answer; when the last copy goes without
// having answered, the coroutine gets the fallback its await named, so a reply that is dropped
// never leaves the coroutine waiting. Keep it no longer than the runtime runs.
template <class T>
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplySlot<T>> slot) : m_slot(std::move(slot)) {}
  void operator()(T value) const { m_slot->answer(std::move(value)); }

 private:
  std::shared_ptr<detail::ReplySlot<T>> m_slot;
};

// Suspends the calling coroutine, holding no thread, until the Reply<T> handed to `start` is
// called (or dropped: then it yields `fallback`). `start(Reply<T>)` runs once the coroutine is
// suspended, on its thread; it must hand the reply on and return at once.
template <class T, class Start>
asio::awaitable<T> await_reply(T fallback, Start start) {
  auto initiation = [](auto handler, T fallback, Start start) {
    using Handler = decltype(handler);
    auto slot =
        std::make_shared<detail::ReplyState<T, Handler>>(std::move(handler), std::move(fallback));
    std::move(start)(Reply<T>(std::move(slot)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      initiation, asio::use_awaitable, std::move(fallback), std::move(start));
}

// An asynchronous mutex with one holder. Waiters are served in the order they asked; a waiting
// coroutine blocks no thread. The guard releases the lock on every path.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_mutex(std::exchange(o.m_mutex, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_mutex = std::exchange(o.m_mutex, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_mutex) std::exchange(m_mutex, nullptr)->unlock();
    }
    bool owns() const { return m_mutex != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_mutex(m) {}
    AsyncMutex* m_mutex = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits (without blocking a thread) until the lock is ours; resumes on the caller's executor.
  asio::awaitable<Guard> lock() {
    auto initiation = [this](auto handler) {
      using Handler = decltype(handler);
      std::unique_lock lk(m_mutex);
      if (!m_locked) {
        m_locked = true;
        lk.unlock();
        WaiterImpl<Handler>(std::move(handler)).grant(Guard(this));
        return;
      }
      m_waiters.push_back(std::make_unique<WaiterImpl<Handler>>(std::move(handler)));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
        initiation, asio::use_awaitable);
  }

  // Takes the lock when it is free at once.
  std::optional<Guard> try_lock() {
    std::lock_guard lk(m_mutex);
    if (m_locked) return std::nullopt;
    m_locked = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lk(m_mutex);
    return m_locked;
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void grant(Guard g) = 0;
  };
  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    void grant(Guard g) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(
          ex, [h = std::move(handler), g = std::move(g)]() mutable { std::move(h)(std::move(g)); });
    }
    Handler handler;
  };

  void unlock() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lk(m_mutex);
      if (m_waiters.empty()) {
        m_locked = false;
        return;
      }
      next = std::move(m_waiters.front());
      m_waiters.pop_front();
    }
    next->grant(Guard(this));  // the lock passes straight to the next waiter
  }

  mutable std::mutex m_mutex;
  bool m_locked = false;
  std::deque<std::unique_ptr<Waiter>> m_waiters;
};

}  // namespace velmora
