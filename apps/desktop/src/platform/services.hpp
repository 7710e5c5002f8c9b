// What the app-access and command-runner code needs of the webview application shell: the
// native message dialog, the tray icon's title, the global stop shortcut and the main thread.
// The full shell interface (platform/shell.hpp) extends this one; tests use platform/fake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// A warning-level message dialog with three buttons, in this order: the deny label (the default
// button, answering Return), the ok label, and "Cancel" (answering Escape).
struct MessageDialog {
  std::string title;
  std::string body;
  std::string ok_label;
  std::string deny_label;
  // Where a command starts in `body` (a byte offset): the rest of the body is shown in a
  // monospace font. npos: the body holds no command.
  std::size_t command_from = std::string::npos;
};

enum class DialogChoice { Deny, Ok, Cancel, Closed };
using DialogDone = std::function<void(DialogChoice)>;

// The stop shortcut: Control, Alt (Option) and Super (Command) together with the period key.
inline constexpr std::string_view kStopShortcut = "<Control><Alt><Super>period";

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(std::string_view shortcut, ShortcutState state)>;

class Services {
 public:
  virtual ~Services() = default;

  // Shows the dialog on the main thread, or queues it while another one is open, and returns at
  // once: nothing waits for it. Only input from the user answers it; `done` gets the answer once,
  // on the main thread. A dialog that can no longer be answered (its window is gone, the app
  // quits) answers Closed, or drops `done` unanswered, which its owner takes as Closed. `done`
  // must not block and must not touch toolkit objects. Callable from any thread.
  virtual void show_message_dialog(MessageDialog dialog, DialogDone done) = 0;

  // Sets (or with nullopt clears) the title of the tray icon `tray_id`, applied on the main
  // thread; the caller waits for it. False when there is no such tray icon.
  virtual bool set_tray_title(std::string_view tray_id, std::optional<std::string> title) = 0;

  // Registers / releases a global shortcut with the system on the main thread and waits for the
  // answer. A combination that another client holds is an error. Events of registered
  // shortcuts go to the one handler given at start (set_shortcut_handler).
  virtual Result<void> register_shortcut(std::string_view shortcut) = 0;
  virtual Result<void> unregister_shortcut(std::string_view shortcut) = 0;
  virtual void set_shortcut_handler(ShortcutHandler handler) = 0;

  // Runs `fn` on the main thread: in place when already there, else posted, and waits for it.
  virtual void run_on_main(std::function<void()> fn) = 0;
};

}  // namespace velmora::platform
