// Runs the app-access command bodies on a real async runtime against the fake desktop, with
// dialogs answered by the test: from a script, or held open until the test answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "platform/app_context.hpp"
#include "platform/fake/fake_ax.hpp"
#include "platform/services.hpp"

namespace velmora::testing {

// Dialog answers: each shown dialog takes the next scripted answer; with the gate closed, a
// dialog stays open (blocking its pool thread) until the test opens the gate or answers it.
class ScriptedServices final : public platform::Services {
 public:
  platform::DialogChoice show_message_dialog(const platform::MessageDialog& dialog) override {
    std::function<void()> during;
    {
      std::unique_lock lk(m_mutex);
      m_shown.push_back(dialog);
      ++m_open;
      m_changed.notify_all();
      if (!m_answers.empty() && m_answers.front().during) during = m_answers.front().during;
    }
    if (during) during();
    std::unique_lock lk(m_mutex);
    m_changed.wait(lk,
                   [&] { return !m_held || (!m_answers.empty() && m_answers.front().released); });
    platform::DialogChoice choice = platform::DialogChoice::Closed;
    if (!m_answers.empty()) {
      choice = m_answers.front().choice;
      m_answers.pop_front();
    }
    --m_open;
    m_changed.notify_all();
    return choice;
  }
  bool set_tray_title(std::string_view, std::optional<std::string>) override { return true; }
  Result<void> register_shortcut(std::string_view) override { return {}; }
  Result<void> unregister_shortcut(std::string_view) override { return {}; }
  void set_shortcut_handler(platform::ShortcutHandler) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }

  // The next dialog answers `choice`; `during` runs while it is open (before it answers).
  void answer(platform::DialogChoice choice, std::function<void()> during = {}) {
    std::lock_guard lk(m_mutex);
    m_answers.push_back(Answer{choice, std::move(during), false});
  }
  // Dialogs stay open until release_one() (one at a time, in order).
  void hold() {
    std::lock_guard lk(m_mutex);
    m_held = true;
  }
  void release_one() {
    std::lock_guard lk(m_mutex);
    for (auto& a : m_answers) {
      if (!a.released) {
        a.released = true;
        break;
      }
    }
    m_changed.notify_all();
  }
  bool wait_open(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(m_mutex);
    return m_changed.wait_for(lk, timeout, [&] { return m_open >= count; });
  }
  std::vector<platform::MessageDialog> shown() const {
    std::lock_guard lk(m_mutex);
    return m_shown;
  }
  int open() const {
    std::lock_guard lk(m_mutex);
    return m_open;
  }

 private:
  struct Answer {
    platform::DialogChoice choice;
    std::function<void()> during;
    bool released;
  };
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Answer> m_answers;
  std::vector<platform::MessageDialog> m_shown;
  bool m_held = false;
  int m_open = 0;
};

// A fresh state directory, the two state objects, the fake desktop and a runtime.
class CommandHarness {
 public:
  CommandHarness();
  ~CommandHarness();

  // Starts a command body; the future answers with its result.
  std::future<Result<std::string>> start(
      std::function<asio::awaitable<Result<std::string>>(AppContext&, json::Value)> command,
      json::Value args);
  // Runs a command body to its end (fails the test after 10 s).
  Result<std::string> run(
      std::function<asio::awaitable<Result<std::string>>(AppContext&, json::Value)> command,
      json::Value args);

  std::filesystem::path dir;
  fake::FakeAccessibility ax;
  ScriptedServices services;
  std::unique_ptr<LocalApp> local_app;
  std::unique_ptr<LocalExec> local_exec;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<AppContext> ctx;
};

json::Value parse_json(std::string_view text);
// `{"request": <request>}` with the given members replacing the defaults of a valid request.
std::string read_request_json(std::string_view app = "com.example.notes",
                              std::string_view overrides = "");

}  // namespace velmora::testing
