// Build-time half of the embedded asset table: reading the web build, brotli, the script hashes,
// the compress-hash-displace construction and the C++ source that carries it all into the
// program. Runs only inside the build (the generator) and in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "lib/assets.hpp"

namespace velmora::asset_build {

struct PhfLayout {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> key_at_slot;  // index into the keys given, one per slot
};

// Chooses a hash key (starting from `seed`) and displacement pairs so that every key gets a slot
// of its own; about five keys share a displacement pair. Fails on duplicate keys.
Result<PhfLayout> build_perfect_hash(const std::vector<std::string>& keys, std::uint64_t seed);

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string hash_source(std::string_view bytes);

// Brotli at the highest quality; the stream is unpacked again and compared before it is accepted.
Result<std::string> brotli_compress(std::string_view bytes);

// The text of each inline <script> (one without a src attribute) and <style> element, in order.
struct InlineBlock {
  CspHashKind kind = CspHashKind::Script;
  std::string text;
};
std::vector<InlineBlock> inline_blocks(std::string_view html);

struct WebFile {
  std::string path;  // "/" + the path relative to the build directory, with "/" separators
  std::string bytes;
};

// Every regular file under `root`, sorted by path.
Result<std::vector<WebFile>> read_web_dist(const std::filesystem::path& root);

// The C++ source that defines `const velmora::EmbeddedAssets& <ns>::<function>()` over `files`.
// Fails when "/index.html" is missing (every fallback ends there) or a file cannot be packed.
Result<std::string> emit_table_source(const std::vector<WebFile>& files, std::string_view ns,
                                      std::string_view function);

}  // namespace velmora::asset_build
