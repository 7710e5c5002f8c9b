// The one routine behind every native confirmation dialog of the shell.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "platform/services.hpp"

namespace velmora {

// Shows a warning dialog with the buttons deny label (default), ok label and "Cancel" and
// answers true only when the ok label was chosen. The coroutine holds no thread while the dialog
// waits its turn or is open, and goes on on its own executor; a dialog dropped unanswered counts
// as Closed.
asio::awaitable<bool> confirm_dialog(platform::Services& services, platform::MessageDialog dialog);

}  // namespace velmora
