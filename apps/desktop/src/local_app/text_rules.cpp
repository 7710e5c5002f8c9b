/*
 * Carries out the text helpers over UTF-8. decode_utf8_at is the base: Utf8Chars steps with it,
 * and length counts, safety checks, cleaning, capping and trimming walk the text one character at
 * a time, so a bad byte becomes one U+FFFD of size 1 and each step moves forward. ICU supplies the
 * case mapping and the White_Space and Default_Ignorable properties.
 */
#include "local_app/text_rules.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace velmora {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

// Example: C0 80 gives size 2 and code point 0, below the minimum 0x80, so this overlong form
// decodes as U+FFFD of size 1; ED A0 80 gives 0xD800, a surrogate, and is refused the same way.
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset) {
  const Utf8Char bad{kReplacement, offset, 1};
  const auto b0 = static_cast<unsigned char>(text[offset]);
  if (b0 < 0x80) return {b0, offset, 1};

  std::size_t size = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // Fewer bytes remain than the lead byte announces: only the lead byte is bad, and the next step
  // starts right after it.
  if (text.size() - offset < size) return bad;
  for (std::size_t k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(text[offset + k]);
    if (!is_continuation(b)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, offset, size};
}

// The byte count follows the range, e.g. 0xFFFD is below 0x10000 and takes the three bytes EF BF
// BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- Unicode helpers -------------------------------------------------------------------------

std::string to_lower(std::string_view text) {
  // ASCII needs no tables; most bundle ids and button titles are ASCII.
  bool ascii = true;
  // An all-ASCII text is lower-cased byte by byte, A-Z only; one byte of 0x80 or more sends the
  // whole text through ICU.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // The root locale: the language-neutral full mapping, with no Turkish or Lithuanian tailoring.
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    // Only reachable on allocation failure or a text over 2 GiB: map character by character.
    out.clear();
    for (Utf8Char c : Utf8Chars(text))
      append_utf8(out, static_cast<char32_t>(u_tolower(c.code_point)));
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE);
}

// Leading characters are decoded forward; a trailing one is found by stepping back over at most
// three continuation bytes to its lead byte. Example: a text ending in E3 80 80 (U+3000) steps
// back to E3, decodes three bytes ending exactly at `end`, and loses them.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8_at(text, begin);
    if (!is_white_space(c.code_point)) break;
    begin += c.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    Utf8Char c = decode_utf8_at(text, start);
    if (start + c.size != end) {
      // The bytes before `end` are not one well-formed character: the last byte reads as U+FFFD.
      c = Utf8Char{kReplacement, end - 1, 1};
    }
    if (!is_white_space(c.code_point)) break;
    end = c.offset;
  }
  return text.substr(begin, end - begin);
}

bool is_invisible_char(char32_t cp) {
  return u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_blank_text(std::string_view text) {
  for (Utf8Char c : Utf8Chars(text)) {
    if (!is_white_space(c.code_point) && !is_invisible_char(c.code_point)) return false;
  }
  return true;
}

// ---- The text rules --------------------------------------------------------------------------

std::size_t utf16_len(std::string_view text) {
  // Each bad byte counts as one unit, since it reads as U+FFFD.
  std::size_t units = 0;
  for (Utf8Char c : Utf8Chars(text)) units += c.code_point < 0x10000 ? 1 : 2;
  return units;
}

bool is_refused_char(char32_t cp) {
  // C0 controls except tab and line feed; delete and the C1 controls.
  if (cp < 0x20) return cp != 0x09 && cp != 0x0A;
  if (cp >= 0x7F && cp <= 0x9F) return true;
  switch (cp) {
    // White space other than the ASCII space.
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    // Soft hyphen, format characters and fillers that render as nothing.
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x115F:
    case 0x1160:
    case 0x180E:
    case 0x2800:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
    case 0xE0001:
      return true;
    default:
      break;
  }
  const auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  // U+2000-U+200A spaces and U+200B-U+200F zero-width and directional marks form one range.
  return in(0x2000, 0x200F) || in(0x0600, 0x0605) || in(0x202A, 0x202E) || in(0x2060, 0x2064) ||
         in(0x2066, 0x206F) || in(0xFFF9, 0xFFFB) || in(0xE0020, 0xE007F);
}

bool is_safe_text(std::string_view text) {
  for (Utf8Char c : Utf8Chars(text)) {
    if (is_refused_char(c.code_point)) return false;
  }
  return true;
}

// `n` counts kept characters, not bytes or units: n = 0 gives the empty text, and dropped
// characters do not count toward it.
std::string clean_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  for (Utf8Char c : Utf8Chars(text)) {
    if (kept == n) break;
    // Tab and line feed pass is_refused_char but are dropped here, so neither survives in the
    // result.
    const bool control = c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F);
    if (control || is_refused_char(c.code_point)) continue;
    // A bad byte goes out as U+FFFD: copied as is, it could join the bytes around a dropped
    // character into a character that must be dropped.
    if (c.size == 1 && c.code_point == 0xFFFD) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(text.substr(c.offset, c.size));
    }
    ++kept;
  }
  return out;
}

