#include "asset_build.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <sstream>

#include "lib/assets_hash.hpp"

namespace velmora::asset_build {

namespace {

constexpr std::size_t kKeysPerDisplacement = 5;
constexpr int kMaxKeyAttempts = 64;

struct Bucket {
  std::size_t index = 0;
  std::vector<std::size_t> keys;
};

// Places every bucket with hash key `key`; false when some bucket finds no free pair.
bool try_place(const std::vector<phf::PathHashes>& hashes, std::size_t bucket_count,
               PhfLayout& layout) {
  const std::size_t n = hashes.size();
  std::vector<Bucket> buckets(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) buckets[b].index = b;
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].keys.push_back(i);
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.keys.size() > b.keys.size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  layout.key_at_slot.assign(n, kFree);
  layout.displacements.assign(bucket_count, {0, 0});
  // Slots tried for the current pair, marked with a generation so they need no clearing.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::size_t> placed;

  for (const Bucket& bucket : buckets) {
    if (bucket.keys.empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++generation;
        placed.clear();
        bool fits = true;
        for (std::size_t k : bucket.keys) {
          const std::size_t slot = phf::displace(hashes[k].f1, hashes[k].f2, d1, d2) % n;
          if (layout.key_at_slot[slot] != kFree || tried[slot] == generation) {
            fits = false;
            break;
          }
          tried[slot] = generation;
          placed.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < placed.size(); ++j)
          layout.key_at_slot[placed[j]] = bucket.keys[j];
        layout.displacements[bucket.index] = {d1, d2};
        done = true;
      }
    }
    if (!done) return false;
  }
  return true;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A C++ string literal holding `bytes`, split over lines. Octal escapes always take three digits
// so a following digit can never join them.
void append_literal(std::string& out, std::string_view bytes, std::string_view indent) {
  constexpr std::size_t kLine = 96;
  std::size_t line = 0;
  out.append(indent).push_back('"');
  for (unsigned char c : bytes) {
    if (line >= kLine) {
      out.append("\"\n").append(indent).push_back('"');
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      ++line;
    } else {
      const char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7)), '\0'};
      out.append(esc);
      line += 4;
    }
  }
  out.push_back('"');
}

std::string literal(std::string_view bytes) {
  std::string out;
  append_literal(out, bytes, "");
  return out;
}

void append_displacements(std::string& out, std::string_view name, const PhfLayout& layout) {
  out.append("constexpr std::pair<std::uint32_t, std::uint32_t> ").append(name).append("[] = {\n");
  for (const auto& [d1, d2] : layout.displacements)
    out.append("    {")
        .append(std::to_string(d1))
        .append("u, ")
        .append(std::to_string(d2))
        .append("u},\n");
  out.append("};\n");
}

std::string hex64(std::uint64_t value) {
  std::ostringstream s;
  s << "0x" << std::hex << value << "ULL";
  return s.str();
}

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Whether the (lower-cased) attribute text of a start tag names `name`.
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (is_space(attributes[i]) || attributes[i] == '/')) ++i;
    const std::size_t begin = i;
    while (i < attributes.size() && !is_space(attributes[i]) && attributes[i] != '=' &&
           attributes[i] != '/')
      ++i;
    if (attributes.substr(begin, i - begin) == name && i > begin) return true;
    while (i < attributes.size() && is_space(attributes[i])) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && is_space(attributes[i])) ++i;
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i];
        const std::size_t end = attributes.find(quote, i + 1);
        i = end == std::string_view::npos ? attributes.size() : end + 1;
      } else {
        while (i < attributes.size() && !is_space(attributes[i])) ++i;
      }
    }
  }
  return false;
}

std::string_view kind_name(CspHashKind kind) {
  return kind == CspHashKind::Script ? "::velmora::CspHashKind::Script"
                                     : "::velmora::CspHashKind::Style";
}

}  // namespace

Result<PhfLayout> build_perfect_hash(const std::vector<std::string>& keys, std::uint64_t seed) {
  std::set<std::string_view> seen;
  for (const std::string& k : keys)
    if (!seen.insert(k).second) return make_error("duplicate key " + k);
  PhfLayout layout;
  if (keys.empty()) return layout;
  const std::size_t bucket_count = (keys.size() + kKeysPerDisplacement - 1) / kKeysPerDisplacement;
  std::uint64_t state = seed;
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    layout.key = attempt == 0 ? seed : phf::mix64(state += 0x9e3779b97f4a7c15ULL);
    std::vector<phf::PathHashes> hashes;
    hashes.reserve(keys.size());
    for (const std::string& k : keys) hashes.push_back(phf::hash_path(layout.key, k));
    if (try_place(hashes, bucket_count, layout)) return layout;
  }
  return make_error("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

Result<std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only for inputs too large to bound
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return make_error("brotli compression failed");
  out.resize(size);
  std::string check(bytes.size(), '\0');
  std::size_t check_size = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &check_size,
                              reinterpret_cast<uint8_t*>(check.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      check_size != bytes.size() || check != bytes)
    return make_error("brotli stream does not unpack to its input");
  return out;
}

