/*
 * Fills buffers from getentropy in slices of at most 256 bytes, writes bytes as lower-case hex,
 * and ends the process on fatal errors with status 101 after printing to standard error.
 */
#include "core/random.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmora {

Result<void> random_bytes(std::span<std::byte> out) {
  constexpr std::size_t kMaxPerCall = 256;  // getentropy's limit
  while (!out.empty()) {
    std::size_t n = out.size() < kMaxPerCall ? out.size() : kMaxPerCall;
    // A failed slice stops the fill and keeps errno as the Error's os_code.
    if (::getentropy(out.data(), n) != 0) return os_error(errno);
    out = out.subspan(n);
  }
  return {};
}

std::string to_lower_hex(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    auto v = std::to_integer<unsigned>(b);
    s += kHex[v >> 4];
    s += kHex[v & 0xF];
  }
  return s;
}

Result<std::string> random_hex(std::size_t n) {
  // The bytes are drawn into the string's own storage, then each becomes two digits, e.g. byte
  // 0x3a gives "3a".
  std::string raw(n, '\0');
  auto bytes = std::as_writable_bytes(std::span<char>(raw));
  TRY(random_bytes(bytes));
  return to_lower_hex(bytes);
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit runs no atexit handlers or destructors, hence the explicit fflush.
  std::_Exit(101);
}

void fatal(std::string_view message, const Error& error) {
  std::string text(message);
  text += ": ";
  text += error.message;
  fatal(text);
}

}  // namespace velmora
