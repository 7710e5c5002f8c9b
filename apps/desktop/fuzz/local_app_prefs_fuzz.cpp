// Loading local-app.json from whatever bytes are on disk: never fails, keeps only well-formed
// lower-case app ids, and what it loads is saved and loaded again unchanged.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "local_app/state.hpp"
#include "local_app/text_rules.hpp"
#include "support/temp_dir.hpp"

using namespace velmora;

namespace {

// Memory-backed when possible: the target writes a file for every input. Removed at exit.
const std::filesystem::path& work_dir() {
  static const testing::TempDir kDir("velmora-fuzz", testing::TempDir::Backing::Memory);
  return kDir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = work_dir() / "local-app.json";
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

  const std::filesystem::path saved = work_dir() / "saved.json";
  FUZZ_CHECK(save_local_app_file(saved, prefs).ok());
  FUZZ_CHECK(load_local_app_prefs(saved) == prefs);
  return 0;
}
