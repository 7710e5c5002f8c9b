/*
 * Tests the device identity file local-exec.json: how load_device_state reads it, when it replaces
 * the file with a new identity and saves that, and how set_exec_policy rewrites it. Each test
 * works in its own temporary directory. The fixture writes raw bytes into the file and reads them
 * back, so tests can assert that the file was left byte for byte or rewritten in the exact pretty
 * form. A new identity is recognized by its shape alone.
 */
#include "local_exec/device.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "local_app/text_rules.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class DeviceFile : public ::testing::Test {
 protected:
  void write(std::string_view text) { std::ofstream(m_path, std::ios::binary) << text; }
  // value() fails the test if the file cannot be read.
  std::string content() { return read_file(m_path).value(); }

  testing::TempDir m_tmp{"velmora-device"};
  const fs::path m_dir = m_tmp.path();
  const fs::path m_path = m_dir / "local-exec.json";
};

// The 36 characters are the 4 of "dev_" plus 32 lowercase hex digits, and a fresh identity always
// starts with the Ask policy.
bool is_new_identity(const DeviceState& s) {
  return s.device_id.size() == 36 && s.device_id.starts_with("dev_") &&
         is_lower_hex(std::string_view(s.device_id).substr(4)) && s.policy == Policy::Ask;
}

// Whatever is planted in place of the file (a FIFO, which would block a plain open, or a link to
// an endless device) is unreadable: a new identity replaces it.
TEST_F(DeviceFile, APlantedFifoOrDeviceGivesANewIdentity) {
  // A FIFO with no writer would block a plain open, so the load must return rather than hang.
  ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
  EXPECT_TRUE(is_new_identity(load_device_state(m_path)));
  fs::remove(m_path);
  fs::create_symlink("/dev/zero", m_path);
  EXPECT_TRUE(is_new_identity(load_device_state(m_path)));
  // The link to /dev/zero is replaced by a regular file holding the new identity, so the save does
  // not write through the link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_path)));
}

TEST_F(DeviceFile, NoFileMakesAndSavesANewIdentity) {
  auto s = load_device_state(m_path);
  EXPECT_TRUE(is_new_identity(s)) << s.device_id;
  // The saved form uses a two-space indent, puts deviceId before policy and has no trailing
  // newline.
  EXPECT_EQ(content(), "{\n  \"deviceId\": \"" + s.device_id + "\",\n  \"policy\": \"ask\"\n}");
  EXPECT_EQ(load_device_state(m_path), s);
}

// From the cases: any deviceId starting with "dev_" is kept, even "dev_" alone. Unknown extra keys
// are allowed. The policy may be an object keyed by its name, or the file may be a two-element
// array. Key order and surrounding white space do not matter. Each file is left exactly as
// written.
TEST_F(DeviceFile, KeptFilesAreUsedUnchangedAndNotRewritten) {
  struct Case {
    std::string_view text;
    DeviceState expected;
  } cases[] = {
      {R"({"deviceId":"dev_1","policy":"never"})", {"dev_1", Policy::Never}},
      {R"({"deviceId":"dev_1","policy":"always","third":{"x":[1]}})", {"dev_1", Policy::Always}},
      {R"({"deviceId":"dev_1","policy":{"never":null}})", {"dev_1", Policy::Never}},
      {R"(["dev_1","ask"])", {"dev_1", Policy::Ask}},
      {R"( {"policy":"ask","deviceId":"dev_"} )", {"dev_", Policy::Ask}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(load_device_state(m_path), c.expected) << c.text;
    EXPECT_EQ(content(), c.text);
  }
}

// These are refused: an id without the dev_ prefix, a capitalized policy, a duplicated key, a
// missing policy, the valid object with three bytes before it, text after the value, a
// three-element array, a numeric id, and the raw bytes of the last case.
TEST_F(DeviceFile, UnusableFilesGiveANewIdentity) {
  const char* cases[] = {
      R"({"deviceId":"device-1","policy":"never"})",
      R"({"deviceId":"dev_1","policy":"Ask"})",
      R"({"deviceId":"dev_1","deviceId":"dev_2","policy":"ask"})",
      R"({"deviceId":"dev_1"})",
      "\xef\xbb\xbf{\"deviceId\":\"dev_1\",\"policy\":\"ask\"}",
      R"({"deviceId":"dev_1","policy":"ask"} x)",
      R"(["dev_1","ask","x"])",
      R"({"deviceId":1,"policy":"ask"})",
      "\xff\xfe",
  };
  for (const char* text : cases) {
    write(text);
    auto s = load_device_state(m_path);
    EXPECT_TRUE(is_new_identity(s)) << text;
    // The second load reads the same id, which shows the new identity was written over the
    // unusable file.
    EXPECT_EQ(load_device_state(m_path), s) << "the new identity was saved for " << text;
  }
}

TEST_F(DeviceFile, SetPolicy) {
  write(R"({"deviceId":"dev_1","policy":"never","extra":true})");
  LocalExec exec(m_path, load_device_state(m_path));
  // Always is refused with kAlwaysNotAvailable, and the policy stays Never both in memory and on
  // disk.
  auto refused = set_exec_policy(exec, Policy::Always);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kAlwaysNotAvailable);
  EXPECT_EQ(exec_status(exec).policy, Policy::Never);

  auto same = set_exec_policy(exec, Policy::Never);  // rewrites, dropping the extra key
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(content(), "{\n  \"deviceId\": \"dev_1\",\n  \"policy\": \"never\"\n}");
  // write_exec_status gives the compact form of the status, unlike the pretty file.
  EXPECT_EQ(write_exec_status(*same), R"({"deviceId":"dev_1","policy":"never"})");
}

