// The path hash of the embedded asset maps. The build-time generator and the lookup must agree on
// it bit for bit, so both include this one definition.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmora::phf {

struct PathHashes {
  std::uint32_t g = 0;   // picks the displacement pair
  std::uint32_t f1 = 0;  // with f2, displaced into the slot
  std::uint32_t f2 = 0;
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr std::uint64_t rotl64(std::uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

inline PathHashes hash_path(std::uint64_t key, std::string_view text) {
  constexpr std::uint64_t kP1 = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t kP2 = 0xc2b2ae3d27d4eb4fULL;
  std::uint64_t h = key ^ (static_cast<std::uint64_t>(text.size()) * kP1);
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word |= std::uint64_t(std::uint8_t(text[i + b])) << (8 * b);
    h = rotl64(h ^ (word * kP2), 31) * kP1;
  }
  std::uint64_t tail = 0;
  for (int b = 0; i < text.size(); ++i, ++b)
    tail |= std::uint64_t(std::uint8_t(text[i])) << (8 * b);
  h = rotl64(h ^ (tail * kP2), 29) * kP1;
  const std::uint64_t a = mix64(h ^ key);
  const std::uint64_t b = mix64(a ^ rotl64(key, 17) ^ kP2);
  return PathHashes{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
                    static_cast<std::uint32_t>(b)};
}

// The slot (before reduction modulo the slot count) for a path with displacement pair (d1, d2);
// arithmetic wraps at 32 bits.
constexpr std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1,
                                 std::uint32_t d2) {
  return d2 + f1 * d1 + f2;
}

}  // namespace velmora::phf
