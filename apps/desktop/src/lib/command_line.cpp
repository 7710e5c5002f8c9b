/*
 * Scans the arguments left to right and answers at the first --version, --help or -h, so "--help
 * --version" gives the help text. The text is returned, not printed.
 */
#include "lib/command_line.hpp"

namespace velmora {

std::optional<CommandLineAnswer> answer_command_line(const std::vector<std::string>& args,
                                                     std::string_view product,
                                                     std::string_view version,
                                                     std::string_view scheme) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // For example, "prog -- --version" gives no answer, and the launch sees "--version".
    if (arg == "--") break;  // what follows is URLs, whatever they look like
    if (arg == "--version") {
      return CommandLineAnswer{std::string(product) + " " + std::string(version) + "\n", 0};
    }
    if (arg == "--help" || arg == "-h") {
      // The name is trimmed after its last '/', so "/usr/bin/velmora" shows as "velmora". With
      // scheme "velmora" the usage line reads "Usage: velmora [velmora:URL]".
      std::string name = args[0];  // there is one: the loop starts past it
      if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
      const std::string url = std::string(scheme) + ":URL";
      return CommandLineAnswer{
          "Usage: " + name + " [" + url + "]\n\nOpens the " + std::string(product) +
              " window, or brings the running one forward. A " + std::string(scheme) +
              ": URL is handed to the running window; any other argument is ignored.\n\n"
              "Options:\n"
              "  -h, --help     Print this help and exit\n"
              "  --version      Print the version and exit\n",
          0};
    }
  }
  // Unknown options and URLs alike end here with no answer.
  return std::nullopt;
}

}  // namespace velmora
