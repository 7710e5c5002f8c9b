/*
 * Tests the asset table and serve_asset against a small fixture web build on disk, then the
 * compiled-in table against whatever build the program was configured with. Exact lookups through
 * files.find must match only the fixture's own paths, while serve_asset falls back from unknown
 * paths to pages and always answers 200. Each page response carries a Content-Security-Policy
 * built from test_policy(), listing the table's script hashes and that page's own inline hashes.
 * fixture_assets() is only declared here; every test reads the same table through it.
 */
#include "lib/assets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "digest_helpers.hpp"
#include "lib/csp.hpp"
#include "lib/generated_context.hpp"

namespace velmora::testing {
const EmbeddedAssets& fixture_assets();
}

namespace velmora {
namespace {

using testing::file_bytes;
using testing::files_under;
using testing::fixture_assets;
using testing::sha256_source;

// Root of the fixture build; files_under keys its files by path with a leading slash, such as
// "/index.html".
const std::filesystem::path kFixture = VELMORA_FIXTURE_DIST;

// Returns the first header whose name matches exactly, or an empty string when there is none, so
// the policy tests read "" as no policy.
std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (key == name) return value;
  return {};
}

// Seven placeholder hosts; the tests look only at how hashes are placed in the policy, never at
// these hosts.
CspDirectives test_policy() {
  return csp_directives(
      CloudHosts{"s.test", "g.test", "r.test", "i.test", "a.test", "b.test", "f.test"});
}

TEST(EmbeddedAssets, EveryFileResolvesToItsOwnBytes) {
  const auto files = files_under(kFixture);
  // Equal counts plus a successful lookup for every file means the table holds nothing beyond the
  // fixture's files.
  ASSERT_EQ(files.size(), fixture_assets().files.slots.size());
  for (const auto& [path, bytes] : files) {
    const EmbeddedAsset* asset = fixture_assets().files.find(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, path);
    const AssetResponse r = serve_asset(fixture_assets(), test_policy(), path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, bytes) << path;
  }
}

TEST(EmbeddedAssets, PathsOneCharacterOffAreNotFound) {
  for (const auto& [path, bytes] : files_under(kFixture)) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      std::string changed = path;
      // Swaps in 'x', or 'y' where the character is already 'x', so each probe differs from the
      // real path in exactly one place; "/sw.js" gives "xsw.js", "/xw.js" and so on.
      changed[i] = changed[i] == 'x' ? 'y' : 'x';
      EXPECT_EQ(fixture_assets().files.find(changed), nullptr) << changed;
    }
    EXPECT_EQ(fixture_assets().files.find(path + "x"), nullptr);
    EXPECT_EQ(fixture_assets().files.find(path.substr(0, path.size() - 1)), nullptr);
  }
  // files.find does exact lookups only; the fallbacks are serve_asset's and are tested below.
  EXPECT_EQ(fixture_assets().files.find(""), nullptr);
}

