/*
 * Creates the directory with mkdtemp under /dev/shm or the system temp directory, and removes it
 * recursively on destruction, ignoring errors.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, Backing backing) {
  const fs::path base = backing == Backing::Memory && fs::is_directory("/dev/shm")
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();  // nothing of a test can run without its directory
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored on the top directory before removal; errors land in ec and are
  // ignored.
  fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(m_path, ec);
}

}  // namespace velmora::testing
