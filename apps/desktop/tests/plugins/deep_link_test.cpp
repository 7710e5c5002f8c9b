/*
 * Tests the deep-link payload codec and the start-argument filter. read_url_payload accepts only a
 * JSON array of strings that each parse as an absolute URL, and returns nothing for any other
 * input. write_url_payload writes text that reads back to the same list. urls_from_args keeps only
 * arguments in the program's own scheme. A last test covers url::is_https_url, the gate for URLs
 * given to the opener.
 */
#include "plugins/deep_link.hpp"

#include <gtest/gtest.h>

#include "plugins/url.hpp"

namespace velmora::deep_link {
namespace {

using Urls = std::vector<std::string>;

// Whitespace around the array is allowed. A bare scheme, a query with '&', a fragment and a
// bracketed IPv6 host with a port are all kept verbatim.
TEST(DeepLinkPayloadTest, ReadsArraysOfAbsoluteUrls) {
  const std::vector<std::pair<std::string, Urls>> cases = {
      {"[]", {}},
      {"  [ ]\n", {}},
      {R"(["velmora://auth/callback?code=abc&state=x"])",
       {"velmora://auth/callback?code=abc&state=x"}},
      {R"(["velmora://auth/logout","https://example.com/a#b"])",
       {"velmora://auth/logout", "https://example.com/a#b"}},
      {R"(["mailto:someone@example.com"])", {"mailto:someone@example.com"}},
      {R"(["velmora:"])", {"velmora:"}},
      {R"(["http://[::1]:8080/x"])", {"http://[::1]:8080/x"}},
  };
  for (const auto& [payload, urls] : cases) {
    auto got = read_url_payload(payload);
    ASSERT_TRUE(got.has_value()) << payload;
    EXPECT_EQ(*got, urls) << payload;
  }
}

// Refused inputs include any top level other than one array, text or control bytes after it, and
// non-string or nested items. Also refused: strings without a scheme or starting with a digit, an
// https URL without a host or without "//", a space or newline, a port above 65535 or not numeric,
// a bad IPv6 literal, and '<' in the host.
TEST(DeepLinkPayloadTest, DropsEverythingElse) {
  const char* bad[] = {
      "",
      "null",
      R"("velmora://auth/callback")",
      R"({"url":"velmora://x"})",
      R"(["velmora://x"] trailing)",
      R"(["velmora://x"],[])",
      R"(["velmora://x")",
      R"([1])",
      R"(["velmora://x", null])",
      R"([["velmora://x"]])",
      R"(["not a url"])",
      R"(["/relative/path"])",
      R"(["auth/callback"])",
      R"([""])",
      R"(["1velmora://x"])",
      R"(["https://"])",
      R"(["https:example.com"])",
      R"(["http://exa mple.com/"])",
      R"(["velmora://x\n"])",
      R"(["https://host:99999/"])",
      R"(["https://host:12ab/"])",
      R"(["https://[zz::1]/"])",
      R"(["https://a<b/"])",
      "[\"velmora://x\"]\x01",
  };
  for (const char* payload : bad) EXPECT_FALSE(read_url_payload(payload).has_value()) << payload;
}

// Quotes and backslashes inside a URL must survive escaping and read back unchanged; an empty list
// writes as [].
TEST(DeepLinkPayloadTest, WrittenPayloadReadsBack) {
  const Urls urls = {"velmora://auth/callback?code=\"q\"&x=\\", "velmora://open/cnv_01"};
  const std::string payload = write_url_payload(urls);
  EXPECT_EQ(write_url_payload(Urls{}), "[]");
  auto back = read_url_payload(payload);
  ASSERT_TRUE(back.has_value()) << payload;
  EXPECT_EQ(*back, urls);
}

// The scheme matches without regard to case and the URL keeps its original case. The program path,
// flags, other schemes and an own-scheme URL with a space in the host are all dropped.
TEST(DeepLinkPayloadTest, StartArgumentsYieldOnlyOwnSchemeUrls) {
  const std::vector<std::string> args = {
      "/usr/bin/velmora-desktop", "--verbose",        "VELMORA://auth/callback?code=1",
      "https://example.com/",     "velmora://open/x", "velmora://bad host/"};
  EXPECT_EQ(urls_from_args(args), (Urls{"VELMORA://auth/callback?code=1", "velmora://open/x"}));
}

// Only an https URL with a host passes. The scheme's case does not matter, but leading whitespace,
// a single slash or a missing host fails.
TEST(OpenerUrlTest, OnlyHttpsUrlsAreOpened) {
  EXPECT_TRUE(url::is_https_url("https://example.com/path?q=1"));
  EXPECT_TRUE(url::is_https_url("HTTPS://EXAMPLE.COM"));
  for (const char* bad :
       {"http://example.com", "mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)",
        "https://", "https:/example.com", " https://example.com", "velmora://x"})
    EXPECT_FALSE(url::is_https_url(bad)) << bad;
}

}  // namespace
}  // namespace velmora::deep_link
