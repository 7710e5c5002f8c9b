// Helpers for end-to-end tests on a real desktop session: child processes that end with the
// test, and waiting for a condition with a deadline (never a fixed sleep).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

// A process started for a test; terminated and reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return m_pid; }
  // True once the process has ended (it is then reaped).
  bool exited();
  bool started() const { return m_pid > 0; }
  void stop();

 private:
  pid_t m_pid = -1;
};

// True when the display ($DISPLAY) accepts a client.
bool display_accepts_clients();

// True when an EWMH window manager runs on the display.
bool window_manager_running();

// Waits until the display accepts clients, then starts `argv` (a window manager) and waits until
// one runs, starting it again should it end before (within `deadline` in all).
bool start_window_manager(ChildProcess& wm, const std::vector<std::string>& argv,
                          std::chrono::milliseconds deadline);

// Polls `condition` every few milliseconds until it holds or `deadline` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

}  // namespace velmora::testing
