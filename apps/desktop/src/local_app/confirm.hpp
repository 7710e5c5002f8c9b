// The one routine behind every native confirmation dialog of the shell.
#pragma once

#include <string>

#include "platform/services.hpp"

namespace velmora {

// Shows a warning dialog with the buttons deny label (default), ok label and "Cancel", blocks
// until it ends, and answers true only when the ok label was chosen. Only from blocking jobs.
// `command_from`: where a command starts in the body (shown in a monospace font), npos for none.
bool confirm_dialog(platform::Services& services, std::string title, std::string body,
                    std::string ok_label, std::string deny_label,
                    std::size_t command_from = std::string::npos);

}  // namespace velmora
