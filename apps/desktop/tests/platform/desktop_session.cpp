/*
 * Runs test helper processes and waits on an X11 session. The constructor forks and execs a child.
 * stop() sends SIGTERM, polls for up to 5 s, then sends SIGKILL and reaps the child.
 * start_window_manager waits for the display to accept clients, then polls for an EWMH window
 * manager and restarts the child whenever it has ended.
 */
#include "desktop_session.hpp"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace velmora::testing {

// The char* array points into `argv`'s strings, which stay alive until execvp copies them. If fork
// fails, m_pid is -1 and started() is false.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    setpgid(0, 0);
    execvp(args[0], args.data());
    // Reached only when execvp fails. The parent then sees the child end through exited().
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  stop();
}

// The source is left at -1, so its destructor and stop() do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    m_pid = std::exchange(other.m_pid, -1);
  }
  return *this;
}

bool ChildProcess::exited() {
  if (m_pid <= 0) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
  m_pid = -1;
  return true;
}

void ChildProcess::stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  // Polling every 20 ms gives about 250 checks within the 5 s.
  const bool ended = wait_until([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                std::chrono::seconds(5));
  if (!ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
}

// The condition is checked before the deadline, so a zero or negative deadline still tries it
// once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool display_accepts_clients() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

bool window_manager_running() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // Passing True yields None if the atom was never interned, so no EWMH manager has run.
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found =
      check != None &&
      XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      count == 1;
  if (data) XFree(data);
  XCloseDisplay(d);
  return found;
}

bool start_window_manager(ChildProcess& wm, const std::vector<std::string>& argv,
                          std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                 std::chrono::steady_clock::now());
  };
  // A window manager started before the display takes clients ends at once.
  if (!wait_until(display_accepts_clients, left())) return false;
  // left() may already be negative here; the lambda then runs once.
  return wait_until(
      [&] {
        if (window_manager_running()) return true;
        // The old child is already reaped, so the move-assignment's stop() returns at once.
        if (wm.exited()) wm = ChildProcess(argv);
        return false;
      },
      left());
}

}  // namespace velmora::testing
