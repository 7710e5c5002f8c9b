/*
 * Checks the policy header builder two ways. One test feeds fixed cloud hosts and hash lists
 * through csp_directives and csp_header_value and compares the whole header text. The other reads
 * the policy compiled into generated_context and checks its directive count and the shape of each
 * connect-src source.
 */
#include "lib/csp.hpp"

#include <gtest/gtest.h>

#include "lib/assets.hpp"
#include "lib/generated_context.hpp"

namespace velmora {
namespace {

// Each host lands in connect-src with its own scheme and wildcard form, as the expected text below
// shows; the agents host is the only one listed twice, once under https and once under wss, and it
// has no wildcard.
const CloudHosts kHosts{"s3.eu-test-1.cloud.test",   "gql.eu-test-1.cloud.test",
                        "rt.eu-test-1.cloud.test",   "idp.eu-test-1.cloud.test",
                        "auth.eu-test-1.cloud.test", "agents.eu-test-1.cloud.test",
                        "fn.eu-test-1.cloud.test"};

TEST(Csp, HeaderTextIsExact) {
  const CspHash scripts[] = {
      {CspHashKind::Script, "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
      {CspHashKind::Script, "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"},
  };
  const CspHash page[] = {
      {CspHashKind::Script, "'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='"},
      {CspHashKind::Style, "'sha256-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD='"},
  };
  // Directives come out in name order, joined by "; " with no trailing separator. Both hashes from
  // the script list and the page's Script hash are appended to script-src after its fixed sources,
  // while the page's Style hash goes only to style-src.
  EXPECT_EQ(
      csp_header_value(csp_directives(kHosts), scripts, page),
      "base-uri 'none'; "
      "connect-src 'self' ipc: http://ipc.localhost data: https://*.s3.eu-test-1.cloud.test "
      "https://*.gql.eu-test-1.cloud.test wss://*.rt.eu-test-1.cloud.test "
      "https://idp.eu-test-1.cloud.test https://*.auth.eu-test-1.cloud.test "
      "https://agents.eu-test-1.cloud.test wss://agents.eu-test-1.cloud.test "
      "https://*.fn.eu-test-1.cloud.test; "
      "default-src 'none'; font-src 'self'; form-action 'self'; img-src 'self' data: blob: https:; "
      "manifest-src 'self'; media-src 'self' blob:; object-src 'none'; "
      "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
      "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=' "
      "'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='; "
      "style-src 'self' 'sha256-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD='; "
      "worker-src 'self' blob:");
}

TEST(Csp, ConfiguredPolicyHasTwelveDirectivesAndTwelveConnectSources) {
  const CspDirectives& policy = generated_context().csp;
  ASSERT_EQ(policy.directives.size(), 12u);
  EXPECT_EQ(policy.directives.at("default-src"), "'none'");
  EXPECT_EQ(policy.directives.at("base-uri"), "'none'");
  EXPECT_EQ(policy.directives.at("object-src"), "'none'");
  EXPECT_EQ(policy.directives.at("script-src"), "'self' 'wasm-unsafe-eval'");

  std::vector<std::string> sources;
  std::string_view text = policy.directives.at("connect-src");
  // Splits on single spaces. When no space is left, find gives npos and min clamps it to the end,
  // so the last source is still kept; start then becomes size + 1, which ends the loop. Empty text
  // would yield one empty source.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    sources.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  ASSERT_EQ(sources.size(), 12u);
  EXPECT_EQ(sources[0], "'self'");
  EXPECT_EQ(sources[1], "ipc:");
  EXPECT_EQ(sources[2], "http://ipc.localhost");
  EXPECT_EQ(sources[3], "data:");
  // Prefixes for sources 4 to 11 in order; the size check below requires at least three characters
  // of host after each prefix.
  const char* forms[] = {"https://*.", "https://*.", "wss://*.", "https://",
                         "https://*.", "https://",   "wss://",   "https://*."};
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(sources[4 + i].starts_with(forms[i])) << sources[4 + i];
    EXPECT_GT(sources[4 + i].size(), std::string_view(forms[i]).size() + 2);
  }
  EXPECT_EQ(sources[9].substr(8), sources[10].substr(6));  // one agent-runtime host, two schemes
}

}  // namespace
}  // namespace velmora
