/*
 * Shows message dialogs in memory for tests, and each dialog answers on a thread of its own.
 * show_message_dialog logs the dialog, counts it as open and starts a thread in run_dialog. That
 * thread runs the front answer's `during` action, waits while dialogs are held, then pops the
 * front answer and calls or drops the completion. m_answers, the hold flag and the open count are
 * shared under m_mutex, and m_cv wakes both dialog threads and test waits. Tray titles and
 * shortcut registrations are kept as lists, and press forwards to the stored handler.
 */
#include "platform/fake/fake_services.hpp"

namespace velmora::platform {

void FakeServices::push_answer(DialogChoice choice, std::function<void()> during) {
  std::lock_guard lk(m_mutex);
  m_answers.push_back(Answer{choice, std::move(during)});
}

FakeServices::~FakeServices() {
  finish_dialogs();
}

void FakeServices::push_dropped() {
  std::lock_guard lk(m_mutex);
  // Never marked released; its Closed choice is ignored because run_dialog answers nullopt for it.
  m_answers.push_back(Answer{DialogChoice::Closed, {}, false, true});
}

void FakeServices::finish_dialogs() {
  // Releasing first lets held dialogs answer, so the joins below can finish.
  release_dialogs();
  // A dialog's action may start commands that open more dialogs: until none is left.
  while (true) {
    // Threads are swapped out under the lock and joined without it, since they and any dialogs
    // they start need the lock; the loop ends when a pass finds none.
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(m_mutex);
      threads.swap(m_threads);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

void FakeServices::hold_dialogs() {
  std::lock_guard lk(m_mutex);
  m_hold = true;
}

void FakeServices::release_dialogs() {
  {
    std::lock_guard lk(m_mutex);
    m_hold = false;
  }
  m_cv.notify_all();
}

void FakeServices::release_one_dialog() {
  {
    std::lock_guard lk(m_mutex);
    // Only the earliest unreleased answer is marked, and a held dialog checks only the front
    // answer, so answers go through in queue order.
    for (auto& answer : m_answers) {
      if (!answer.released) {
        answer.released = true;
        break;
      }
    }
  }
  m_cv.notify_all();
}

bool FakeServices::wait_for_dialogs(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_mutex);
  // Counts every dialog ever shown, including closed ones.
  return m_cv.wait_for(lk, timeout, [&] { return m_dialogs.size() >= n; });
}

bool FakeServices::wait_open_dialogs(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_mutex);
  return m_cv.wait_for(lk, timeout, [&] { return m_open >= n; });
}

std::vector<MessageDialog> FakeServices::dialogs() const {
  std::lock_guard lk(m_mutex);
  return m_dialogs;
}

std::vector<std::optional<std::string>> FakeServices::tray_titles() const {
  std::lock_guard lk(m_mutex);
  return m_titles;
}

std::vector<std::string> FakeServices::shortcut_log() const {
  std::lock_guard lk(m_mutex);
  return m_shortcut_log;
}

bool FakeServices::shortcut_registered(std::string_view shortcut) const {
  std::lock_guard lk(m_mutex);
  return m_registered.contains(shortcut);
}

void FakeServices::press(std::string_view shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lk(m_mutex);
    // The handler is copied under the lock and called without it, so it may call back into this
    // object.
    handler = m_handler;
  }
  if (handler) handler(shortcut, state);
}

void FakeServices::show_message_dialog(MessageDialog dialog, DialogDone done) {
  {
    std::lock_guard lk(m_mutex);
    m_dialogs.push_back(std::move(dialog));
    ++m_open;
    std::function<void()> during;
    // The action is taken from the front answer now, while the choice is popped later in
    // run_dialog from whatever is then at the front.
    if (!m_answers.empty()) during = m_answers.front().during;
    m_threads.emplace_back([this, during = std::move(during), done = std::move(done)]() mutable {
      std::optional<DialogChoice> choice = run_dialog(during);
      if (choice) {
        done(*choice);
      } else {
        // Clearing destroys the completion on this thread without calling it.
        done = nullptr;  // dropped unanswered
      }
    });
  }
  m_cv.notify_all();
}

std::optional<DialogChoice> FakeServices::run_dialog(const std::function<void()>& during) {
  if (during) during();  // outside the lock: it may start commands that show dialogs
  std::unique_lock lk(m_mutex);
  // When not held, this proceeds at once; when held, it waits for a released front answer or for
  // release_dialogs.
  m_cv.wait(lk, [&] { return !m_hold || (!m_answers.empty() && m_answers.front().released); });
  // With no answers left, the dialog answers Closed.
  std::optional<DialogChoice> choice = DialogChoice::Closed;
  if (!m_answers.empty()) {
    choice = m_answers.front().dropped ? std::nullopt : std::optional(m_answers.front().choice);
    m_answers.pop_front();
  }
  // The open count falls and waiters are notified after unlocking, so wait_open_dialogs and held
  // dialogs check again.
  --m_open;
  lk.unlock();
  m_cv.notify_all();
  return choice;
}

bool FakeServices::set_tray_title(std::string_view, std::optional<std::string> title) {
  std::lock_guard lk(m_mutex);
  // Without a tray, nothing is recorded and false is returned.
  if (!has_tray) return false;
  m_titles.push_back(std::move(title));
  return true;
}

Result<void> FakeServices::register_shortcut(std::string_view shortcut) {
  std::lock_guard lk(m_mutex);
  m_shortcut_log.push_back("register " + std::string(shortcut));
  // The attempt is logged even when the combination is taken, and a taken one is not added.
  if (shortcut_taken) return Error{"the combination is held by another client"};
  m_registered.emplace(shortcut);
  return {};
}

Result<void> FakeServices::unregister_shortcut(std::string_view shortcut) {
  std::lock_guard lk(m_mutex);
  m_shortcut_log.push_back("unregister " + std::string(shortcut));
  // An unknown shortcut is still logged and still succeeds.
  if (auto it = m_registered.find(shortcut); it != m_registered.end()) m_registered.erase(it);
  return {};
}

void FakeServices::set_shortcut_handler(ShortcutHandler handler) {
  std::lock_guard lk(m_mutex);
  m_handler = std::move(handler);
}

}  // namespace velmora::platform
