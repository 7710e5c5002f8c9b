/*
 * Checks the state-file helpers. save_file_atomically writes through a .tmp name beside the target
 * and leaves either the old or the new whole file, creates missing parents with private modes,
 * narrows wider directories, and refuses links planted at the temporary name or a state directory
 * linked to anything but this user's directory. read_file and read_file_with_time accept only
 * small regular files, and the second also gives the modification time in milliseconds.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

TEST(SaveFile, CreatesParentsAndReplacesWhole) {
  TempDir dir;
  auto target = dir.path() / "a" / "b" / "local-app.json";
  ASSERT_TRUE(save_file_atomically(target, "first, longer text").ok());
  ASSERT_TRUE(save_file_atomically(target, "second").ok());
  EXPECT_EQ(*read_file(target), "second");
  // After a successful save, the temporary name is gone.
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "local-app.json.tmp"));
}

TEST(SaveFile, TempNameReplacesTheExtension) {
  // The .json stays and .tmp is appended after it.
  EXPECT_EQ(temp_path_for("/x/local-exec.json"), fs::path("/x/local-exec.json.tmp"));
}

TEST(SaveFile, ReportsTheOsErrorAndLeavesTheTargetAlone) {
  // Root can create files in a read-only directory, so the failure this test expects would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  auto target = dir.path() / "local-app.json";
  ASSERT_TRUE(save_file_atomically(target, "old").ok());
  // Without write permission on the directory, the temporary file cannot be created.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = save_file_atomically(target, "new");
  ASSERT_FALSE(r.ok());
  // The message carries the errno in the form "(os error N)", and 13 is EACCES.
  EXPECT_NE(r.error().message.find("(os error 13)"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().os_code, EACCES);
  // Gives the write permission back so the directory's entries can be removed again.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(*read_file(target), "old");
}

TEST(SaveFile, AParentThatIsAFileFails) {
  TempDir dir;
  ASSERT_TRUE(save_file_atomically(dir.path() / "f", "x").ok());
  // Creating the parent "f" fails because a regular file already stands there.
  auto r = save_file_atomically(dir.path() / "f" / "local-app.json", "y");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("(os error"), std::string::npos);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Only the permission bits are kept, with the file type masked off.
  return st.st_mode & 07777;
}

constexpr std::string_view kLinkRefused =
    "the state directory is a link to something other than a directory of this user";

// The state directory may be a symbolic link to a directory of this user (data moved to another
// disk): saves go through it, and a directory open to others is narrowed. A link that leads
// anywhere else is refused, and nothing is written where it leads.
TEST(SaveFile, ALinkedStateDirectory) {
  struct Case {
    const char* label;
    std::function<fs::path(const fs::path& root)> make_target;  // what the link leads to
    bool saves;
  };
  const std::vector<Case> cases = {
      {"a private directory of ours",
       [](const fs::path& root) {
         fs::create_directory(root / "moved");
         ::chmod((root / "moved").c_str(), 0700);
         return root / "moved";
       },
       true},
      {"a directory of ours open to others",
       [](const fs::path& root) {
         fs::create_directory(root / "moved");
         ::chmod((root / "moved").c_str(), 0777);
         return root / "moved";
       },
       true},
      {"a file",
       [](const fs::path& root) {
         std::ofstream(root / "file") << "keep";
         return root / "file";
       },
       false},
      {"nothing", [](const fs::path& root) { return root / "missing"; }, false},
      {"someone else's directory",
       [](const fs::path& root) -> fs::path {
         // A non-root user cannot chown, so the root directory serves as a directory of another
         // owner.
         if (::geteuid() != 0) return "/";  // the root user's
         fs::create_directory(root / "theirs");
         // 65534 is used as a uid and gid other than root's, for the case where the test runs as
         // root.
         constexpr uid_t kNobody = 65534;
         EXPECT_EQ(::chown((root / "theirs").c_str(), kNobody, kNobody), 0);
         ::chmod((root / "theirs").c_str(), 0777);
         return root / "theirs";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path target = c.make_target(dir.path());
    const fs::path state = dir.path() / "data" / "ai.velmora.desktop";
    fs::create_directories(state.parent_path());
    // The state directory itself is the link, and its parent is a real directory.
    fs::create_directory_symlink(target, state);
    auto saved = save_file_atomically(state / "local-exec.json", "through the link");
    if (!c.saves) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().message, kLinkRefused);
      EXPECT_FALSE(fs::exists(target / "local-exec.json"));
      EXPECT_FALSE(fs::exists(target / "local-exec.json.tmp"));
      EXPECT_TRUE(fs::is_symlink(state));
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    ASSERT_TRUE(save_file_atomically(state / "local-exec.json", "again").ok());
    EXPECT_EQ(*read_file(state / "local-exec.json"), "again");
    EXPECT_EQ(*read_file(target / "local-exec.json"), "again");
    EXPECT_FALSE(fs::exists(target / "local-exec.json.tmp"));
    EXPECT_TRUE(fs::is_symlink(state));
    // Even the case made with 0777 ends at 0700, because the save narrows the directory the link
    // leads to.
    EXPECT_EQ(mode_of(target), 0700u);
  }
}

TEST(ReadFile, TheTimeComesWithTheContent) {
  TempDir dir;
  const fs::path file = dir.path() / "local-exec.json";
  std::ofstream(file) << "text";
  // UTIME_OMIT leaves the access time alone. The mtime of 1234567 s plus 890123456 ns reads back
  // as 1234567890 ms, with the sub-millisecond part dropped.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890123456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto read = read_file_with_time(file);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->text, "text");
  EXPECT_EQ(read->mtime_ms, 1234567890u);
  EXPECT_FALSE(read_file_with_time(dir.path() / "missing").ok());
}

TEST(SaveFile, PrivateModesWhateverTheUmask) {
  TempDir dir;
  // With umask 022 alone, new directories would get 0755 and files 0644. The checks below show the
  // modes are set regardless.
  mode_t old_mask = ::umask(022);
  auto target = dir.path() / "a" / "b" / "local-exec.json";
  auto saved = save_file_atomically(target, "{}");
  // A directory left with wider modes by an earlier version is narrowed on the next save.
  fs::create_directory(dir.path() / "wide");
  ::chmod((dir.path() / "wide").c_str(), 0755);
  auto narrowed = save_file_atomically(dir.path() / "wide" / "local-app.json", "{}");
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok() && narrowed.ok());
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "wide"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "wide" / "local-app.json"), 0600u);
}

// A link planted at the temporary name must never be written through, whether it points at a
// file or at a name that does not exist yet; a leftover temporary file is replaced.
TEST(SaveFile, NeverWritesThroughAPlantedTemporaryLink) {
  TempDir dir;
  TempDir elsewhere;
  auto victim = elsewhere.path() / "victim";
  auto dangling = elsewhere.path() / "not-there";
  { std::ofstream(victim) << "precious"; }
  struct Case {
    const char* name;
    fs::path link_to;
  };
  // One link points at an existing file and the other at a name that does not exist yet. Neither
  // may receive the text.
  for (const Case& c : {Case{"local-exec.json", victim}, Case{"local-app.json", dangling}}) {
    SCOPED_TRACE(c.name);
    auto target = dir.path() / c.name;
    fs::create_symlink(c.link_to, temp_path_for(target));
    ASSERT_TRUE(save_file_atomically(target, "state").ok());
    EXPECT_EQ(*read_file(target), "state");
    EXPECT_FALSE(fs::exists(temp_path_for(target)));
  }
  EXPECT_EQ(*read_file(victim), "precious");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dangling));

  auto target = dir.path() / "window-state.json";
  { std::ofstream(temp_path_for(target)) << "half written by a crash"; }
  ASSERT_TRUE(save_file_atomically(target, "whole").ok());
  EXPECT_EQ(*read_file(target), "whole");
}

TEST(SaveFile, NoDirectoryNoSave) {
  // An empty path has no parent directory, so the save must fail and leave no temporary file in
  // the working directory.
  auto r = save_file_atomically(fs::path(), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists("local-exec.json.tmp"));
}

// Only a regular file of at most 1 MiB is read; nothing planted in its place blocks the reader
// or makes it read without end.
TEST(ReadFile, RefusesAnythingButASmallRegularFile) {
  TempDir dir;
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir.path() / "zero";
  // A link to a character device: reading it without a limit would never end.
  fs::create_symlink("/dev/zero", zero);
  auto big = dir.path() / "big";
  auto just = dir.path() / "just";
  { std::ofstream(big) << std::string(kMaxReadBytes + 1, 'x'); }
  { std::ofstream(just) << std::string(kMaxReadBytes, 'x'); }

  for (const auto& p : {fifo, zero, dir.path(), big, fs::path("/dev/zero")}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(read_file(p).ok());
  }
  auto whole = read_file(just);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), kMaxReadBytes);
}

}  // namespace
}  // namespace velmora
