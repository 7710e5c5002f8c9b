// Rules over text shared by the whole shell: what counts as safe text, what a bundle id looks
// like, how long labels and menu items may be, how a text read from another app is capped, and
// how a name is cleaned before a dialog or the tray shows it. Plus the Unicode helpers the rule
// code builds on (UTF-8 decoding, full lower-casing, white-space trimming).
//
// Texts are UTF-8. Lengths are counted in UTF-16 code units unless a name says characters. The
// functions keep no state and are safe to call from any thread. Ill-formed UTF-8 never crashes
// them: each bad byte reads as one U+FFFD character.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// ---- UTF-8 decoding --------------------------------------------------------------------------

// One character of a UTF-8 text: its code point and where its bytes are.
struct Utf8Char {
  char32_t code_point;
  std::size_t offset;  // byte offset of the first byte
  std::size_t size;    // 1 to 4 bytes
};

// Decodes the character at byte `offset` (which must be < text.size()). An ill-formed sequence
// (bad lead byte, truncated, overlong, surrogate, above U+10FFFF) decodes as U+FFFD of size 1.
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset);

// Range over the characters of a UTF-8 text: `for (Utf8Char c : Utf8Chars(text))`.
class Utf8Chars {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Utf8Char;
    using difference_type = std::ptrdiff_t;
    using pointer = const Utf8Char*;
    using reference = Utf8Char;

    iterator() = default;
    iterator(std::string_view text, std::size_t offset) : m_text(text), m_offset(offset) {}
    Utf8Char operator*() const { return decode_utf8_at(m_text, m_offset); }
    iterator& operator++() {
      m_offset += decode_utf8_at(m_text, m_offset).size;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return m_offset == other.m_offset; }

   private:
    std::string_view m_text;
    std::size_t m_offset = 0;
  };

  explicit Utf8Chars(std::string_view text) : m_text(text) {}
  iterator begin() const { return {m_text, 0}; }
  iterator end() const { return {m_text, m_text.size()}; }

 private:
  std::string_view m_text;
};

// Appends the UTF-8 form of `code_point` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t code_point);

// ---- Unicode helpers -------------------------------------------------------------------------

// The full Unicode lower-case mapping of every character (not ASCII folding; one character may
// become several, e.g. U+0130 becomes "i" and a combining dot).
std::string to_lower(std::string_view text);

// True for a character with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without White_Space characters at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// True for a character that shows as nothing by itself: the Default_Ignorable_Code_Point
// characters (joiners, variation selectors, fillers, tags and the like).
bool is_invisible_char(char32_t code_point);

// True when every character of the text is white space or invisible, so that it shows as an
// empty line; true for the empty text.
bool is_blank_text(std::string_view text);

// ---- The text rules --------------------------------------------------------------------------

// The UTF-16 length of the text: 1 for each character below U+10000, 2 for every other one.
std::size_t utf16_len(std::string_view text);

// True when the character is refused in safe text: controls other than tab and line feed,
// white space other than the ASCII space, and the invisible, bidirectional and filler
// characters that could disguise what a text says.
bool is_refused_char(char32_t code_point);

// True when no character of the text is refused; the empty text is safe.
bool is_safe_text(std::string_view text);

// The first `n` characters of the text that are neither control characters (tab and line feed
// included) nor refused; dropped characters leave no gap and the result is not trimmed.
std::string clean_text(std::string_view text, std::size_t n);

// A text as an approval dialog shows it: the characters that clean_text keeps, at most `n` of
// them, and how many more it would keep that are left out. With `marks`, a line feed shows as
// "⏎" and a tab as "⇥" (each one character) instead of being dropped, so that typed text shows
// all it types.
struct ShownText {
  std::string text;
  std::size_t left_out = 0;
};
ShownText shown_text(std::string_view text, std::size_t n, bool marks = false);

// What a dialog says after a text that was cut: " … and N more characters" ("character" for
// one); the empty text when nothing was left out.
std::string left_out_note(std::size_t left_out);

// Texts read from another app are capped to this many UTF-16 units.
inline constexpr std::size_t kAxTextCap = 200;

// The text when it is at most 200 UTF-16 units long, else its leading characters while they stay
// within 199 units, followed by "…". Never cuts inside a character.
std::string cap_ax_text(std::string_view text);

// True when the text has the syntax of an app id: 1 to 255 bytes, one or more dot-separated
// parts, each non-empty, starting with an ASCII letter or digit and going on with ASCII letters,
// digits, '-' or '_'. Reverse-DNS bundle ids have two or more parts; Linux apps are also known by
// one-part ids (a desktop-file id or WM_CLASS such as firefox-esr or xterm).
bool is_bundle_id(std::string_view text);

// True when every character is 0-9 or a-f (true for the empty text).
bool is_lower_hex(std::string_view text);

// Labels (a target's role and title) are at most this many UTF-16 units.
inline constexpr std::size_t kLabelCap = 200;

// At most 200 UTF-16 units and safe.
bool fits_label(std::string_view text);

// True at the first item that is empty, longer than 200 UTF-16 units or not safe; false for an
// empty list.
bool bad_menu_path(std::span<const std::string> items);

}  // namespace velmora
