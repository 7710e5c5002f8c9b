// Loading local-app.json from whatever bytes are on disk: never fails, keeps only well-formed
// lower-case app ids, and what it loads is saved and loaded again unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "local_app/state.hpp"
#include "local_app/text_rules.hpp"

using namespace velmora;

namespace {

std::filesystem::path g_dir;

void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when possible: the target writes a file for every input.
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/velmora-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  std::atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = g_dir / "local-app.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const LocalAppPrefs prefs = load_local_app_prefs(path);
  for (const auto& [key, policy] : prefs.apps) {
    FUZZ_CHECK(is_bundle_id(key));
    FUZZ_CHECK(to_lower(key) == key);
    FUZZ_CHECK(policy == Policy::Always || policy == Policy::Never);
  }

  const std::filesystem::path saved = g_dir / "saved.json";
  FUZZ_CHECK(save_local_app_file(saved, prefs).ok());
  FUZZ_CHECK(load_local_app_prefs(saved) == prefs);
  return 0;
}
