// In-memory shell services for unit tests of the command bodies. Thread-safe: dialogs are shown
// from blocking-pool threads while the test thread scripts and inspects.
// Implements: scripted dialog answers (optionally held open until the test releases them), a log
// of dialogs, tray titles, shortcut registrations with a scripted "taken" failure, the shortcut
// handler (fire it with press()), run_on_main in place.
// Does not implement: windows, a page, a main loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "platform/services.hpp"

namespace velmora::platform {

class FakeServices : public Services {
 public:
  // Answers for the next dialogs, in order; with none left a dialog answers Closed.
  void push_answer(DialogChoice choice);
  // While held, a dialog stays open (its caller blocks) until release_dialogs().
  void hold_dialogs();
  void release_dialogs();
  // Waits until `n` dialogs have been shown (opened); false after the timeout.
  bool wait_for_dialogs(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<MessageDialog> dialogs() const;

  bool has_tray = true;
  bool shortcut_taken = false;
  std::vector<std::optional<std::string>> tray_titles() const;
  std::vector<std::string> shortcut_log() const;  // "register …", "unregister …"
  bool shortcut_registered(std::string_view shortcut) const;
  // Delivers a shortcut event to the handler given at start.
  void press(std::string_view shortcut, ShortcutState state = ShortcutState::Pressed);

  DialogChoice show_message_dialog(const MessageDialog& dialog) override;
  bool set_tray_title(std::string_view tray_id, std::optional<std::string> title) override;
  Result<void> register_shortcut(std::string_view shortcut) override;
  Result<void> unregister_shortcut(std::string_view shortcut) override;
  void set_shortcut_handler(ShortcutHandler handler) override;
  void run_on_main(std::function<void()> fn) override { fn(); }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<DialogChoice> m_answers;
  bool m_hold = false;
  std::vector<MessageDialog> m_dialogs;
  std::vector<std::optional<std::string>> m_titles;
  std::vector<std::string> m_shortcut_log;
  std::set<std::string, std::less<>> m_registered;
  ShortcutHandler m_handler;
};

}  // namespace velmora::platform
