// The state files survive a process killed in the middle of saving them: a child saves one of
// two contents over and over, is killed with SIGKILL at a random moment, and the file on disk
// must then be exactly one of the two texts and load as the matching state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "core/fs.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 1000;

// A kill cannot lose what the kernel already holds, so only the order of the writes and the
// rename is on trial: memory-backed files keep a thousand kills quick.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velmora-crash", Backing::Memory) {}
};

// How one state file is saved and read back.
struct StateFile {
  std::function<Result<void>(const fs::path&, bool second)> save;
  // 0 or 1 for the state that the text loads as, -1 for anything else.
  std::function<int(const std::string&)> which;
};

// Average time of one save, to spread the kills over whole save cycles whatever the disk.
std::chrono::microseconds time_of_one_save(const StateFile& file, const fs::path& path) {
  constexpr int kRounds = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(file.save(path, i % 2 == 1).ok());
  const auto spent = std::chrono::steady_clock::now() - start;
  return std::max(std::chrono::microseconds(20),
                  std::chrono::duration_cast<std::chrono::microseconds>(spent / kRounds));
}

void kill_while_saving(const StateFile& file, const std::string& name,
                       const std::string& first_text, const std::string& second_text) {
  TempDir dir;
  const fs::path path = dir.path() / name;
  const auto save_time = time_of_one_save(file, path);
  ASSERT_TRUE(file.save(path, false).ok());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay_us(0, 2 * save_time.count());
  int seen[2] = {0, 0};

  for (int i = 0; i < kKills; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Ready once the first save is done: the kill then falls into the steady cycle, whatever a
      // fresh process costs to start.
      ::close(ready[0]);
      if (!file.save(path, true).ok()) ::_exit(3);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      for (bool second = false;; second = !second) {
        if (!file.save(path, second).ok()) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped by itself: status " << status;

    auto text = read_file(path);
    ASSERT_TRUE(text.ok()) << "kill " << i << ": " << text.error().message;
    ASSERT_TRUE(*text == first_text || *text == second_text) << "kill " << i << ":\n" << *text;
    const int loaded = file.which(*text);
    ASSERT_EQ(loaded, *text == first_text ? 0 : 1) << "kill " << i;
    ++seen[loaded];
  }
  // Kills landed both before and after a rename, not always at the same point of the cycle.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

TEST(CrashSafety, LocalAppFileIsOldOrNewAfterAKill) {
  LocalAppPrefs first;
  first.enabled = true;
  first.apps = {{"com.example.mail", Policy::Always}};
  LocalAppPrefs second;
  second.paused = true;
  second.exec_ack_mtime_ms = 1700000000000;
  // Longer than the first, so that a torn write cannot pass for either.
  for (int i = 0; i < 40; ++i) {
    second.apps.emplace("org.example.app" + std::to_string(i),
                        i % 2 ? Policy::Never : Policy::Always);
  }
  const StateFile file{
      [&](const fs::path& path, bool use_second) {
        return save_local_app_file(path, use_second ? second : first);
      },
      [&](const std::string& text) {
        TempDir scratch;
        const fs::path copy = scratch.path() / "local-app.json";
        if (!save_file_atomically(copy, text).ok()) return -1;
        const LocalAppPrefs prefs = load_local_app_prefs(copy);
        return prefs == first ? 0 : prefs == second ? 1 : -1;
      },
  };
  kill_while_saving(file, "local-app.json", local_app_file_text(first),
                    local_app_file_text(second));
}

TEST(CrashSafety, LocalExecFileIsOldOrNewAfterAKill) {
  const DeviceState first{"dev_0123456789abcdef0123456789abcdef", Policy::Ask};
  const DeviceState second{"dev_" + std::string(4000, 'f'), Policy::Never};
  const StateFile file{
      [&](const fs::path& path, bool use_second) {
        return save_device_state(path, use_second ? second : first);
      },
      [&](const std::string& text) {
        auto state = parse_device_state(text);
        if (!state.ok()) return -1;
        return *state == first ? 0 : *state == second ? 1 : -1;
      },
  };
  kill_while_saving(file, "local-exec.json", device_state_text(first), device_state_text(second));
}

}  // namespace
}  // namespace velmora