// Example with n = 3: "ab\ncd" without marks drops the line feed and shows "abc" with left_out 1;
// with marks it shows "ab⏎" and left_out 2. Characters past `n` are still filtered, so left_out
// counts only what would have been kept.
ShownText shown_text(std::string_view text, std::size_t n, bool marks) {
  ShownText shown;
  std::size_t kept = 0;
  for (Utf8Char c : Utf8Chars(text)) {
    std::string_view mark;
    if (marks && c.code_point == 0x0A) mark = "\u23CE";
    if (marks && c.code_point == 0x09) mark = "\u21E5";
    const bool control = c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F);
    if (mark.empty() && (control || is_refused_char(c.code_point))) continue;
    if (kept++ >= n) {
      ++shown.left_out;
    } else if (!mark.empty()) {
      shown.text.append(mark);
    } else if (c.size == 1 && c.code_point == 0xFFFD) {
      append_utf8(shown.text, 0xFFFD);  // a bad byte, as in clean_text
    } else {
      shown.text.append(text.substr(c.offset, c.size));
    }
  }
  return shown;
}

std::string left_out_note(std::size_t left_out) {
  if (left_out == 0) return {};
  return " \u2026 and " + std::to_string(left_out) +
         (left_out == 1 ? " more character" : " more characters");
}

// Stops before the character that would bring the count to 200, leaving room for the one-unit "…".
// Example: 250 ASCII characters keep 199 and end at 200 units; 198 ASCII characters followed by
// one above U+FFFF keep only the 198, since that character would reach 200.
std::string cap_ax_text(std::string_view text) {
  if (utf16_len(text) <= kAxTextCap) return std::string(text);
  std::size_t units = 0;
  std::size_t end = 0;
  for (Utf8Char c : Utf8Chars(text)) {
    const std::size_t next = units + (c.code_point < 0x10000 ? 1 : 2);
    if (next >= kAxTextCap) break;
    units = next;
    end = c.offset + c.size;
  }
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

// Parts are split on '.', so a leading, trailing or doubled dot makes an empty part and fails:
// "com.example.app" passes with three parts, "com..app" and "app." do not. The 255 limit counts
// bytes.
bool is_bundle_id(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  const auto is_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !is_alnum(part.front())) return false;
    for (char c : part.substr(1)) {
      if (!is_alnum(c) && c != '-' && c != '_') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 1;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool fits_label(std::string_view text) {
  return utf16_len(text) <= kLabelCap && is_safe_text(text);
}

// Unlike fits_label, an empty item is refused.
bool bad_menu_path(std::span<const std::string> items) {
  for (const std::string& item : items) {
    if (item.empty() || utf16_len(item) > kLabelCap || !is_safe_text(item)) return true;
  }
  return false;
}

}  // namespace velmora
