// Linux (glibc 2.34 or later) backend of the disclaimed spawn: see spawn_disclaim.hpp for what it
// implements and what it does not.
#include "spawn_disclaim/spawn_disclaim.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace velmora::spawn {

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

namespace {

// The two file actions beyond POSIX are glibc extensions; they are looked up at run time so that
// a C library without them refuses the spawn instead of failing to load the program.
using AddChdirFn = int (*)(posix_spawn_file_actions_t*, const char*);
using AddClosefromFn = int (*)(posix_spawn_file_actions_t*, int);

template <class Fn>
Fn look_up(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

// Linux keeps no per-app privacy grants that a child could inherit from us, so there is nothing
// to disclaim and the step succeeds.
int disclaim_responsibility(posix_spawnattr_t*) {
  return 0;
}

// Spawn attributes; destroyed with the object when their initialisation succeeded.
class SpawnAttributes {
 public:
  SpawnAttributes() : m_init(::posix_spawnattr_init(&m_attr)) {}
  ~SpawnAttributes() {
    if (m_init == 0) ::posix_spawnattr_destroy(&m_attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int init_result() const { return m_init; }
  posix_spawnattr_t* get() { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
  int m_init;
};

class FileActions {
 public:
  FileActions() : m_init(::posix_spawn_file_actions_init(&m_actions)) {}
  ~FileActions() {
    if (m_init == 0) ::posix_spawn_file_actions_destroy(&m_actions);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int init_result() const { return m_init; }
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
  int m_init;
};

// Moves a descriptor above 2 (keeping close-on-exec) when it landed on a standard one, which
// happens only when this process runs with a standard descriptor closed.
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return os_error(errno);
  return UniqueFd(moved);
}

// The child starts with every signal unblocked and at its default action: the spawning thread
// may belong to a pool that blocks all signals, and the process may ignore SIGPIPE.
Result<void> set_attributes(SpawnAttributes& attrs) {
  if (attrs.init_result() != 0) return os_error(attrs.init_result());
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  for (int rc : {::posix_spawnattr_setpgroup(attrs.get(), 0),
                 ::posix_spawnattr_setsigmask(attrs.get(), &none),
                 ::posix_spawnattr_setsigdefault(attrs.get(), &all),
                 ::posix_spawnattr_setflags(attrs.get(), flags)}) {
    if (rc != 0) return os_error(rc);
  }
  if (disclaim_responsibility(attrs.get()) != 0) {
    return make_error("the system refused to disclaim responsibility");
  }
  return {};
}

Result<void> set_file_actions(FileActions& actions, const Pipe& out, const Pipe& err,
                              const std::string& directory) {
  if (actions.init_result() != 0) return os_error(actions.init_result());
  for (int rc : {::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
                 ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1),
                 ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2)}) {
    if (rc != 0) return os_error(rc);
  }
  // glibc refuses a close-on-exec default for every descriptor; closing all above 2 in the child
  // gives the same: only what the actions above name stays open.
  auto add_closefrom = look_up<AddClosefromFn>("posix_spawn_file_actions_addclosefrom_np");
  if (!add_closefrom) {
    return make_error("this system cannot close the other descriptors of a spawned process");
  }
  if (int rc = add_closefrom(actions.get(), 3); rc != 0) return os_error(rc);

  auto add_chdir = look_up<AddChdirFn>("posix_spawn_file_actions_addchdir_np");
  if (!add_chdir) {
    return make_error("this system cannot set the working directory of a spawned process");
  }
  std::string dir = TRY(c_string_arg(directory));
  if (int rc = add_chdir(actions.get(), dir.c_str()); rc != 0) return os_error(rc);
  return {};
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by the kernel's rule
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return UniqueFd();
}

}  // namespace

Result<std::string> c_string_arg(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return make_error("NUL byte in an argument");
  return std::string(text);
}

std::optional<std::string> env_entry(std::string_view name, std::string_view value) {
  if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  return entry;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  Pipe pipe;
  pipe.read = TRY(above_standard(std::move(read)));
  pipe.write = TRY(above_standard(std::move(write)));
  return pipe;
}

namespace {

// Everything a spawn needs, made before the process is started: the argument and environment
// vectors point into the texts held here.
struct PreparedSpawn {
  std::vector<std::string> arg_texts;
  std::vector<char*> argv;
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  Pipe out;
  Pipe err;
  SpawnAttributes attrs;
  FileActions actions;
};

Result<void> prepare_spawn(const SpawnOptions& options, PreparedSpawn& p) {
  p.arg_texts.reserve(options.arguments.size() + 1);
  p.arg_texts.push_back(TRY(c_string_arg(options.program)));
  for (const auto& arg : options.arguments) p.arg_texts.push_back(TRY(c_string_arg(arg)));
  for (auto& text : p.arg_texts) p.argv.push_back(text.data());
  p.argv.push_back(nullptr);

  p.env_texts.reserve(options.environment.size());
  for (const auto& var : options.environment) {
    if (auto entry = env_entry(var.name, var.value)) p.env_texts.push_back(std::move(*entry));
  }
  for (auto& text : p.env_texts) p.envp.push_back(text.data());
  p.envp.push_back(nullptr);

  p.out = TRY(make_pipe());
  p.err = TRY(make_pipe());
  TRY(set_attributes(p.attrs));
  TRY(set_file_actions(p.actions, p.out, p.err, options.directory));
  return {};
}

int spawn_prepared(PreparedSpawn& p, pid_t* pid) {
  return ::posix_spawn(pid, p.arg_texts.front().c_str(), p.actions.get(), p.attrs.get(),
                       p.argv.data(), p.envp.data());
}

}  // namespace

Result<SpawnedChild> spawn_disclaimed(const SpawnOptions& options) {
  PreparedSpawn p;
  TRY(prepare_spawn(options, p));
  pid_t pid = -1;
  if (int rc = spawn_prepared(p, &pid); rc != 0) return os_error(rc);

  SpawnedChild child;
  child.pid = pid;
  child.stdout_read = std::move(p.out.read);
  child.stderr_read = std::move(p.err.read);
  child.pidfd = open_pidfd(pid);
  return child;  // the write ends close here: only the child holds them now
}

// --- The run's supervisor -------------------------------------------------------------------
//
// A forked copy of this process that is a child subreaper: every process that the command
// starts and that loses its parent (setsid, double fork, nohup, daemons) becomes the
// supervisor's child instead of init's, so it can be found and killed. From the fork to its
// exit the supervisor runs only async-signal-safe system calls on memory prepared before the
// fork: this process has other threads, whose locks may be held at the fork.

namespace {
namespace supervisor {

volatile sig_atomic_t g_shell = 0;  // the shell's pid, in the supervisor's copy only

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

[[noreturn]] void run(PreparedSpawn& p, int report_fd, pid_t app) {
  reset_signals();
  ::setpgid(0, 0);  // a terminal's signals for the app's group do not end us before the sweep
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);  // the app went away: end the run cleanly
  pid_t shell = -1;
  int rc = spawn_prepared(p, &shell);
  if (rc == 0) g_shell = shell;
  while (::write(report_fd, &rc, sizeof rc) < 0 && errno == EINTR) {
  }
  // Nothing of the app stays open here: not its descriptors, not the pipes' ends.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  // Nor its standard streams: whatever a sanitizer's exit hook might flush goes nowhere.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  if (rc != 0) ::_exit(127);
  if (::getppid() != app) on_end_request(SIGTERM);

  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(-1, &status, 0);
    if (got == shell) break;
    if (got < 0 && errno != EINTR) break;  // cannot happen while the shell is our child
  }
  sweep(shell);
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::kill(::getpid(), SIGKILL);  // the shell died by a signal: so do we, and the app learns it
  ::_exit(128);
}

}  // namespace supervisor
}  // namespace

