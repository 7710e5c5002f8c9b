// The capture of a command's standard output and standard error: one reader thread per pipe,
// each keeping the first 16 KiB and discarding the rest, so that the command never blocks on a
// full pipe.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/result.hpp"

namespace velmora {

inline constexpr std::size_t kOutputKeepBytes = 16384;
inline constexpr std::size_t kOutputReadBytes = 8192;

// What one output reader hands back.
struct CapturedOutput {
  std::string bytes;  // at most 16,384
  bool truncated = false;
};

// Reads a pipe to its end (or first error) keeping the first 16,384 bytes and discarding the
// rest, then closes it. When `stop_fd` becomes readable it stops at once and hands over what it
// has read so far.
CapturedOutput read_output(Fd fd, int stop_fd);

// One output pipe's reader thread. A byte written to its stop pipe makes it hand over what it has
// read so far, so that no reader outlives its run even when someone outside the run holds the
// pipe open. Dropping it stops and joins the thread.
class OutputReader {
 public:
  static Result<std::unique_ptr<OutputReader>> start(Fd fd);

  explicit OutputReader(Fd stop_write) : m_stop(std::move(stop_write)) {}
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader();

  // What was read by `deadline`; a stream still open then is cut there and counts as truncated.
  // Called once.
  CapturedOutput collect(MonotonicClock::time_point deadline);

 private:
  void stop();

  Fd m_stop;
  std::future<CapturedOutput> m_result;
  std::thread m_thread;
};

}  // namespace velmora
