// The one handler through which the page's admitted calls reach the shell's own twelve commands:
// three answer at once on the calling (main) thread, nine run as tasks on the async runtime and
// answer when they finish.
#pragma once

#include <optional>
#include <string_view>

#include "platform/shell.hpp"

namespace velmora {

class Runtime;

// What the commands need besides the shell: the accessibility backend and the async runtime.
struct CommandEnv {
  ax::Accessibility& ax;
  Runtime& runtime;
};

enum class CommandRun { Immediate, Task };

// How the named command runs, or nullopt when the name is not one of the twelve (whole name,
// byte for byte).
std::optional<CommandRun> command_run_kind(std::string_view name);

// Answers the call (at once, or through the task it starts) and returns true; returns false with
// the call unanswered when the name is not one of the twelve.
bool dispatch_command(platform::Shell& shell, CommandEnv& env, platform::PageCall& call);

}  // namespace velmora
