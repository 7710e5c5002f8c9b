#include "platform/fake/fake_services.hpp"

namespace velmora::platform {

void FakeServices::push_answer(DialogChoice choice) {
  std::lock_guard lk(m_mutex);
  m_answers.push_back(choice);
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

bool FakeServices::wait_for_dialogs(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_mutex);
  return m_cv.wait_for(lk, timeout, [&] { return m_dialogs.size() >= n; });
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
    handler = m_handler;
  }
  if (handler) handler(shortcut, state);
}

DialogChoice FakeServices::show_message_dialog(const MessageDialog& dialog) {
  std::unique_lock lk(m_mutex);
  m_dialogs.push_back(dialog);
  m_cv.notify_all();
  m_cv.wait(lk, [&] { return !m_hold; });
  if (m_answers.empty()) return DialogChoice::Closed;
  DialogChoice choice = m_answers.front();
  m_answers.pop_front();
  return choice;
}

bool FakeServices::set_tray_title(std::string_view, std::optional<std::string> title) {
  std::lock_guard lk(m_mutex);
  if (!has_tray) return false;
  m_titles.push_back(std::move(title));
  return true;
}

Result<void> FakeServices::register_shortcut(std::string_view shortcut) {
  std::lock_guard lk(m_mutex);
  m_shortcut_log.push_back("register " + std::string(shortcut));
  if (shortcut_taken) return Error{"the combination is held by another client"};
  m_registered.emplace(shortcut);
  return {};
}

Result<void> FakeServices::unregister_shortcut(std::string_view shortcut) {
  std::lock_guard lk(m_mutex);
  m_shortcut_log.push_back("unregister " + std::string(shortcut));
  if (auto it = m_registered.find(shortcut); it != m_registered.end()) m_registered.erase(it);
  return {};
}

void FakeServices::set_shortcut_handler(ShortcutHandler handler) {
  std::lock_guard lk(m_mutex);
  m_handler = std::move(handler);
}

}  // namespace velmora::platform
