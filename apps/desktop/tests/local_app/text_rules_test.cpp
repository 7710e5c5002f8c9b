/*
 * Tests the text rules used on app text and ids. UTF-8 is decoded into code points with offset and
 * size, and each ill-formed byte reads as one U+FFFD. A refused-character set sits behind
 * is_safe_text, clean_text, fits_label and bad_menu_path. cap_ax_text enforces a 200-unit UTF-16
 * limit. Bundle ids and lower-case hex are checked for syntax, and Unicode lowercasing,
 * white-space trimming and blank detection are covered too. Most tests are tables looped over,
 * with the input streamed on failure.
 */
#include "local_app/text_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Builds text from a numeric code point, for characters that have no convenient escape in these
// tables.
std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

const std::string kEmoji = "\U0001F600";  // two UTF-16 units, four bytes

// ---- decoding ----------------------------------------------------------------------------------

TEST(Utf8Decode, WellFormedCharactersOfEverySize) {
  // One character each of one, two, three and four bytes. The offsets 0, 1, 3, 6 follow from sizes
  // 1, 2, 3.
  const std::string text = "a\u00e9\u20ac" + kEmoji;
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  for (Utf8Char c : Utf8Chars(text)) {
    cps.push_back(c.code_point);
    offsets.push_back(c.offset);
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 6}));
}

// Every case fails at its first byte with size 1, so the iteration advances one byte at a time. A
// truncated four-byte sequence of three bytes thus yields three replacement characters, matching
// its byte count.
TEST(Utf8Decode, IllFormedBytesReadAsOneReplacementEach) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"lone continuation", "\x80"},          {"bad lead", "\xFF"},
      {"truncated two-byte", "\xC3"},         {"truncated four-byte", "\xF0\x9F\x98"},
      {"overlong slash", "\xC0\xAF"},         {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    const Utf8Char first = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(first.code_point, 0xFFFDu) << c.name;
    EXPECT_EQ(first.size, 1u) << c.name;
    std::size_t count = 0;
    for (Utf8Char ch : Utf8Chars(c.bytes)) {
      (void)ch;
      ++count;
    }
    EXPECT_EQ(count, c.bytes.size()) << c.name;
  }
}

// The six bytes decode as a, b and four replacements of one UTF-16 unit each, giving 6. U+FFFD is
// not refused, so the text counts as safe. Trimming and capping return the original bytes rather
// than U+FFFD.
TEST(Utf8Decode, RulesNeverCrashOnIllFormedText) {
  const std::string bad = "ab\xF0\x9F\xFF\xC3";
  EXPECT_EQ(utf16_len(bad), 6u);
  EXPECT_TRUE(is_safe_text(bad));
  EXPECT_EQ(trim_white_space(" \xC3"), "\xC3");
  EXPECT_FALSE(to_lower(bad).empty());
  EXPECT_EQ(cap_ax_text(bad), bad);
}

// ---- is_safe_text ------------------------------------------------------------------------------