std::vector<InlineBlock> inline_blocks(std::string_view html) {
  std::vector<InlineBlock> blocks;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while (true) {
    const std::size_t script = low.find("<script", pos);
    const std::size_t style = low.find("<style", pos);
    const std::size_t start = std::min(script, style);
    if (start == std::string::npos) break;
    const bool is_script = start == script;
    const std::string_view tag_name = is_script ? "script" : "style";
    const std::size_t name_end = start + 1 + tag_name.size();
    // "<scripts>" or "<styler>" are other elements.
    if (name_end < low.size() && !std::isspace(static_cast<unsigned char>(low[name_end])) &&
        low[name_end] != '>' && low[name_end] != '/') {
      pos = name_end;
      continue;
    }
    const std::size_t open_end = low.find('>', name_end);
    if (open_end == std::string::npos) break;
    const std::string closing = "</" + std::string(tag_name);
    const std::size_t close = low.find(closing, open_end + 1);
    if (close == std::string::npos) break;
    const std::string_view attributes = std::string_view(low).substr(name_end, open_end - name_end);
    const bool has_src = has_attribute(attributes, "src");
    if (!(is_script && has_src)) {
      blocks.push_back({is_script ? CspHashKind::Script : CspHashKind::Style,
                        std::string(html.substr(open_end + 1, close - open_end - 1))});
    }
    pos = close + closing.size();
  }
  return blocks;
}

Result<std::vector<WebFile>> read_web_dist(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return make_error("not a directory: " + root.string());
  std::vector<WebFile> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return make_error("cannot list " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return make_error("cannot list " + root.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return make_error("cannot read " + it->path().string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return make_error("cannot read " + it->path().string());
    files.push_back({"/" + fs::relative(it->path(), root).generic_string(), std::move(bytes)});
  }
  std::sort(files.begin(), files.end(),
            [](const WebFile& a, const WebFile& b) { return a.path < b.path; });
  return files;
}

Result<std::string> emit_table_source(const std::vector<WebFile>& files, std::string_view ns,
                                      std::string_view function) {
  constexpr std::uint64_t kSeed = 0x8f3c6d2a51e7b409ULL;
  std::vector<std::string> paths;
  for (const WebFile& f : files) paths.push_back(f.path);
  if (std::find(paths.begin(), paths.end(), "/index.html") == paths.end())
    return make_error("the web build has no index.html");
  const PhfLayout file_layout = TRY(build_perfect_hash(paths, kSeed));

  std::string out;
  out.append("// Generated from the web build at build time; do not edit.\n");
  out.append(
      "#include <cstdint>\n#include <span>\n#include <utility>\n\n#include \"lib/assets.hpp\"\n\n");
  out.append("namespace ").append(ns).append(" {\nnamespace {\n\n");

  std::vector<std::string> script_hashes;
  std::vector<std::string> html_paths;
  std::vector<std::vector<InlineBlock>> html_blocks;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const WebFile& f = files[i];
    const std::string packed = TRY(brotli_compress(f.bytes));
    out.append("// ")
        .append(f.path)
        .append("\nconstexpr unsigned char kFile")
        .append(std::to_string(i));
    out.append("[] =\n");
    append_literal(out, packed, "    ");
    out.append(";\nconstexpr std::size_t kFile").append(std::to_string(i)).append("Packed = ");
    out.append(std::to_string(packed.size())).append(";\n\n");
    if (ends_with(f.path, ".js")) script_hashes.push_back(hash_source(f.bytes));
    if (ends_with(f.path, ".html")) {
      html_paths.push_back(f.path);
      html_blocks.push_back(inline_blocks(f.bytes));
    }
  }

  out.append("constexpr ::velmora::EmbeddedAsset kFileSlots[] = {\n");
  for (std::size_t key : file_layout.key_at_slot) {
    const std::string n = std::to_string(key);
    out.append("    {").append(literal(files[key].path)).append(", {kFile").append(n);
    out.append(", kFile")
        .append(n)
        .append("Packed}, ")
        .append(std::to_string(files[key].bytes.size()));
    out.append("},\n");
  }
  out.append("};\n");
  append_displacements(out, "kFileDisplacements", file_layout);

  out.append("\nconstexpr ::velmora::CspHash kScriptHashes[] = {\n");
  for (const std::string& h : script_hashes)
    out.append("    {::velmora::CspHashKind::Script, ").append(literal(h)).append("},\n");
  if (script_hashes.empty()) out.append("    {::velmora::CspHashKind::Script, \"\"},\n");
  out.append("};\n");

  for (std::size_t p = 0; p < html_blocks.size(); ++p) {
    if (html_blocks[p].empty()) continue;
    out.append("constexpr ::velmora::CspHash kPage").append(std::to_string(p)).append("[] = {\n");
    for (const InlineBlock& b : html_blocks[p])
      out.append("    {")
          .append(kind_name(b.kind))
          .append(", ")
          .append(literal(hash_source(b.text)))
          .append("},\n");
    out.append("};\n");
  }
  const PhfLayout page_layout = TRY(build_perfect_hash(html_paths, kSeed));
  out.append("constexpr ::velmora::PageHashes kPageSlots[] = {\n");
  for (std::size_t key : page_layout.key_at_slot) {
    out.append("    {").append(literal(html_paths[key])).append(", ");
    if (html_blocks[key].empty())
      out.append("{}");
    else
      out.append("kPage").append(std::to_string(key));
    out.append("},\n");
  }
  out.append("};\n");
  append_displacements(out, "kPageDisplacements", page_layout);

  out.append("\nconstexpr ::velmora::EmbeddedAssets kTable{\n");
  out.append("    {").append(hex64(file_layout.key)).append(", kFileDisplacements, kFileSlots},\n");
  out.append("    std::span<const ::velmora::CspHash>(kScriptHashes, ")
      .append(std::to_string(script_hashes.size()))
      .append("),\n");
  out.append("    {").append(hex64(page_layout.key)).append(", kPageDisplacements, kPageSlots},\n");
  out.append("};\n\n}  // namespace\n\n");
  out.append("const ::velmora::EmbeddedAssets& ")
      .append(function)
      .append("() { return kTable; }\n\n");
  out.append("}  // namespace ").append(ns).append("\n");
  return out;
}

}  // namespace velmora::asset_build