TEST_F(DeviceFile, FailedSaveKeepsThePolicyInMemory) {
  // Root can still write into a read-only directory, so this failure cannot be provoked as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  write(R"({"deviceId":"dev_1","policy":"ask"})");
  LocalExec exec(m_path, load_device_state(m_path));
  // The owner may list and enter the directory but not create files in it, so the save fails with
  // error 13.
  fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = set_exec_policy(exec, Policy::Never);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find(" (os error 13)"), std::string::npos) << r.error().message;
  // The new policy is kept in memory even though the save failed.
  EXPECT_EQ(exec_status(exec).policy, Policy::Never);
}

// A state directory that is a link to a directory of this user: the identity made at the first
// start is saved through it and kept at the next, and the policy is saved there too.
TEST_F(DeviceFile, ALinkedStateDirectoryKeepsTheIdentity) {
  const fs::path moved = m_dir / "moved";
  fs::create_directory(moved);
  const fs::path state = m_dir / "ai.velmora.desktop";
  // The state path is a symlink to a real directory of this user inside the temporary directory.
  fs::create_directory_symlink(moved, state);
  const fs::path file = state / "local-exec.json";

  const DeviceState first = load_device_state(file);
  ASSERT_TRUE(is_new_identity(first));
  EXPECT_EQ(load_device_state(file).device_id, first.device_id);
  LocalExec exec(file, load_device_state(file));
  auto set = set_exec_policy(exec, Policy::Never);
  ASSERT_TRUE(set.ok()) << set.error().message;
  // Reading through the link's target shows the file really lives in moved.
  EXPECT_EQ(load_device_state(moved / "local-exec.json"),
            (DeviceState{first.device_id, Policy::Never}));
}

// A link that leads to something other than a directory of this user is refused by name.
TEST_F(DeviceFile, ALinkedStateDirectoryToAFileIsRefused) {
  write(R"({"deviceId":"dev_1","policy":"ask"})");
  const fs::path state = m_dir / "ai.velmora.desktop";
  // This time the state path is a link to a regular file.
  fs::create_symlink(m_path, state);
  LocalExec exec(state / "local-exec.json", DeviceState{"dev_1", Policy::Ask});
  auto r = set_exec_policy(exec, Policy::Never);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "could not write " + (state / "local-exec.json").string() +
                                   ": the state directory is a link to something other than a "
                                   "directory of this user");
  // The file the link points at is left untouched.
  EXPECT_EQ(content(), R"({"deviceId":"dev_1","policy":"ask"})");
}

TEST_F(DeviceFile, SetPolicyIntoAMissingDirectoryThatCannotBeMade) {
  write("x");
  LocalExec exec(m_path / "sub" / "local-exec.json", DeviceState{"dev_1", Policy::Ask});
  auto r = set_exec_policy(exec, Policy::Never);  // parent is a file: fails for root too
  ASSERT_FALSE(r.ok());
  // The message is "could not write <path>: " followed by the system's text and error number;
  // error 20 is reported because a path component is not a directory.
  EXPECT_EQ(r.error().message, "could not write " + (m_path / "sub" / "local-exec.json").string() +
                                   ": Not a directory (os error 20)");
  // As with the read-only directory, the policy changes in memory anyway.
  EXPECT_EQ(exec_status(exec).policy, Policy::Never);
}

}  // namespace
}  // namespace velmora