TEST(IsSafeText, Table) {
  struct Case {
    std::string text;
    bool safe;
  };
  // Tab and line feed pass but carriage return does not. Invisible, bidi-control, format, tag and
  // control characters are refused, as is a NUL. U+2065, tags past U+E007F and private use
  // characters pass. Empty text is safe.
  const Case cases[] = {
      {"", true},
      {"two words", true},
      {"tab\there\nand line feeds\n", true},
      {"emoji " + kEmoji + " and \u00e9\u4e2d\u0627", true},
      {"carriage\rreturn", false},
      {"no\u00a0break", false},
      {"zero\u200bwidth", false},
      {"\ufeffbom", false},
      {"right\u202eoverride", false},
      {"word\u2060joiner", false},
      {"tag" + utf8(0xE0041), false},
      {"invisible\u2065times", true},
      {"beyond tags" + utf8(0xE0080), true},
      {"private" + utf8(0xE000), true},
      {"null" + std::string(1, '\0'), false},
      {"del\x7f", false},
      {"next line\u0085", false},
      {"soft\u00adhyphen", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_text(c.text), c.safe) << c.text;
}

TEST(IsRefusedChar, RangeBoundaries) {
  struct Case {
    char32_t cp;
    bool refused;
  };
  // Each refused range is listed with its first and last code point and the neighbours just
  // outside, so an off-by-one in any range fails here.
  const Case cases[] = {
      {0x08, true},    {0x09, false},    {0x0A, false},    {0x0B, true},     {0x0D, true},
      {0x1F, true},    {0x20, false},    {0x7E, false},    {0x7F, true},     {0x9F, true},
      {0xA0, true},    {0xA1, false},    {0xAD, true},     {0x5FF, false},   {0x600, true},
      {0x605, true},   {0x606, false},   {0x61C, true},    {0x6DD, true},    {0x70F, true},
      {0x115F, true},  {0x1160, true},   {0x1161, false},  {0x1680, true},   {0x180E, true},
      {0x1FFF, false}, {0x2000, true},   {0x200A, true},   {0x200B, true},   {0x200F, true},
      {0x2010, false}, {0x2027, false},  {0x2028, true},   {0x2029, true},   {0x202A, true},
      {0x202E, true},  {0x202F, true},   {0x2030, false},  {0x205E, false},  {0x205F, true},
      {0x2060, true},  {0x2064, true},   {0x2065, false},  {0x2066, true},   {0x206F, true},
      {0x2070, false}, {0x2800, true},   {0x2801, false},  {0x3000, true},   {0x3164, true},
      {0xFEFF, true},  {0xFFA0, true},   {0xFFF8, false},  {0xFFF9, true},   {0xFFFB, true},
      {0xFFFC, false}, {0xE0000, false}, {0xE0001, true},  {0xE0002, false}, {0xE001F, false},
      {0xE0020, true}, {0xE007F, true},  {0xE0080, false}, {0x1F600, false},
  };
  for (const Case& c : cases) {
    // Printed in hex so a failing code point reads as in the table.
    EXPECT_EQ(is_refused_char(c.cp), c.refused) << std::hex << static_cast<unsigned>(c.cp);
  }
}

// ---- clean_text --------------------------------------------------------------------------------

TEST(CleanText, Table) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  // n limits kept characters, counted as code points; refused characters are dropped, not
  // replaced. White space other than refused characters is kept untrimmed, and n = 0 gives empty
  // text.
  const Case cases[] = {
      {"Mail\tBot\n", 80, "MailBot"},
      {"Mail\tBot\n", 3, "Mai"},
      {"\t\nMail", 3, "Mai"},  // n counts kept characters, not examined ones
      {"pass\u00adword", 80, "password"},
      {"Mail Bot", 0, ""},
      {"", 5, ""},
      {"  spaced  ", 80, "  spaced  "},  // not trimmed
      {"a\rb\u202ec\u200bd\u00a0e", 80, "abcde"},
      {"\u00e9" + kEmoji + "\u4e2d", 2, "\u00e9" + kEmoji},  // characters, not units or bytes
      {"line\u2028break", 80, "linebreak"},
      // Bad bytes come out as U+FFFD, so removing U+0001 cannot join E2 and 80 80 into U+2000.
      {"a\xE2\x01\x80\x80", 80, "a\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_text(c.text, c.n), c.expected) << c.text << " n=" << c.n;
  }
}

// ---- cap_ax_text -------------------------------------------------------------------------------

TEST(CapAxText, ExactlyTwoHundredUnitsComesBackUnchanged) {
  // Exactly 200 UTF-16 units in three forms: 200 bytes, 202 bytes with an emoji of two units, and
  // 400 bytes of two-byte letters.
  const std::string ascii(200, 'a');
  EXPECT_EQ(cap_ax_text(ascii), ascii);
  const std::string with_emoji = std::string(198, 'a') + kEmoji;  // 200 units, 202 bytes
  EXPECT_EQ(cap_ax_text(with_emoji), with_emoji);
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\u00e9";  // 400 bytes but 200 units
    return s;
  }();
  EXPECT_EQ(cap_ax_text(accented), accented);
}

