// Random bytes from the system's random source (getentropy).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/result.hpp"

namespace velmora {

// Fills `out`, asking for at most 256 bytes per call.
Result<void> random_bytes(std::span<std::byte> out);

// `n` random bytes as 2n lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t n);

// Lower-case hexadecimal digits of `bytes`, two per byte in order.
std::string to_lower_hex(std::span<const std::byte> bytes);

// Prints `message` and the error's text on standard error and stops the process at once, without
// unwinding (the fatal path of the shell).
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, const Error& error);

}  // namespace velmora
