#include "local_app_act/typed_text_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"

namespace velmora {
namespace {

TEST(StripInvisible, DropsOnlyTheListedCharacters) {
  const std::string dropped[] = {"\u00AD", "\u200B", "\u200F", "\u202A", "\u202E",
                                 "\u2060", "\u2064", "\u2066", "\u2069", "\uFEFF"};
  for (const auto& c : dropped) EXPECT_EQ(strip_invisible_chars("a" + c + "b"), "ab") << c;
  // Neighbours of the ranges stay.
  const std::string kept[] = {"\u200A", "\u2010", "\u2029", "\u202F", "\u2065", "\u206A", "\u00AC"};
  for (const auto& c : kept) EXPECT_EQ(strip_invisible_chars("a" + c + "b"), "a" + c + "b") << c;
}

TEST(StripInvisible, BadBytesAroundADroppedCharacterCannotFormAnotherOne) {
  // E2 | U+2060 | 81 A0: copied byte for byte, the leftovers would read as U+2060 again.
  const std::string text =
      "4\xE2\u2060\x81\xA0"
      "2";
  const std::string stripped = strip_invisible_chars(text);
  EXPECT_EQ(stripped,
            "4\uFFFD\uFFFD\uFFFD"
            "2");
  EXPECT_EQ(strip_invisible_chars(stripped), stripped);
}

TEST(Luhn, KnownNumbers) {
  EXPECT_TRUE(luhn_passes("4242424242424242"));
  EXPECT_TRUE(luhn_passes("5555555555554444"));
  EXPECT_TRUE(luhn_passes("79927398713"));
  EXPECT_FALSE(luhn_passes("4242424242424241"));
  EXPECT_FALSE(luhn_passes("79927398710"));
}

struct ScanCase {
  const char* text;
  const char* kind;  // null: accepted
};

class TypedTextScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TypedTextScan, NamesTheKindOrAccepts) {
  auto kind = typed_text_secret_kind(GetParam().text);
  if (GetParam().kind) {
    ASSERT_TRUE(kind.has_value()) << GetParam().text;
    EXPECT_EQ(*kind, GetParam().kind);
  } else {
    EXPECT_FALSE(kind.has_value()) << GetParam().text << " -> " << kind.value_or("");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedTextScan,
    ::testing::Values(
        // Cards: spaces, hyphens, unbroken, inside a sentence.
        ScanCase{"pay 4242 4242 4242 4242 now", "card"}, ScanCase{"4242-4242-4242-4242", "card"},
        ScanCase{"card 5555555555554444.", "card"},
        // The same digits with the last one changed fail Luhn.
        ScanCase{"pay 4242 4242 4242 4241 now", nullptr},
        // Twelve digits never count; twenty unbroken digits are not matched at all.
        ScanCase{"424242424242", nullptr}, ScanCase{"42424242424242424242", nullptr},
        // An earlier match that fails Luhn does not hide a later one that passes.
        ScanCase{"order 1234567890123 then 4111 1111 1111 1111", "card"},
        // Only ASCII digits count: sixteen Arabic-Indic digits are no card.
        ScanCase{"\u0664\u0662\u0664\u0662\u0664\u0662\u0664\u0662\u0664\u0662\u0664\u0662\u0664"
                 "\u0662\u0664\u0662",
                 nullptr},
        // An invisible character inside a secret does not hide it.
        ScanCase{"SSN 123-45\u200B-6789", "ssn"},
        ScanCase{"4242\u00AD4242\u200B4242\uFEFF4242", "card"},
        // Shapes are tried in document order and before the card test.
        ScanCase{"password=hunter2hunter2 4242 4242 4242 4242", "credential_assignment"},
        ScanCase{"token: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "credential_assignment"},
        ScanCase{"SSN 123-45-6789 and 4242 4242 4242 4242", "ssn"},
        // Plain text.
        ScanCase{"", nullptr}, ScanCase{"Meet at 10:30, room 4.", nullptr}));

// Card boundaries are Unicode word boundaries (UTS #18): Alphabetic characters, marks, decimal
// digits, connector punctuation and join controls are word characters; other numbers (² ¹ ½)
// and everything else are not.
TEST(TypedTextScan, CardBoundariesAreUnicodeWordBoundaries) {
  struct Case {
    const char* text;
    bool card;
  };
  const Case cases[] = {
      {"4111 1111 1111 1111\u00b2", true},  // superscript two: a number, not a word character
      {"4111 1111 1111 1111\u00b9", true},  {"\u00b24111 1111 1111 1111", true},
      {"4111111111111111\u00bd", true},  // vulgar fraction one half
      {"(4111 1111 1111 1111)", true},      {"4111 1111 1111 1111.", true},
      {"x4111111111111111", false},          // a letter before
      {"\u00e94111111111111111", false},     // an accented letter before
      {"4111111111111111\u05d0", false},     // a Hebrew letter after
      {"4111111111111111_", false},          // connector punctuation
      {"4111111111111111\u203f", false},     // undertie, connector punctuation too
      {"4111 1111 1111 1111\u0301", false},  // a combining mark continues the word
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typed_text_secret_kind(c.text).value_or("none"), c.card ? "card" : "none") << c.text;
  }
}

// The samples that ship inside the act-rules document: every secret example is refused, every
// card example is refused as a card, no plain example is refused.
TEST(TypedTextScan, RulesDocumentExamples) {
  std::ifstream in(VELMORA_ACT_RULES_JSON);
  ASSERT_TRUE(in) << VELMORA_ACT_RULES_JSON;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse(ss.str());
  ASSERT_TRUE(doc.ok());
  const json::Value* secrets = doc->find("secretExamples");
  const json::Value* cards = doc->find("cardExamples");
  const json::Value* plain = doc->find("plainExamples");
  ASSERT_TRUE(secrets && cards && plain);
  ASSERT_FALSE(secrets->items().empty());
  for (const auto& s : secrets->items()) {
    auto kind = typed_text_secret_kind(s.text());
    ASSERT_TRUE(kind.has_value()) << s.text();
    EXPECT_NE(*kind, "card") << s.text();
    // With a zero-width space after its first character it is still refused.
    std::string hidden = s.text().substr(0, 1) + "\u200B" + s.text().substr(1);
    EXPECT_EQ(typed_text_secret_kind(hidden), kind) << s.text();
  }
  for (const auto& c : cards->items())
    EXPECT_EQ(typed_text_secret_kind(c.text()), "card") << c.text();
  for (const auto& p : plain->items())
    EXPECT_EQ(typed_text_secret_kind(p.text()), std::nullopt) << p.text();
}

TEST(TypedTextScan, RefusalMessage) {
  EXPECT_EQ(secret_refusal_message("jwt"),
            "that text looks like a secret (jwt); a Bot never types one into an app");
}

}  // namespace
}  // namespace velmora