// Over 200 units, 199 units are kept and the one-unit ellipsis is added, giving 200.
TEST(CapAxText, LongerTextKeepsOneHundredNinetyNineUnitsAndAnEllipsis) {
  const std::string text(201, 'x');
  const std::string capped = cap_ax_text(text);
  EXPECT_EQ(capped, std::string(199, 'x') + "\u2026");
  EXPECT_EQ(utf16_len(capped), 200u);
}

TEST(CapAxText, EmojiStraddlingTheCutIsDroppedWhole) {
  // Units 199 and 200 are one emoji: it cannot fit in 199 units, so 198 remain.
  const std::string text = std::string(198, 'a') + kEmoji + "tail";
  const std::string capped = cap_ax_text(text);
  EXPECT_EQ(capped, std::string(198, 'a') + "\u2026");
  // 198 letters plus the one-unit ellipsis give 199 units.
  EXPECT_EQ(utf16_len(capped), 199u);
}

TEST(CapAxText, ShortAndEmptyTexts) {
  EXPECT_EQ(cap_ax_text(""), "");
  EXPECT_EQ(cap_ax_text("OK"), "OK");
}

// ---- is_bundle_id ------------------------------------------------------------------------------

TEST(IsBundleId, Table) {
  // For 255 bytes, four parts of 63 and three dots give exactly 255. For 256, the loop adds a
  // fifth part and cuts it right after its dot, which is then turned into 'b'.
  const auto parts_of = [](std::size_t bytes) {
    // Parts of 63 letters joined by dots, cut to exactly `bytes` bytes, never ending in a dot.
    std::string s;
    while (s.size() < bytes) s += (s.empty() ? "" : ".") + std::string(63, 'a');
    s.resize(bytes);
    if (s.back() == '.') s.back() = 'b';
    return s;
  };
  struct Case {
    std::string text;
    bool valid;
  };
  // ASCII letters, digits, hyphen and underscore are allowed. Parts must be non-empty and may not
  // start with a hyphen or an underscore, though they may start with a digit. A single part is
  // valid, and the length limit is 255 bytes.
  const Case cases[] = {
      {"com.example.App_2-x", true},
      {"1a.2b", true},
      {"com.apple.Terminal", true},
      {"UPPER.case", true},
      {"single", true},
      {"firefox-esr", true},
      {"sublime_text", true},
      {"-single", false},
      {"com..example", false},
      {".com.example", false},
      {"com.example.", false},
      {"com.-example", false},
      {"com._example", false},
      {"com/example.app", false},
      {"com.ex\u00e4mple", false},
      {"com.exa mple", false},
      {"", false},
      {".", false},
      {"a", true},
      {parts_of(255), true},
      {parts_of(256), false},
  };
  for (const Case& c : cases) {
    // The id is cut to 40 bytes so the long cases stay readable in failure output.
    EXPECT_EQ(is_bundle_id(c.text), c.valid)
        << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
  }
}

// ---- is_lower_hex ------------------------------------------------------------------------------

