/*
 * Replaces every ill-formed UTF-8 sequence in captured output with a replacement sequence, copying
 * well-formed ones unchanged. lead_rule gives the length and the allowed second-byte range for
 * each lead byte, and later continuation bytes must lie in 0x80–0xBF.
 */
#include "local_exec/utf8_lossy.hpp"

namespace velmora {

namespace {

// Where a well-formed UTF-8 sequence's second byte must lie, by its lead byte; length 0 for a
// byte that cannot lead.
struct LeadRule {
  int length;
  unsigned char low;
  unsigned char high;
};

LeadRule lead_rule(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    LeadRule rule = lead_rule(b);
    // j ends just past the bytes consumed. A byte that cannot lead consumes only itself, giving
    // one replacement per such byte.
    std::size_t j = i + 1;
    bool whole = rule.length > 0;
    for (int k = 1; whole && k < rule.length; ++k, ++j) {
      if (j >= bytes.size()) {
        whole = false;
        break;
      }
      auto c = static_cast<unsigned char>(bytes[j]);
      unsigned char low = k == 1 ? rule.low : 0x80;
      unsigned char high = k == 1 ? rule.high : 0xBF;
      // "E2 41": the second byte fails, the break comes before ++j, and j = i + 1, so 0x41 is then
      // copied as ASCII. "E2 82" at the end passes k = 1, then runs out, giving one replacement
      // for both bytes.
      if (c < low || c > high) whole = false;
      if (!whole) break;
    }
    if (whole) {
      text.append(bytes.substr(i, j - i));
    } else {
      text.append(kReplacement);  // one replacement for the longest valid beginning
    }
    i = j;
  }
  return text;
}

}  // namespace velmora
