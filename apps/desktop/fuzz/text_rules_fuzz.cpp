// The text rules on arbitrary bytes, each checked against what it promises: cleaning never keeps
// a refused or control character, capping stays within 200 UTF-16 units and keeps the text
// well-formed, bundle ids follow their syntax, words are non-empty pieces of the text.
#include <cstdint>
#include <string>
#include <vector>

#include "char_count.hpp"
#include "fuzz_check.hpp"
#include "local_app/text_rules.hpp"
#include "local_app_act/act_rules.hpp"

using namespace velmora;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The reference that is_bundle_id is held to: 1 to 255 bytes, split on dots into parts that are
// each non-empty, begin with an ASCII letter or digit and hold only those, '-' and '_'. Example:
// "a.b-c" passes; "a..b", ".a" and "a." fail on an empty part, and "-a" fails on its first
// character.
bool bundle_id_syntax(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty() || !is_ascii_alnum(part[0])) return false;
    for (char c : part)
      if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 1;
}

// Cleaning with the cap `n`: the output has at most `n` characters as fuzz::char_count counts
// them, passes is_safe_text, and holds no C0 control, no DEL or C1 control (0x7F to 0x9F) and no
// refused character.
void check_clean(std::string_view text, std::size_t n) {
  const std::string out = clean_text(text, n);
  FUZZ_CHECK(fuzz::char_count(out) <= n);
  FUZZ_CHECK(is_safe_text(out));
  for (Utf8Char c : Utf8Chars(out)) {
    FUZZ_CHECK(c.code_point >= 0x20 && !(c.code_point >= 0x7F && c.code_point <= 0x9F));
    FUZZ_CHECK(!is_refused_char(c.code_point));
  }
  if (fuzz::valid_utf8(text)) FUZZ_CHECK(fuzz::valid_utf8(out));
}

// Text within kAxTextCap UTF-16 units must come back unchanged; longer text must come back as a
// byte prefix of the input followed by U+2026, still within the cap.
void check_cap(std::string_view text) {
  const std::string out = cap_ax_text(text);
  FUZZ_CHECK(utf16_len(out) <= kAxTextCap);
  if (fuzz::valid_utf8(text)) FUZZ_CHECK(fuzz::valid_utf8(out));
  if (utf16_len(text) <= kAxTextCap) {
    FUZZ_CHECK(out == text);
  } else {
    constexpr std::string_view kEllipsis = "\u2026";
    FUZZ_CHECK(out.ends_with(kEllipsis));
    FUZZ_CHECK(text.starts_with(std::string_view(out).substr(0, out.size() - kEllipsis.size())));
  }
}

// Words must be non-empty and together no longer in bytes than the text. When text_has_class_word
// says yes, at least one word of the lower-cased text must lie in one of the class word sets.
void check_words(std::string_view text) {
  std::size_t bytes = 0;
  for (const auto& word : split_words(text)) {
    FUZZ_CHECK(!word.empty());
    if (fuzz::valid_utf8(text)) FUZZ_CHECK(fuzz::valid_utf8(word));
    bytes += word.size();
  }
  FUZZ_CHECK(bytes <= text.size());

  if (text_has_class_word(text)) {
    bool found = false;
    for (const auto& word : split_words(to_lower(text))) {
      for (const WordSet& set : act_rules().class_words) found = found || set.contains(word);
    }
    FUZZ_CHECK(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // The reference for is_safe_text: the text is safe exactly when no decoded character is refused.
  bool refused = false;
  for (Utf8Char c : Utf8Chars(text)) refused = refused || is_refused_char(c.code_point);
  FUZZ_CHECK(is_safe_text(text) == !refused);

  // The cap is the first byte mod 64, so 0 to 63 (byte 0x41, which is 65, gives 1); an empty input
  // uses 0. The second call sets no cap in effect.
  check_clean(text, size == 0 ? 0 : data[0] % 64);
  check_clean(text, SIZE_MAX);
  check_cap(text);
  FUZZ_CHECK(is_bundle_id(text) == bundle_id_syntax(text));
  // The reference for fits_label: within kLabelCap UTF-16 units and safe.
  FUZZ_CHECK(fits_label(text) == (utf16_len(text) <= kLabelCap && is_safe_text(text)));

  // The trimmed text must be a view inside the input, and must not begin with white space.
  const std::string_view trimmed = trim_white_space(text);
  FUZZ_CHECK(trimmed.data() >= text.data() &&
             trimmed.data() + trimmed.size() <= text.data() + text.size());
  if (!trimmed.empty()) {
    FUZZ_CHECK(!is_white_space(decode_utf8_at(trimmed, 0).code_point));
  }
  const std::string lower = to_lower(text);
  if (fuzz::valid_utf8(text)) FUZZ_CHECK(fuzz::valid_utf8(lower));

  // The bytes as a menu path, one item a line.
  std::vector<std::string> items;
  // Splits on '\n': "a\n\nb" gives "a", "", "b". A trailing newline adds no empty item, because
  // the loop stops once `start` reaches the end, and an empty input gives no items.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    items.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The reference for bad_menu_path: an item that is empty, longer than kLabelCap UTF-16 units or
  // unsafe makes the path bad; a path with no items is not bad.
  bool bad = false;
  for (const auto& item : items)
    bad = bad || item.empty() || utf16_len(item) > kLabelCap || !is_safe_text(item);
  FUZZ_CHECK(bad_menu_path(items) == bad);

  check_words(text);
  return 0;
}
