// Build-time generator of the embedded asset table: reads a web build directory and writes the
// C++ source of its table (brotli-packed files, perfect-hash maps, script and page hashes).
//
//   velmora_asset_gen <web-dist-dir> <out.cpp> <namespace> <function>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "asset_build.hpp"

namespace {

// Rewrites `path` only when its content changes, so an unchanged web build rebuilds nothing.
bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return true;
    }
  }
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s WEB_DIST OUT_CPP NAMESPACE FUNCTION\n", argv[0]);
    return 2;
  }
  using namespace velmora::asset_build;
  auto files = read_web_dist(argv[1]);
  if (!files) {
    std::fprintf(stderr, "asset table: %s\n", files.error().message.c_str());
    return 1;
  }
  auto source = emit_table_source(*files, argv[3], argv[4]);
  if (!source) {
    std::fprintf(stderr, "asset table: %s\n", source.error().message.c_str());
    return 1;
  }
  if (!write_if_changed(argv[2], *source)) {
    std::fprintf(stderr, "asset table: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
