// A fresh private directory (mode 0700) for one test or fuzz run, removed with everything in it
// when the owner goes; write permission taken away inside it is given back first.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmora::testing {

class TempDir {
 public:
  enum class Backing { Disk, Memory };
  // Memory: under /dev/shm when the machine has it, for tests that write a file per step.
  explicit TempDir(std::string_view prefix = "velmora-test", Backing backing = Backing::Disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace velmora::testing
