#include "lib/command_line.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

std::optional<CommandLineAnswer> ask(std::vector<std::string> args) {
  return answer_command_line(args, "velmora", "0.1.1068", "velmora");
}

TEST(CommandLine, VersionPrintsTheProductAndVersion) {
  auto answer = ask({"/usr/bin/velmora-desktop", "--version"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "velmora 0.1.1068\n");
  EXPECT_EQ(answer->exit_code, 0);
  // Also after a URL: an option anywhere on the line answers.
  EXPECT_TRUE(ask({"velmora", "velmora://x", "--version"}));
}

TEST(CommandLine, HelpNamesTheUrlArgumentUnderTheProgramsName) {
  for (const char* option : {"--help", "-h"}) {
    auto answer = ask({"/usr/bin/velmora-desktop", option});
    ASSERT_TRUE(answer) << option;
    EXPECT_EQ(answer->text.rfind("Usage: velmora-desktop [velmora:URL]\n", 0), 0u) << answer->text;
    EXPECT_NE(answer->text.find("--version"), std::string::npos);
    EXPECT_EQ(answer->exit_code, 0);
  }
}

TEST(CommandLine, LaunchesAreLeftToTheShell) {
  const std::vector<std::vector<std::string>> launches = {
      {"velmora"},
      {"velmora", "velmora://auth/callback?code=abc"},
      {"velmora", "/etc/passwd", "https://example.com/"},
      {"velmora", "--versions"},             // not an option of ours
      {"velmora", "--", "--version"},        // after "--" everything is a URL
      {"velmora", "velmora://x?--version"},  // an option's text inside a URL
  };
  for (const auto& args : launches) EXPECT_FALSE(ask(args)) << args.back();
}

}  // namespace
}  // namespace velmora
