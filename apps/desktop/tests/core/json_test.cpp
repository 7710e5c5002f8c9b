/*
 * Checks the JSON parser, readers, describe and writers. Parsing keeps members in document order
 * with repeated keys, and find returns the last one. Strict parsing refuses malformed input, and
 * deep nesting fails without a crash. The read_* helpers check types and ranges, read_fields
 * checks required, duplicate and mistyped fields, describe cuts long strings on character
 * boundaries, and Writer and to_pretty produce compact and indented text.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace velmora::json {
namespace {

TEST(JsonParse, KeepsDocumentOrderAndRepeatedKeys) {
  auto v = parse(R"( {"b":1,"a":[true,null],"b":"x"} )");
  ASSERT_TRUE(v.ok()) << v.error().message;
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].first, "b");
  EXPECT_EQ(v->members()[1].first, "a");
  EXPECT_EQ(v->find("b")->text(), "x");  // last occurrence
}

TEST(JsonParse, RefusesMalformedInput) {
  // Each case is refused: trailing commas, leading zeros, bare signs or points, bad escapes, raw
  // control bytes, trailing text, lone or reversed surrogates, invalid or overlong UTF-8, encoded
  // surrogates, and a leading byte-order mark.
  const char* cases[] = {
      "",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "01",
      "1.",
      "-",
      "\"\\x\"",
      "\"\x01\"",
      "{} x",
      "[1] [2]",
      "nul",
      "\"\\ud800\"",
      "\"\\udc00x\"",
      "\"\xff\"",
      "\"\xc0\x80\"",
      "\"\xed\xa0\x80\"",
      "\xef\xbb\xbf{}",
  };
  for (const char* c : cases) EXPECT_FALSE(parse(c).ok()) << c;
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\n\u00e9\ud83d\ude00\/")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->text(), "a\n\xc3\xa9\xf0\x9f\x98\x80/");
}

TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  // 100000 open brackets must stop at a depth limit with an error, while 100 balanced levels
  // parse.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep).ok());
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse(ok).ok());
}

// Only plain non-negative integers are read: u32 accepts up to 4294967295 and u64 up to
// 18446744073709551615. Minus zero, fractions, exponents and quoted numbers fail even when their
// value is whole.
TEST(JsonRead, UnsignedWidths) {
  struct Case {
    const char* text;
    bool u32_ok;
    bool u64_ok;
  } cases[] = {
      {"0", true, true},
      {"4294967295", true, true},
      {"4294967296", false, true},
      {"18446744073709551615", false, true},
      {"18446744073709551616", false, false},
      {"-1", false, false},
      {"-0", false, false},
      {"2.5", false, false},
      {"5.0", false, false},
      {"1e3", false, false},
      {"\"5\"", false, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(read_u32(*v).ok(), c.u32_ok) << c.text;
    EXPECT_EQ(read_u64(*v).ok(), c.u64_ok) << c.text;
  }
}

TEST(JsonRead, FieldsRefuseDuplicatesMissingAndWrongTypes) {
  auto read = [](std::string_view text) {
    std::string name;
    bool flag = true;
    auto v = parse(text);
    EXPECT_TRUE(v.ok());
    // The bool after each name marks whether the field is required, so "flag" may be missing but
    // "name" may not.
    return read_fields(*v, {
                               {"name", true,
                                [&](const Value& x) -> Result<void> {
                                  name = TRY(read_string(x));
                                  return {};
                                }},
                               {"flag", false,
                                [&](const Value& x) -> Result<void> {
                                  flag = TRY(read_bool(x));
                                  return {};
                                }},
                           });
  };
  // Unknown fields such as "other" are skipped whatever their content.
  EXPECT_TRUE(read(R"({"name":"a","other":{"deep":[1,2]}})").ok());
  auto dup = read(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message.find("duplicate field `name`"), std::string::npos);
  auto missing = read(R"({"flag":true})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("missing field `name`"), std::string::npos);
  auto wrong = read(R"({"name":"a","flag":null})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message.find("`flag`"), std::string::npos);
  // A value that is not an object cannot be read as fields.
  EXPECT_FALSE(read("[]").ok());
}

// True when the bytes are well-formed UTF-8 (no cut or stray continuation bytes).
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
    // 4. Any other byte, such as a stray continuation byte, gives 0 and fails.
    const std::size_t n = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
    // A character whose length runs past the end of the string was cut.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      // Every following byte must have the continuation form 10xxxxxx.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A refused string is named in the error text with its first 40 bytes at most, cut between
// characters: the error text reaches the page as JSON and must stay UTF-8.
TEST(JsonDescribe, LongStringsAreCutBetweenCharacters) {
  struct Case {
    std::string text;
    std::string kept;  // what stands between the quotes before the ellipsis
  };
  std::string e30;
  for (int i = 0; i < 30; ++i) e30 += "\u00e9";
  std::string smileys;
  for (int i = 0; i < 12; ++i) smileys += "\U0001F600";
  // The limit is 40 bytes. After 'a' and 19 two-byte characters (39 bytes), a 20th would reach 41,
  // so the cut comes before it. After 'x' and 9 four-byte characters (37 bytes), a 10th would
  // reach 41.
  const Case cases[] = {
      {"a" + e30, "a" + e30.substr(0, 38)},          // 'a' + 19 two-byte characters: 39 bytes
      {"ab" + e30, "ab" + e30.substr(0, 38)},        // exactly 40 bytes
      {"x" + smileys, "x" + smileys.substr(0, 36)},  // 'x' + 9 four-byte characters
      {std::string(41, 'q'), std::string(40, 'q')},
  };
  for (const Case& c : cases) {
    const Value v = *parse("\"" + c.text + "\"");
    const std::string text = v.describe();
    EXPECT_TRUE(is_utf8(text)) << text;
    EXPECT_EQ(text, "string \"" + c.kept + "\u2026\"") << c.text;
  }
  // Short texts are named whole.
  EXPECT_EQ(parse("\"\u00e9t\u00e9\"")->describe(), "string \"\u00e9t\u00e9\"");
}

TEST(JsonWrite, CompactWriterOrdersAndEscapes) {
  Writer w;
  w.begin_object().key("z").string("a\"b\\c\x01\n").key("a").begin_array().number(std::uint64_t{1});
  w.boolean(false).null().end_array().key("m").raw("{}").end_object();
  EXPECT_EQ(w.str(), R"({"z":"a\"b\\c\u0001\n","a":[1,false,null],"m":{}})");
}

TEST(JsonWrite, PrettyFormOfStateFiles) {
  auto v = Value::object({{"apps", Value::object({})},
                          {"enabled", Value::boolean(false)},
                          {"list", Value::array({Value::number(std::uint64_t{1})})},
                          {"x", Value()}});
  // The pretty form indents by two spaces per level and puts ": " after keys. Empty objects stay
  // on one line as {}, while non-empty arrays put each element on its own line.
  EXPECT_EQ(
      to_pretty(v),
      "{\n  \"apps\": {},\n  \"enabled\": false,\n  \"list\": [\n    1\n  ],\n  \"x\": null\n}");
}

}  // namespace
}  // namespace velmora::json
