/*
 * Serves the files embedded in the program. It maps a request path to a table entry, trying the
 * path itself, the path with ".html" and the path's index.html, and otherwise falls back to the
 * start page. The Brotli stream is unpacked into a body of exactly the recorded size. The body
 * gets a content type chosen by extension, and HTML pages also get a Content-Security-Policy
 * header built from the shared script hashes and that page's own hashes.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <array>

#include "lib/csp.hpp"
#include "lib/generated_context.hpp"

namespace velmora {

namespace {

constexpr std::string_view kStartPage = "/index.html";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Searched in order against the end of the file name, ignoring case; each extension must be
// written in lower case because only the file name is folded.
constexpr std::array kTypes{
    TypeByExtension{".html", "text/html"},
    TypeByExtension{".htm", "text/html"},
    TypeByExtension{".js", "text/javascript"},
    TypeByExtension{".mjs", "text/javascript"},
    TypeByExtension{".css", "text/css"},
    TypeByExtension{".json", "application/json"},
    TypeByExtension{".map", "application/json"},
    TypeByExtension{".webmanifest", "application/manifest+json"},
    TypeByExtension{".wasm", "application/wasm"},
    TypeByExtension{".svg", "image/svg+xml"},
    TypeByExtension{".png", "image/png"},
    TypeByExtension{".jpg", "image/jpeg"},
    TypeByExtension{".jpeg", "image/jpeg"},
    TypeByExtension{".gif", "image/gif"},
    TypeByExtension{".webp", "image/webp"},
    TypeByExtension{".ico", "image/vnd.microsoft.icon"},
    TypeByExtension{".woff2", "font/woff2"},
    TypeByExtension{".woff", "font/woff"},
    TypeByExtension{".ttf", "font/ttf"},
    TypeByExtension{".otf", "font/otf"},
    TypeByExtension{".txt", "text/plain"},
    TypeByExtension{".md", "text/markdown"},
    TypeByExtension{".mp3", "audio/mpeg"},
    TypeByExtension{".wav", "audio/wav"},
    TypeByExtension{".mp4", "video/mp4"},
    TypeByExtension{".webm", "video/webm"},
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Folds ASCII upper case only, e.g. "PAGE.HTML" matches ".html", while the suffix is compared
// exactly as given.
bool ends_with_ignoring_case(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  text = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

// Table paths all begin with "/"; a request path without it means the same file.
const EmbeddedAsset* find_normalized(const EmbeddedAssets& table, std::string_view path,
                                     std::string_view suffix, std::string& scratch) {
  // Looks up a path that already starts with "/" with nothing appended without copying; otherwise
  // builds the key in scratch, e.g. "docs" with ".html" gives "/docs.html".
  const bool add_slash = path.empty() || path.front() != '/';
  if (!add_slash && suffix.empty()) return table.files.find(path);
  scratch.clear();
  if (add_slash) scratch.push_back('/');
  scratch.append(path).append(suffix);
  return table.files.find(scratch);
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const TypeByExtension& t : kTypes)
    if (ends_with_ignoring_case(name, t.extension)) return t.type;
  return "application/octet-stream";
}

const EmbeddedAsset* resolve_asset(const EmbeddedAssets& table, std::string_view path) {
  if (path.empty()) path = kStartPage;
  std::string scratch;
  if (const EmbeddedAsset* hit = find_normalized(table, path, "", scratch)) return hit;
  // "/about" is tried as "/about", then "/about.html", then "/about/index.html", then falls back
  // to "/index.html".
  if (const EmbeddedAsset* hit = find_normalized(table, path, ".html", scratch)) return hit;
  // "/docs/" + "index.html", not "/docs//index.html".
  const std::string_view index = ends_with(path, "/") ? "index.html" : "/index.html";
  if (const EmbeddedAsset* hit = find_normalized(table, path, index, scratch)) return hit;
  // Every other path is a route of the single-page application.
  return table.files.find(kStartPage);
}

AssetResponse serve_asset(const EmbeddedAssets& table, const CspDirectives& policy_directives,
                          std::string_view path) {
  AssetResponse response;
  const EmbeddedAsset* asset = resolve_asset(table, path);
  // A null asset can only come from the start-page fallback.
  if (asset == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  response.body.resize(asset->size);
  // unpacked passes the capacity in and receives the written length; any length other than the
  // recorded size counts as failure.
  std::size_t unpacked = response.body.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &unpacked,
                              reinterpret_cast<std::uint8_t*>(response.body.data()));
  // The build checks every stream; a failure here means the program itself is damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || unpacked != asset->size) {
    response.status = 500;
    response.content_type = "text/plain";
    // A failed decode sends no partial content.
    response.body.clear();
    return response;
  }
  // The type follows the resolved asset, not the request, so an application route served by
  // "/index.html" gets text/html.
  response.content_type = content_type_for(asset->path);
  if (ends_with_ignoring_case(asset->path, ".html") ||
      ends_with_ignoring_case(asset->path, ".htm")) {
    // A page without its own entry gets only the shared script hashes.
    const PageHashes* page = table.page_hashes.find(asset->path);
    response.headers.emplace_back(
        "Content-Security-Policy",
        csp_header_value(policy_directives, table.script_hashes,
                         page != nullptr ? page->hashes : std::span<const CspHash>{}));
  }
  return response;
}

AssetResponse serve_embedded_asset(std::string_view path) {
  const GeneratedContext& context = generated_context();
  return serve_asset(context.assets, context.csp, path);
}

}  // namespace velmora
