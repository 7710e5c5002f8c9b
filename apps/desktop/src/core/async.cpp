/*
 * Starts worker threads that each run the io_context, which the work guard keeps from returning
 * while idle, and stops them once, with the blocking pool first.
 */
#include "core/async.hpp"

namespace velmora {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_work(asio::make_work_guard(m_io)), m_pool(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = 1;
  m_workers.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    m_workers.emplace_back([this] { m_io.run(); });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  if (m_stopped) return;
  // Set first, so the destructor's call after an explicit shutdown returns at once.
  m_stopped = true;
  m_pool.stop();
  m_pool.join();
  m_work.reset();
  m_io.stop();
  for (auto& t : m_workers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velmora
