// In-memory shell services for unit tests of the command bodies. Thread-safe: the command bodies
// ask for dialogs from the runtime's threads while the test thread scripts and inspects. Each
// dialog waits for its answer on a thread of its own (as a real one waits on the main loop), so
// an open dialog holds none of the runtime's threads.
// Implements: scripted dialog answers (optionally held open until the test releases them, all at
// once or one at a time, and with an action run while a dialog is open), dialogs that end without
// an answer (their completion dropped, as when the window goes), a log of dialogs, tray
// titles, shortcut registrations with a scripted "taken" failure, the shortcut handler (fire it
// with press()), run_on_main in place. Does not implement: windows, a page, a main loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/services.hpp"

namespace velmora::platform {

class FakeServices : public Services {
 public:
  FakeServices() = default;
  // Lets every dialog answer and waits for their threads.
  ~FakeServices() override;
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // Answers for the next dialogs, in order; with none left a dialog answers Closed. `during`
  // runs while its dialog is open, before the dialog answers.
  void push_answer(DialogChoice choice, std::function<void()> during = {});
  // The next dialog (in the order of the answers) ends without calling its completion.
  void push_dropped();
  // While held, a dialog stays open (its caller blocks) until release_dialogs() lets all of them
  // answer, or release_one_dialog() lets the next scripted answer through (in order).
  void hold_dialogs();
  void release_dialogs();
  void release_one_dialog();
  // Lets every dialog answer and waits until all have: call it before the runtime that awaits
  // the answers stops.
  void finish_dialogs();
  // Waits until `n` dialogs have been shown (opened); false after the timeout.
  bool wait_for_dialogs(std::size_t n, std::chrono::milliseconds timeout);
  // Waits until `n` dialogs are open at the same time; false after the timeout.
  bool wait_open_dialogs(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<MessageDialog> dialogs() const;

  bool has_tray = true;
  bool shortcut_taken = false;
  std::vector<std::optional<std::string>> tray_titles() const;
  std::vector<std::string> shortcut_log() const;  // "register …", "unregister …"
  bool shortcut_registered(std::string_view shortcut) const;
  // Delivers a shortcut event to the handler given at start.
  void press(std::string_view shortcut, ShortcutState state = ShortcutState::Pressed);

  void show_message_dialog(MessageDialog dialog, DialogDone done) override;
  bool set_tray_title(std::string_view tray_id, std::optional<std::string> title) override;
  Result<void> register_shortcut(std::string_view shortcut) override;
  Result<void> unregister_shortcut(std::string_view shortcut) override;
  void set_shortcut_handler(ShortcutHandler handler) override;
  void run_on_main(std::function<void()> fn) override { fn(); }

 private:
  struct Answer {
    DialogChoice choice;
    std::function<void()> during;
    bool released = false;
    bool dropped = false;
  };
  // The dialog's life on its own thread; nullopt when it ends unanswered.
  std::optional<DialogChoice> run_dialog(const std::function<void()>& during);
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Answer> m_answers;
  bool m_hold = false;
  int m_open = 0;
  std::vector<MessageDialog> m_dialogs;
  std::vector<std::thread> m_threads;
  std::vector<std::optional<std::string>> m_titles;
  std::vector<std::string> m_shortcut_log;
  std::set<std::string, std::less<>> m_registered;
  ShortcutHandler m_handler;
};

}  // namespace velmora::platform
