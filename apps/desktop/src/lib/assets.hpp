// The web client compiled into the program: a constant table of brotli-compressed files found
// through a perfect hash, and the server that answers the webview's requests on the
// embedded-asset origin ("app://localhost") from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/assets_hash.hpp"

namespace velmora {

// The scheme the asset server is registered under, and the one host it answers for. Distinct from
// the deep-link scheme "velmora", which belongs to the system's URL handler.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "app://localhost";

// One file of the web build, as compiled in.
struct EmbeddedAsset {
  std::string_view path;                  // "/assets/index-x.js": always begins with "/"
  std::span<const unsigned char> brotli;  // the whole file as one brotli stream
  std::size_t size = 0;                   // bytes once unpacked
};

// A source text for the policy: kind and "'sha256-<base64>'".
enum class CspHashKind { Script, Style };
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
};

// The extra hashes one HTML page needs (its inline scripts and styles).
struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

// A compress-hash-displace map over constant data: the path's hash (with `key`) picks a
// displacement pair, the pair picks the slot, and the slot's path must equal the path asked for.
template <class Entry>
struct PerfectMap {
  std::uint64_t key = 0;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::span<const Entry> slots;

  // One hash and one comparison; never allocates. nullptr when the path is not stored.
  const Entry* find(std::string_view path) const;
};

struct EmbeddedAssets {
  PerfectMap<EmbeddedAsset> files;
  std::span<const CspHash> script_hashes;  // one per ".js" file
  PerfectMap<PageHashes> page_hashes;      // one entry per ".html" file
};

// The table generated from the web build at build time.
const EmbeddedAssets& embedded_assets();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Content type by the path's extension ("application/wasm" for ".wasm"; unknown ones as
// "application/octet-stream").
std::string_view content_type_for(std::string_view path);

// The file a request path resolves to: the path itself, then path + ".html", then
// path + "/index.html", then "/index.html". nullptr only for a table without "/index.html".
const EmbeddedAsset* resolve_asset(const EmbeddedAssets& table, std::string_view path);

// Answers a request on the embedded-asset origin from `table`; `path` is the request URI's path
// (an empty one means the start page). HTML pages carry the "Content-Security-Policy" header
// built from `policy_directives` (see csp.hpp) and the table's hashes.
struct CspDirectives;
AssetResponse serve_asset(const EmbeddedAssets& table, const CspDirectives& policy_directives,
                          std::string_view path);

// serve_asset over the compiled-in table and the generated configuration's policy.
AssetResponse serve_embedded_asset(std::string_view path);

template <class Entry>
const Entry* PerfectMap<Entry>::find(std::string_view path) const {
  if (slots.empty() || displacements.empty()) return nullptr;
  const phf::PathHashes h = phf::hash_path(key, path);
  const auto& [d1, d2] = displacements[h.g % displacements.size()];
  const Entry& entry = slots[phf::displace(h.f1, h.f2, d1, d2) % slots.size()];
  return entry.path == path ? &entry : nullptr;
}

}  // namespace velmora
