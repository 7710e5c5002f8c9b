/*
 * Tests parsing, printing and precedence ordering of semantic versions.
 */
#include "plugins/semver.hpp"

#include <gtest/gtest.h>

namespace velmora::semver {
namespace {

// Exactly three numeric parts are required. Refused: leading zeros in numbers and in numeric
// pre-release parts, empty identifiers, surrounding spaces, a v prefix, and numbers that overflow.
// Printing restores the pre-release and build parts.
TEST(SemverTest, ParsesAndRefuses) {
  auto v = parse("0.1.1068");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 1068u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_EQ(parse("1.2.3-rc.1+build.7")->to_string(), "1.2.3-rc.1+build.7");
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
        "1.2.3-a..b", " 1.2.3", "1.2.3 ", "1.2.x", "-1.2.3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse(bad).ok()) << bad;
}

// The chain covers numeric against alphanumeric identifiers, 2 before 11 by value, a shorter
// pre-release list first, and a release above all of its pre-releases.
TEST(SemverTest, OrdersByPrecedence) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.1.999",
                           "0.1.1068-alpha",
                           "0.1.1068-alpha.1",
                           "0.1.1068-alpha.beta",
                           "0.1.1068-beta",
                           "0.1.1068-beta.2",
                           "0.1.1068-beta.11",
                           "0.1.1068-rc.1",
                           "0.1.1068",
                           "0.1.1069",
                           "0.2.0",
                           "1.0.0",
                           "10.0.0"};
  // Each neighbouring pair is compared in both directions, so both orders of comparison are
  // checked.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse(ordered[i]), b = parse(ordered[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ordered[i];
    EXPECT_TRUE(std::is_lt(compare(*a, *b))) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(std::is_gt(compare(*b, *a))) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata is ignored when comparing.
  EXPECT_TRUE(std::is_eq(compare(*parse("1.0.0+a"), *parse("1.0.0+b"))));
}

}  // namespace
}  // namespace velmora::semver
