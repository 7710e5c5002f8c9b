// The supervisor of one command run, started by spawn_contained in place of the command:
//
//   velmora-run-supervisor APP_PID PROGRAM [ARGUMENT...]
//
// It is a child subreaper: every process that the command starts and that loses its parent
// (setsid, double fork, nohup, daemons) becomes the supervisor's child instead of init's, so it
// can be found and killed. It starts PROGRAM in a process group of its own, with the standard
// descriptors and the environment it was given itself, writes the spawn's result (an int, 0 or
// the error number) to descriptor 3 and closes it; when the program ends, or when the app asks
// with SIGTERM, it kills everything left of the run and exits last, with the program's exit
// status, or by SIGKILL when the program died of a signal. A program of its own, so that the app
// (many threads, a large address space) never has to fork.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "spawn_disclaim/child_attributes.hpp"

extern char** environ;

namespace {

constexpr int kReportFd = 3;

volatile sig_atomic_t g_shell = 0;  // the shell's pid, once it runs

// The app asks for the run's end (its time-out) with SIGTERM; a hang-up or an interrupt from a
// terminal means the same. The shell goes at once; everything else goes in the sweep after it.
void on_end_request(int) {
  int saved = errno;
  if (g_shell > 0) ::kill(g_shell, SIGKILL);
  errno = saved;
}

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL etc. refuse
  struct sigaction end {};
  end.sa_handler = on_end_request;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &end, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The decimal digits of `n` written at `out`; returns the end.
char* put_decimal(char* out, long n) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) *out++ = digits[--len];
  return out;
}

// The parent pid from /proc/PID/stat ("pid (name) state ppid ..."), or -1.
pid_t parent_of(long pid) {
  char path[48] = "/proc/";
  char* end = put_decimal(path + 6, pid);
  const char tail[] = "/stat";
  for (char c : tail) *end++ = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* paren = nullptr;
  for (char* c = buf; *c; ++c) {
    if (*c == ')') paren = c;  // the name may hold ')' itself: the last one counts
  }
  if (!paren || paren[1] != ' ' || paren[2] == '\0' || paren[3] != ' ') return -1;
  long ppid = 0;
  for (char* c = paren + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
  return static_cast<pid_t>(ppid);
}

// Sends SIGKILL to every child that the kernel lists for this (single-threaded) process. False
// when the list cannot be read (a kernel without it).
bool kill_listed_children(pid_t self) {
  char path[64] = "/proc/";
  char* end = put_decimal(path + 6, self);
  const char task[] = "/task/";
  for (char c : std::string_view(task)) *end++ = c;
  end = put_decimal(end, self);
  const char tail[] = "/children";
  for (char c : tail) *end++ = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  long pid = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else {
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
  return true;
}

// The same by reading every process's parent from /proc. False when /proc cannot be read.
bool kill_children_by_scan(pid_t self) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(dirent64) char buf[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* entry = reinterpret_cast<dirent64*>(buf + off);
      off += entry->d_reclen;
      long pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      if (parent_of(pid) == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
  return true;
}

// Kills every process left of the run, generation by generation: a killed process's own
// children become ours when it dies, and the next round finds them. Ends when no child is left.
// It never blocks on a wait, so a child that a round missed (the kernel's list may miss one that
// appears meanwhile) is found by the next.
void sweep(pid_t shell) {
  const pid_t self = ::getpid();
  ::kill(-shell, SIGKILL);  // the shell's own group, in one call
  const timespec pause{0, 1'000'000};
  for (;;) {
    pid_t got;
    do {
      got = ::waitpid(-1, nullptr, WNOHANG);
    } while (got > 0 || (got < 0 && errno == EINTR));
    if (got < 0) return;  // ECHILD: nothing of the run is left
    // Without /proc only the group kill above reached them; they go to init when we end.
    if (!kill_listed_children(self) && !kill_children_by_scan(self)) return;
    ::nanosleep(&pause, nullptr);
  }
}

// The app's pid as the first argument gave it; 0 when it is not a number.
pid_t parse_pid(const char* text) {
  long pid = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || pid > 4'194'304) return 0;
    pid = pid * 10 + (*c - '0');
  }
  return static_cast<pid_t>(pid);
}

// The program in a process group of its own, every signal at its default and unblocked; it
// inherits descriptors 0-2 (the report descriptor closes on its exec).
int spawn_program(char** argv, pid_t* pid) {
  velmora::spawn::SpawnAttributes attrs;
  if (attrs.init_result() != 0) return attrs.init_result();
  if (int rc = velmora::spawn::set_child_attributes(attrs.get()); rc != 0) return rc;
  return ::posix_spawn(pid, argv[0], nullptr, attrs.get(), argv, environ);
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t app = argc >= 3 ? parse_pid(argv[1]) : 0;
  if (app <= 0 || ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC) != 0) return 127;
  reset_signals();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);  // the app went away: end the run cleanly
  pid_t shell = -1;
  int rc = spawn_program(argv + 2, &shell);
  if (rc == 0) g_shell = shell;
  while (::write(kReportFd, &rc, sizeof rc) < 0 && errno == EINTR) {
  }
  ::close(kReportFd);
  // Nothing of the run's pipes stays open here: the app's readers end when the run's own
  // processes are gone. Nor does anything written here go anywhere.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  if (rc != 0) return 127;
  if (::getppid() != app) on_end_request(SIGTERM);

  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(-1, &status, 0);
    if (got == shell) break;
    if (got < 0 && errno != EINTR) break;  // cannot happen while the shell is our child
  }
  sweep(shell);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  ::kill(::getpid(), SIGKILL);  // the shell died by a signal: so do we, and the app learns it
  return 128;
}
