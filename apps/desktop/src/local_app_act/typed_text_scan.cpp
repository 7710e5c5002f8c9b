#include "local_app_act/typed_text_scan.hpp"

#include <cstdint>

#include "local_app/text_rules.hpp"
#include "local_app_act/act_rules.hpp"

namespace velmora {
namespace {

bool is_invisible(char32_t cp) {
  return cp == 0x00AD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string strip_invisible_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (Utf8Char c : Utf8Chars(text)) {
    if (is_invisible(c.code_point)) continue;
    // A bad byte goes out as U+FFFD: copied as is, it could join the bytes around a dropped
    // character into another invisible one.
    if (c.size == 1 && c.code_point == 0xFFFD) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(text.substr(c.offset, c.size));
    }
  }
  return out;
}

bool luhn_passes(std::string_view ascii_digits) {
  unsigned sum = 0;
  std::size_t position = 0;
  for (auto it = ascii_digits.rbegin(); it != ascii_digits.rend(); ++it, ++position) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (position % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

std::optional<std::string> typed_text_secret_kind(std::string_view text) {
  const std::string cleaned = strip_invisible_chars(text);
  const ActRules& rules = act_rules();
  for (const auto& shape : rules.secret_shapes) {
    if (shape.regex.search(cleaned)) return std::string(shape.kind);
  }
  // Card numbers: non-overlapping matches, left to right; only ASCII digits count, since the
  // pattern's \d also admits the digits of other scripts.
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    auto match = rules.card_pattern.find(cleaned, start);
    if (!match) break;
    std::string digits;
    for (std::size_t i = match->begin; i < match->end; ++i) {
      if (cleaned[i] >= '0' && cleaned[i] <= '9') digits.push_back(cleaned[i]);
    }
    if (digits.size() >= 13 && digits.size() <= 19 && luhn_passes(digits)) return "card";
    start = match->end > match->begin ? match->end : match->begin + 1;
  }
  return std::nullopt;
}

std::string secret_refusal_message(std::string_view kind) {
  std::string message = "that text looks like a secret (";
  message.append(kind).append("); a Bot never types one into an app");
  return message;
}

}  // namespace velmora