Result<SpawnedChild> spawn_contained(const SpawnOptions& options) {
  PreparedSpawn p;
  TRY(prepare_spawn(options, p));
  Pipe report = TRY(make_pipe());
  const pid_t app = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) supervisor::run(p, report.write.get(), app);
  report.write.reset();

  int rc = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &rc, sizeof rc);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof rc)) rc = n < 0 ? errno : EIO;
  if (rc != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_error(rc);
  }
  SpawnedChild child;
  child.pid = pid;
  child.stdout_read = std::move(p.out.read);
  child.stderr_read = std::move(p.err.read);
  child.pidfd = open_pidfd(pid);
  return child;
}

void end_contained(const SpawnedChild& child) {
  ::kill(child.pid, SIGTERM);
}

Result<ChildWait> try_wait_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return ChildWait{};
  if (got != pid) return os_error(got < 0 ? errno : ECHILD);
  if (WIFEXITED(status)) return ChildWait{ChildState::Exited, WEXITSTATUS(status)};
  return ChildWait{ChildState::Signaled, 0};
}

void wait_for_child_end(const SpawnedChild& child, std::chrono::milliseconds timeout) {
  if (!child.pidfd.valid()) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  pollfd pfd{child.pidfd.get(), POLLIN, 0};
  ::poll(&pfd, 1, static_cast<int>(timeout.count()));  // EINTR just ends the wait early
}

std::vector<EnvVar> current_environment() {
  std::vector<EnvVar> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;  // not a variable
    vars.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
  }
  return vars;
}

std::string login_shell() {
  if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_shell && found->pw_shell[0] == '/' && ::access(found->pw_shell, X_OK) == 0) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

}  // namespace velmora::spawn
