// The webview application shell the program runs on: the GTK shell.
#include "platform/gtk/gtk_shell.hpp"

namespace velmora::platform {

std::unique_ptr<Builder> default_builder() {
  return std::make_unique<gtk::GtkBuilder>();
}

}  // namespace velmora::platform