TEST(EmbeddedAssets, FallbacksEndAtTheStartPage) {
  const std::string index = file_bytes(kFixture / "index.html");
  const std::string docs = file_bytes(kFixture / "docs/index.html");
  const std::string about = file_bytes(kFixture / "about.html");
  const std::string sw = file_bytes(kFixture / "sw.js");
  // The bodies are held by reference to the locals above, which outlive the loop.
  const struct {
    std::string_view path;
    const std::string& body;
  } cases[] = {
      {"", index},
      {"/", index},
      {"/billing", index},
      {"/billing/2024", index},
      {"index.html", index},
      {"/index.htm", index},
      {"/about", about},
      {"/about.html", about},
      {"/docs", docs},
      {"/docs/", docs},
      {"/docs/index.html", docs},
      {"sw.js", sw},
      {"/sw.jsx", index},
      {"/SW.JS", index},
      {"/assets", index},
      {"/../index.html", index},
      {std::string_view("/sw.js\0", 7), index},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(fixture_assets(), test_policy(), c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(EmbeddedAssets, ContentTypeFollowsTheExtension) {
  const struct {
    std::string_view path, type;
  } cases[] = {
      {"/sw.js", "text/javascript"},
      {"/assets/brotli_wasm_bg-NfWIZley.wasm", "application/wasm"},
      {"/assets/index-Ef56Gh78.css", "text/css"},
      {"/index.html", "text/html"},
      {"/billing", "text/html"},
      {"/favicon.svg", "image/svg+xml"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/assets/font-latin.woff2", "font/woff2"},
      {"/LICENSE.txt", "text/plain"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serve_asset(fixture_assets(), test_policy(), c.path).content_type, c.type) << c.path;
  // Per these cases, the extension match ignores case ("/A.WASM"), and a dot in a directory name
  // is not an extension ("/x.d/README").
  EXPECT_EQ(content_type_for("/x/noextension"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/x.d/README"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/A.WASM"), "application/wasm");
}

// Scripts, styles and images get no policy header; pages, including those reached by fallback,
// always get one.
TEST(EmbeddedAssets, OnlyPagesCarryThePolicy) {
  for (std::string_view path : {"/sw.js", "/assets/index-Ef56Gh78.css", "/favicon.svg"})
    EXPECT_EQ(header(serve_asset(fixture_assets(), test_policy(), path), "Content-Security-Policy"),
              "")
        << path;
  for (std::string_view path : {"/index.html", "/", "/about", "/docs/"})
    EXPECT_NE(header(serve_asset(fixture_assets(), test_policy(), path), "Content-Security-Policy"),
              "")
        << path;
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfEveryScriptFile) {
  // A multiset, so two scripts with identical bytes would still count as two hashes.
  std::multiset<std::string> expected;
  for (const auto& [path, bytes] : files_under(kFixture))
    if (path.ends_with(".js")) expected.insert(sha256_source(bytes));
  std::multiset<std::string> actual;
  for (const CspHash& h : fixture_assets().script_hashes) {
    EXPECT_EQ(h.kind, CspHashKind::Script);
    // A CSP hash source is 'sha256-' (8 characters), 44 characters of base64 and a closing quote:
    // 53 in all.
    EXPECT_EQ(h.source.size(), 53u);
    actual.insert(std::string(h.source));
  }
  EXPECT_EQ(actual, expected);
  // The fixture holds four .js files.
  EXPECT_EQ(actual.size(), 4u);
}

TEST(EmbeddedAssets, PageHashesCoverInlineScriptsAndStyles) {
  const PageHashes* index = fixture_assets().page_hashes.find("/index.html");
  ASSERT_NE(index, nullptr);
  // The style hash comes before the script hash.
  ASSERT_EQ(index->hashes.size(), 2u);
  EXPECT_EQ(index->hashes[0].kind, CspHashKind::Style);
  EXPECT_EQ(index->hashes[0].source, sha256_source("body{margin:0}"));
  EXPECT_EQ(index->hashes[1].kind, CspHashKind::Script);
  EXPECT_EQ(index->hashes[1].source, sha256_source("window.fixture = 1;"));
  const PageHashes* about = fixture_assets().page_hashes.find("/about.html");
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->hashes.empty());
  EXPECT_EQ(fixture_assets().page_hashes.find("/sw.js"), nullptr);
}

TEST(EmbeddedAssets, StartPagePolicyHoldsEveryHashInItsPlace) {
  const std::string policy = header(serve_asset(fixture_assets(), test_policy(), "/index.html"),
                                    "Content-Security-Policy");
  // The required order is 'self', 'wasm-unsafe-eval', the table's script hashes in table order,
  // then the page's inline script hash, ended by ";".
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (const CspHash& h : fixture_assets().script_hashes) script_src.append(" ").append(h.source);
  script_src.append(" ").append(sha256_source("window.fixture = 1;"));
  EXPECT_NE(policy.find(script_src + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self' " + sha256_source("body{margin:0}") + ";"),
            std::string::npos)
      << policy;
  // The page without inline code gets the script hashes only.
  const std::string about = header(serve_asset(fixture_assets(), test_policy(), "/about.html"),
                                   "Content-Security-Policy");
  EXPECT_EQ(about.find(sha256_source("window.fixture = 1;")), std::string::npos);
  // With no inline style, style-src holds only 'self' right before its semicolon.
  EXPECT_NE(about.find("style-src 'self'; "), std::string::npos);
}

// The compiled-in table is whatever web build the program was configured with.
TEST(EmbeddedAssets, CompiledInTableServesTheEmbeddedBuild) {
  const auto files = files_under(VELMORA_EMBEDDED_DIST);
  ASSERT_FALSE(files.empty());
  // Checked against the configured build directory rather than the fixture.
  ASSERT_EQ(embedded_assets().files.slots.size(), files.size());
  std::size_t scripts = 0;
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(serve_embedded_asset(path).body, bytes) << path;
    if (path.ends_with(".js")) ++scripts;
  }
  // One script hash per .js file in that build.
  EXPECT_EQ(embedded_assets().script_hashes.size(), scripts);
  const AssetResponse start = serve_embedded_asset("/");
  // "/" serves "/index.html" here too.
  EXPECT_EQ(start.body, files.at("/index.html"));
  EXPECT_EQ(start.content_type, "text/html");
  const std::string policy = header(start, "Content-Security-Policy");
  for (const auto& [path, bytes] : files)
    if (path.ends_with(".js")) {
      EXPECT_NE(policy.find(sha256_source(bytes)), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora
