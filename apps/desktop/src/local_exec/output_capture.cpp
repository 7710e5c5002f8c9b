/*
 * Captures one output pipe on its own thread so the command never blocks on a full pipe. start
 * creates a stop pipe and the thread; the thread runs read_output and hands the result through a
 * promise. collect waits for that result until a deadline, then writes to the stop pipe and joins.
 * The destructor stops and joins only if collect never joined.
 */
#include "local_exec/output_capture.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "spawn_disclaim/spawn.hpp"

namespace velmora {

CapturedOutput read_output(Fd fd, int stop_fd) {
  CapturedOutput out;
  out.bytes.reserve(kOutputKeepBytes);
  char piece[kOutputReadBytes];
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe wins even when output is still pending, so a late stop can drop unread bytes.
    if (fds[1].revents != 0) break;  // asked to hand over now
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t got = static_cast<std::size_t>(n);
    // Reading continues past the 16,384 kept bytes so the writer is drained. For example, reads of
    // 8192, 8192 and 100 keep 16,384 bytes and set truncated.
    std::size_t room = kOutputKeepBytes - out.bytes.size();
    if (got > room) out.truncated = true;
    out.bytes.append(piece, std::min(got, room));
  }
  return out;  // the pipe closes with `fd`
}

Result<std::unique_ptr<OutputReader>> OutputReader::start(Fd fd) {
  auto stop = spawn::make_pipe();
  if (!stop.ok()) return stop.error();
  auto reader = std::make_unique<OutputReader>(std::move(stop->write));
  std::promise<CapturedOutput> promise;
  reader->m_result = promise.get_future();
  try {
    reader->m_thread = std::thread([fd = std::move(fd), stop_read = std::move(stop->read),
                                    promise = std::move(promise)]() mutable {
      // The pipe is closed before the result is handed over, so a finished run holds no
      // descriptor.
      promise.set_value(read_output(std::move(fd), stop_read.get()));
    });
  } catch (const std::system_error& e) {
    // The reader made above is dropped here. Its thread never started, so the destructor does not
    // join.
    return os_error(e.code().value());
  }
  return reader;
}

OutputReader::~OutputReader() {
  if (m_thread.joinable()) {
    stop();
    m_thread.join();
  }
}

CapturedOutput OutputReader::collect(MonotonicClock::time_point deadline) {
  bool late = m_result.wait_until(deadline) != std::future_status::ready;
  // The stop byte makes read_output return promptly, so the get() below does not wait for a pipe
  // someone else holds open.
  if (late) stop();
  CapturedOutput out;
  try {
    out = m_result.get();
  } catch (const std::future_error&) {
    out = {"", true};  // the reader ended without sending
  }
  // Safe to join here because the value is only set as the thread's last act.
  m_thread.join();
  if (late) out.truncated = true;
  return out;
}

void OutputReader::stop() {
  char byte = 0;
  while (::write(m_stop.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace velmora
