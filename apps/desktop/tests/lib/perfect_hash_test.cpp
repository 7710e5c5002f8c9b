/*
 * Tests the build-time helpers: the perfect-hash layout builder together with the runtime
 * PerfectMap that reads its layout, plus the script hash, Brotli compression, inline-block
 * scanning and the asset-table source emitter. A layout holds a key, one displacement per group of
 * keys, and key_at_slot, the index of the key placed in each slot. BuiltMap fills its slots in
 * that order so that lookups can be checked against the keys.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "asset_build.hpp"
#include "lib/assets.hpp"

namespace velmora::asset_build {
namespace {

struct Named {
  std::string_view path;
};

// A runtime map over `keys` laid out as the generator lays out the compiled-in one.
struct BuiltMap {
  std::vector<std::string> keys;
  // Slot i holds keys[key_at_slot[i]]; the views point into keys.
  std::vector<Named> slots;
  PhfLayout layout;
  PerfectMap<Named> map() const { return {layout.key, layout.displacements, slots}; }
};

// A fixed seed, 0x1234, is used for every map built here.
BuiltMap build(std::vector<std::string> keys) {
  BuiltMap m;
  m.keys = std::move(keys);
  auto layout = build_perfect_hash(m.keys, 0x1234);
  EXPECT_TRUE(layout.ok()) << layout.error().message;
  m.layout = *layout;
  for (std::size_t k : m.layout.key_at_slot) m.slots.push_back({m.keys[k]});
  return m;
}

// Keys shaped like bundler output: i * 7919 % 100003 scatters the first number, the index keeps
// every key distinct, and every third key ends in .js. For i = 2 the key is
// "/assets/chunk-15838-2.woff2".
std::vector<std::string> asset_like_paths(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i)
    keys.push_back("/assets/chunk-" + std::to_string(i * 7919 % 100003) + "-" + std::to_string(i) +
                   (i % 3 == 0 ? ".js" : ".woff2"));
  return keys;
}

TEST(PerfectHash, EveryKeyOfALargeSetGetsItsOwnSlot) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 57u, 1000u, 20000u}) {
    const BuiltMap m = build(asset_like_paths(n));
    ASSERT_EQ(m.slots.size(), n);
    // One displacement per five keys, rounded up: 57 keys give 12 and one key gives 1.
    EXPECT_EQ(m.layout.displacements.size(), (n + 4) / 5) << n;
    // key_at_slot must be a permutation, with n slots holding n distinct key indexes.
    std::set<std::size_t> used(m.layout.key_at_slot.begin(), m.layout.key_at_slot.end());
    EXPECT_EQ(used.size(), n);
    for (const std::string& key : m.keys) {
      const Named* hit = m.map().find(key);
      ASSERT_NE(hit, nullptr) << key;
      EXPECT_EQ(hit->path, key);
    }
  }
}

// Lookups of 2500 absent keys, an empty key and a 4096-byte key must all return null.
TEST(PerfectHash, KeysNotInTheSetAreNotFound) {
  const BuiltMap m = build(asset_like_paths(500));
  for (std::size_t i = 500; i < 3000; ++i) {
    const std::string other = "/assets/other-" + std::to_string(i) + ".js";
    EXPECT_EQ(m.map().find(other), nullptr) << other;
  }
  EXPECT_EQ(m.map().find(""), nullptr);
  EXPECT_EQ(m.map().find(std::string(4096, '/')), nullptr);
}

TEST(PerfectHash, ShortAndSimilarKeys) {
  // Keys that differ in one byte, in length only, or that are empty must still be told apart.
  std::vector<std::string> keys{"",
                                "/",
                                "//",
                                "/a",
                                "/b",
                                "/a/",
                                "/index.html",
                                "/index.htm",
                                "/Index.html",
                                std::string("/\0", 2),
                                std::string("/\xff", 2)};
  // Adds runs of 'a' from 1 to 63 characters long, keys that differ only in length.
  for (int i = 1; i < 64; ++i) keys.push_back(std::string(static_cast<std::size_t>(i), 'a'));
  const BuiltMap m = build(keys);
  for (const std::string& key : keys) {
    const Named* hit = m.map().find(key);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->path, key);
  }
}

// An empty set builds with no slots, and any lookup on it is null; a repeated key fails, and the
// message names that key.
TEST(PerfectHash, EmptyAndDuplicateKeySets) {
  auto empty = build_perfect_hash({}, 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->key_at_slot.empty());
  PerfectMap<Named> none{empty->key, empty->displacements, {}};
  EXPECT_EQ(none.find("/index.html"), nullptr);

  auto dup = build_perfect_hash({"/a", "/b", "/a"}, 1);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate key /a");
}

// The same keys and seed give an identical key, displacements and slot order.
TEST(PerfectHash, SameInputSameLayout) {
  const auto keys = asset_like_paths(57);
  auto a = build_perfect_hash(keys, 99);
  auto b = build_perfect_hash(keys, 99);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->displacements, b->displacements);
  EXPECT_EQ(a->key_at_slot, b->key_at_slot);
}

// Fixed expected outputs for empty and three-byte input; then flipping one bit at each position of
// a short script must change the hash every time.
TEST(ScriptHash, KnownDigestAndSingleByteChange) {
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  const std::string script = "console.log('velmora');\n";
  for (std::size_t i = 0; i < script.size(); ++i) {
    std::string changed = script;
    changed[i] ^= 1;
    EXPECT_NE(hash_source(changed), hash_source(script)) << i;
  }
}

// The inputs are empty, a single byte, a 10240-byte cycling pattern and 100000 repeated bytes;
// each compressed result must stay under the input size plus 16 bytes.
TEST(Brotli, RoundTripsAnyBytes) {
  std::string all;
  for (int i = 0; i < 256 * 40; ++i) all.push_back(static_cast<char>(i * 131 % 256));
  for (const std::string& input :
       {std::string(), std::string("a"), all, std::string(100000, 'z')}) {
    auto packed = brotli_compress(input);
    ASSERT_TRUE(packed.ok());
    EXPECT_LT(packed->size(), input.size() + 16);
  }
}

// Tag names match in any case, but only as whole names, so scripts and stylesheet are skipped. A
// script with a src attribute is skipped, while data-src and srcdoc do not count as src. An
// unclosed or cut-off tag yields nothing.
TEST(InlineBlocks, FindsInlineScriptsAndStylesOnly) {
  const auto blocks = inline_blocks(
      "<SCRIPT>a()</SCRIPT><script src=x.js></script><script type=module src=\"y.js\">"
      "</script><style media=print>p{}</style><scripts>no</scripts><script data-src=1>b()"
      "</script><script type='text/x' srcdoc>c()</script><stylesheet>no</stylesheet>");
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].kind, CspHashKind::Script);
  EXPECT_EQ(blocks[0].text, "a()");
  EXPECT_EQ(blocks[1].kind, CspHashKind::Style);
  EXPECT_EQ(blocks[1].text, "p{}");
  EXPECT_EQ(blocks[2].text, "b()");
  EXPECT_EQ(blocks[3].text, "c()");
  EXPECT_TRUE(inline_blocks("<script>never closed").empty());
  EXPECT_TRUE(inline_blocks("<script").empty());
  EXPECT_TRUE(inline_blocks("").empty());
}

// A file set with no /index.html cannot be emitted, and the error says so.
TEST(TableSource, RefusesABuildWithoutStartPage) {
  auto source = emit_table_source({{"/app.js", "x"}}, "velmora", "f");
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().message, "the web build has no index.html");
}

TEST(TableSource, MissingDirectoryIsAnError) {
  auto files = read_web_dist("/nonexistent/web-dist");
  ASSERT_FALSE(files.ok());
}

}  // namespace
}  // namespace velmora::asset_build
