/*
 * Checks that utf8_lossy keeps well-formed UTF-8, NUL bytes included, and turns each maximal
 * ill-formed subpart into one U+FFFD.
 */
#include "local_exec/utf8_lossy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A cut-off but valid prefix is a single subpart, so "\xE2\x82" gives one U+FFFD; a byte no
  // valid sequence may hold at its place ends the subpart, so "\xED\xA0\x80" gives three.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", "\uFFFD"},
      {"\xE2\x82", "\uFFFD"},  // a character cut at the end
      {"\xE2\x82x", "\uFFFDx"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace velmora
