// This program runs beside a stand-in for the supervisor of another build (see
// other_build_supervisor.sh): a run is refused at once with a clear error, and nothing is left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "spawn_disclaim/supervisor_slot.hpp"
#include "support/process_counts.hpp"

namespace velmora::spawn {
namespace {

using namespace std::chrono_literals;

const std::string kOtherVersion =
    "the command runner's supervisor is of another version than this program: install both from "
    "the same build";
const std::string kNoGreeting =
    "the command runner's supervisor did not answer at its start: it may be of another version "
    "than this program: install both from the same build";

SpawnOptions print_ran() {
  return SpawnOptions{"/bin/sh", {"-c", "echo ran"}, "/", {}};
}

// The stand-in beside this program answers silently while the file exists.
class Silence {
 public:
  explicit Silence(bool on) {
    if (on) std::ofstream(m_path).put('\n');
  }
  ~Silence() { std::filesystem::remove(m_path); }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  const std::filesystem::path m_path =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "silent";
};

TEST(SupervisorOfAnotherBuild, IsRefusedWithAClearErrorRatherThanAWait) {
  struct Case {
    const char* name;
    bool silent;
    bool started_ahead;
    const std::string& error;
  };
  for (const Case& c : {Case{"another version, started ahead", false, true, kOtherVersion},
                        Case{"another version, started for the run", false, false, kOtherVersion},
                        Case{"no greeting", true, false, kNoGreeting}}) {
    SCOPED_TRACE(c.name);
    Silence silence(c.silent);
    SupervisorSlot slot;
    if (c.started_ahead) slot.prepare();
    const auto start = std::chrono::steady_clock::now();
    auto child = slot.spawn_contained(print_ran(), start + 60s);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "it waited for the time limit";
    slot.release();
    EXPECT_TRUE(velmora::testing::no_children_left());
  }
}

}  // namespace
}  // namespace velmora::spawn
