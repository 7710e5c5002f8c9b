/*
 * Tests program_path and restart. restart replaces the running process image and returns an error
 * only when that fails.
 */
#include "plugins/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::process {
namespace {

TEST(ProcessTest, ProgramPathIsThisTestBinary) {
  EXPECT_TRUE(program_path().is_absolute());
  EXPECT_EQ(program_path().filename(), "plugins_process_test");
}

// restart runs in a forked child. Exit status 7 shows the shell replaced the child; 99 would mean
// restart returned.
TEST(ProcessTest, RestartReplacesTheProcessImage) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::vector<std::string> args = {"sh", "-c", "exit 7"};
    (void)restart("/bin/sh", args);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// The message is the errno text followed by its number in parentheses.
TEST(ProcessTest, RestartOfAMissingProgramReportsTheError) {
  const std::vector<std::string> args = {"x"};
  auto error = restart("/nonexistent/velmora-desktop", args);
  EXPECT_EQ(error.message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::process