TEST(IsLowerHex, Table) {
  struct Case {
    std::string text;
    bool hex;
  };
  // Empty text counts as hex. Any upper-case digit, prefix or space fails.
  const Case cases[] = {
      {"", true},
      {"0123456789abcdef", true},
      {"0123456789ABCDEF", false},
      {"00fF", false},
      {"0x1f", false},
      {"g", false},
      {" 1f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_lower_hex(c.text), c.hex) << c.text;
}

// ---- utf16_len, fits_label, bad_menu_path ------------------------------------------------------

TEST(Utf16Len, CountsUnitsNotBytesOrCharacters) {
  // Characters up to U+FFFF count one unit whatever their byte length, and those above count two.
  EXPECT_EQ(utf16_len(""), 0u);
  EXPECT_EQ(utf16_len("abc"), 3u);
  EXPECT_EQ(utf16_len("\u00e9"), 1u);
  EXPECT_EQ(utf16_len("\u20ac"), 1u);
  EXPECT_EQ(utf16_len("\uffff"), 1u);
  EXPECT_EQ(utf16_len(utf8(0x10000)), 2u);
  EXPECT_EQ(utf16_len("a" + kEmoji + "b"), 4u);
}

TEST(FitsLabel, Table) {
  struct Case {
    std::string text;
    bool fits;
  };
  // A label must be safe text of at most 200 UTF-16 units, so 199 letters plus an emoji (201
  // units) fail.
  const Case cases[] = {
      {"", true},
      {"Save", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {std::string(199, 'a') + kEmoji, false},  // 201 units in 199 characters
      {std::string(198, 'a') + kEmoji, true},
      {"Save\r", false},
      {"Save\u200b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fits_label(c.text), c.fits) << c.text.substr(0, 20);
}

TEST(BadMenuPath, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    bool bad;
  };
  // An empty list passes, but any empty item, any item over 200 units or any item with a refused
  // character makes the path bad.
  const Case cases[] = {
      {"two safe items", {"File", "Save As\u2026"}, false},
      {"empty list", {}, false},
      {"empty item", {"File", ""}, true},
      {"item of 200 units", {std::string(200, 'm')}, false},
      {"item of 201 units", {"File", std::string(201, 'm')}, true},
      {"carriage return", {"File\r", "Save"}, true},
      {"no-break space", {"File", "Save\u00a0As"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(bad_menu_path(c.items), c.bad) << c.name;
}

// ---- Unicode helpers ---------------------------------------------------------------------------

TEST(ToLower, FullUnicodeMapping) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Lowercasing uses full mappings, so one character can become two, and it reaches beyond the
  // basic plane; ASCII digits and lower case pass unchanged.
  const Case cases[] = {
      {"", ""},
      {"COM.Apple.TERMINAL", "com.apple.terminal"},
      {"\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee"},
      {"\u0130", "i\u0307"},  // one character becomes two
      {"\u1e9e", "\u00df"},
      {"\u0394\u0399\u0391\u0393\u03a1\u0391\u03a6\u0397",
       "\u03b4\u03b9\u03b1\u03b3\u03c1\u03b1\u03c6\u03b7"},
      {"\u0421\u0415\u041d\u0414", "\u0441\u0435\u043d\u0434"},
      {"\U00010400", "\U00010428"},  // outside the basic plane
      {"already lower 123", "already lower 123"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.text), c.expected) << c.text;
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only White_Space characters at either end are removed, among them NEL, no-break and
  // ideographic spaces. Inner spaces and zero-width characters stay, and all-white text becomes
  // empty.
  const Case cases[] = {
      {"", ""},
      {"  com.apple.Terminal  ", "com.apple.Terminal"},
      {"\tcom.apple.Terminal\t", "com.apple.Terminal"},
      {"\n\v\f\r x \r\n", "x"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000\u00a0", "x"},
      {"a b", "a b"},
      {" \t \u3000 ", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\u00e9 ", "\u00e9"},
      {" " + kEmoji, kEmoji},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << c.text;
}

// Lines that show as nothing: white space and invisible characters only.
TEST(IsBlankText, Table) {
  struct Case {
    std::string text;
    bool blank;
  };
  // Text is blank when it holds only white space and invisible characters such as joiners, fillers
  // and variation selectors. One visible character makes it not blank, including a combining
  // accent on its own.
  const Case cases[] = {
      {"", true},
      {" \t ", true},
      {"\u3000\u00a0", true},
      {"\u034f", true},              // combining grapheme joiner
      {"\ufe0f", true},              // variation selector
      {"\u17b5", true},              // Khmer inherent vowel
      {"\U0001d173", true},          // musical symbol begin beam
      {"\U000e0100", true},          // variation selector supplement
      {"\u3164\u115f\u200d", true},  // fillers and a joiner
      {" \u034f\ufe0f\u17b5\U0001d173\U000e0100 ", true},
      {"\u034fx", false},
      {".", false},
      {"\u0301", false},  // a combining accent shows on a dotted circle
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank_text(c.text), c.blank) << c.text;
}

}  // namespace
}  // namespace velmora
