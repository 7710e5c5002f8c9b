// Helpers shared by the asset tests: files of a web build and their policy hashes, computed here
// independently of the generator.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace velmora::testing {

inline std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64] = {};
  const int n = EVP_EncodeBlock(text, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "/sub/name.ext" -> bytes, for every regular file under `root`.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files["/" + std::filesystem::relative(entry.path(), root).generic_string()] =
          file_bytes(entry.path());
  return files;
}

}  // namespace velmora::testing
