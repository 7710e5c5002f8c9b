// Clocks: the wall clock of request expiry, and the monotonic clock of grant lifetimes.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

// Milliseconds since the Unix epoch from the wall clock, rounded down; 0 before the epoch.
std::uint64_t now_ms();

// CLOCK_MONOTONIC on Linux: it does not count the time the computer sleeps.
using MonotonicClock = std::chrono::steady_clock;

}  // namespace velmora
