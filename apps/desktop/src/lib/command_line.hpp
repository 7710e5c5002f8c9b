// The options of the program's command line that answer at once, before any window or display:
// --version and --help. Every other argument is a URL to open (the platform's launch handling).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct CommandLineAnswer {
  std::string text;  // for standard output
  int exit_code = 0;
};

// `args` is the whole command line, the program's own name first. --version prints the product
// name and version; --help (or -h) names the optional URL argument and the two options. Anything
// else, options unknown here included, is left to the launch: the answer is none.
std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args,
                                                     std::string_view product,
                                                     std::string_view version,
                                                     std::string_view scheme);

}  // namespace velmora
