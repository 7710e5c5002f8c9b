#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "velmora-fs-XXXXXX").string();
    m_path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

TEST(SaveFile, CreatesParentsAndReplacesWhole) {
  TempDir dir;
  auto target = dir.path() / "a" / "b" / "local-app.json";
  ASSERT_TRUE(save_file_atomically(target, "first, longer text").ok());
  ASSERT_TRUE(save_file_atomically(target, "second").ok());
  EXPECT_EQ(*read_file(target), "second");
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "local-app.json.tmp"));
}

TEST(SaveFile, TempNameReplacesTheExtension) {
  EXPECT_EQ(temp_path_for("/x/local-exec.json"), fs::path("/x/local-exec.json.tmp"));
}

TEST(SaveFile, ReportsTheOsErrorAndLeavesTheTargetAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  auto target = dir.path() / "local-app.json";
  ASSERT_TRUE(save_file_atomically(target, "old").ok());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = save_file_atomically(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("(os error 13)"), std::string::npos) << r.error().message;
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(*read_file(target), "old");
}

TEST(SaveFile, AParentThatIsAFileFails) {
  TempDir dir;
  ASSERT_TRUE(save_file_atomically(dir.path() / "f", "x").ok());
  auto r = save_file_atomically(dir.path() / "f" / "local-app.json", "y");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("(os error"), std::string::npos);
}

TEST(OsError, RendersDescriptionAndCode) {
  EXPECT_EQ(os_error(2).message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora
