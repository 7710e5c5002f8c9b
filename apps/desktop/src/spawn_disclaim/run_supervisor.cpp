// The supervisor of one command run. The app starts it ahead of the run, and hands it the command
// over a socket once the run is approved:
//
//   velmora-run-supervisor APP_PID
//
// with descriptor 0 on /dev/null, 1 and 2 on the run's output pipes, and 3 on its end of the
// command socket. What goes over the socket, and in which layout, is supervisor_protocol.hpp.
//
// It is a child subreaper: every process that the command starts and that loses its parent
// (setsid, double fork, nohup, daemons) becomes the supervisor's child instead of init's, so it
// can be found and killed. Those that end while the run goes on are reaped as they end, so that
// they do not pile up as zombies against the user's process limit. It starts the program in a
// process group of its own, with the standard descriptors it was given itself, and writes the
// spawn's result to the socket. When the program ends, or when the app asks with SIGTERM, it kills
// everything left of the run, writes the program's wait status to the socket, and exits with the
// program's exit status, or by SIGKILL when the program died of a signal. A program of its own,
// so that the app (many threads, a large address space) never has to fork.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/fd.hpp"
#include "spawn_disclaim/child_attributes.hpp"
#include "spawn_disclaim/child_list.hpp"
#include "spawn_disclaim/supervisor_protocol.hpp"

namespace {

namespace protocol = velmora::spawn::protocol;
using protocol::kControlFd;
using velmora::Fd;
using velmora::spawn::for_each_listed_pid;

volatile sig_atomic_t g_program = 0;  // the program's pid, once it runs
volatile sig_atomic_t g_end_requested = 0;

// The app asks for the run's end (its time-out) with SIGTERM; a hang-up or an interrupt from a
// terminal means the same. The program goes at once; everything else goes in the sweep after it.
// Before the command arrives, the request ends the wait for it.
void on_end_request(int) {
  int saved = errno;
  g_end_requested = 1;
  if (g_program > 0) ::kill(g_program, SIGKILL);
  errno = saved;
}

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL etc. refuse
  struct sigaction end {};
  end.sa_handler = on_end_request;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &end, nullptr);
  // Nothing of the run stops us from a terminal; the program gets these at their defaults again.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(sig, &ignore, nullptr);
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
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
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
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  for_each_listed_pid(fd.get(), [](pid_t pid) { ::kill(pid, SIGKILL); });
  return true;
}

// The same by reading every process's parent from /proc. False when /proc cannot be read.
bool kill_children_by_scan(pid_t self) {
  const Fd dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  alignas(dirent64) char buf[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir.get(), buf, sizeof buf);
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
  return true;
}

// Kills every process left of the run, generation by generation: a killed process's own
// children become ours when it dies, and the next round finds them. Ends when no child is left.
// It never blocks on a wait, so a child that a round missed (the kernel's list may miss one that
// appears meanwhile) is found by the next.
void sweep(pid_t program) {
  const pid_t self = ::getpid();
  ::kill(-program, SIGKILL);  // the program's own group, in one call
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

// The first process that a process starts costs it much more than the next ones on some virtual
// machines (the first other task on its address space: about 2 ms here, against 0.5 ms): pay it
// now, while the command is not there yet, with a child that shares this address space and exits
// at once. Signals stay blocked meanwhile, so that no handler runs in the child.
void warm_up_spawn() {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  pid_t child = ::vfork();
  if (child == 0) ::_exit(0);
  if (child > 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// The command's buffer is the process's first allocation, which sets up the C library's heap: a
// system call and fresh pages to fault in, about 0.1 ms here. Pay that now too, with a block of
// more than a usual command's size that the heap keeps once it is freed.
void warm_up_heap() {
  constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
  constexpr std::size_t kPageBytes = 4096;
  auto* block = static_cast<volatile char*>(std::malloc(kBlockBytes));
  if (!block) return;
  for (std::size_t i = 0; i < kBlockBytes; i += kPageBytes) block[i] = 0;
  std::free(const_cast<char*>(block));
}

// Reads exactly `size` bytes. False at the end of the socket, on an error, or when the run's end
// was asked for meanwhile.
bool read_exactly(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR && !g_end_requested) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The command, pointing into one buffer that lives as long as the process.
struct Command {
  char* buffer = nullptr;
  const char* directory = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
};

// Splits `count` NUL-ended strings off the front of [*at, end) into a new NULL-ended vector.
char** take_strings(char** at, char* end, std::uint32_t count) {
  auto** list = static_cast<char**>(std::calloc(std::size_t{count} + 1, sizeof(char*)));
  if (!list) return nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    char* text = *at;
    char* nul = text;
    while (nul < end && *nul != '\0') ++nul;
    if (nul == end) {
      std::free(list);
      return nullptr;
    }
    list[i] = text;
    *at = nul + 1;
  }
  return list;
}

// 0 with the command read, -1 when the socket ended first (the app no longer needs this run), or
// the error number of a command that cannot be taken.
int read_command(Command& command) {
  protocol::CommandHeader header;
  if (!read_exactly(kControlFd, &header, sizeof header)) return -1;
  // Nothing after a header of another layout can be read: not even where its command ends.
  if (header.version != protocol::kProtocolVersion) return protocol::kVersionMismatch;
  const std::uint32_t arguments = header.arguments;
  const std::uint32_t variables = header.variables;
  const std::uint32_t bytes = header.bytes;
  // Every string takes at least its NUL byte: the directory, the program, its arguments, the
  // environment.
  if (bytes > protocol::kMaxCommandBytes) return E2BIG;
  if (arguments == 0 || std::uint64_t{arguments} + variables + 1 > bytes) return EINVAL;
  command.buffer = static_cast<char*>(std::malloc(bytes));
  char* buffer = command.buffer;
  if (!buffer) return ENOMEM;
  if (!read_exactly(kControlFd, buffer, bytes)) return -1;
  char* end = buffer + bytes;
  if (end[-1] != '\0') return EINVAL;
  char* at = buffer;
  command.directory = at;
  while (*at != '\0') ++at;
  ++at;
  command.argv = take_strings(&at, end, arguments);
  command.envp = command.argv ? take_strings(&at, end, variables) : nullptr;
  if (!command.envp) return EINVAL;
  return at == end ? 0 : EINVAL;
}

// The program in a process group of its own, every signal at its default and unblocked; it
// inherits descriptors 0-2 (the socket closes on its exec).
int spawn_program(const Command& command, pid_t* pid) {
  velmora::spawn::SpawnAttributes attrs;
  if (attrs.init_result() != 0) return attrs.init_result();
  if (int rc = velmora::spawn::set_child_attributes(attrs.get()); rc != 0) return rc;
  return ::posix_spawn(pid, command.argv[0], nullptr, attrs.get(), command.argv, command.envp);
}

int start_program(const Command& command, pid_t* pid) {
  if (::chdir(command.directory) != 0) return errno;
  return spawn_program(command, pid);
}

}  // namespace

// One word to the app: the protocol's version, the spawn's result, the program's wait status. A
// socket whose app has gone takes nothing and raises no signal.
template <class Word>
void report(Word value) {
  while (::send(kControlFd, &value, sizeof value, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Reaps every child that has ended, without waiting. True once the program was among them, with its
// wait status in `status`.
bool reap_ended(pid_t program, int* status) {
  for (;;) {
    int got_status = 0;
    pid_t got = ::waitpid(-1, &got_status, WNOHANG);
    if (got == program) {
      *status = got_status;
      return true;
    }
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    return false;
  }
}

// Empties the signal descriptor; what it held only said that children ended.
void drain(int signal_fd) {
  signalfd_siginfo info[8];
  while (::read(signal_fd, info, sizeof info) > 0) {
  }
}

// Waits until the program has ended and answers its wait status, reaping every orphan of the run
// that ends meanwhile (SIGCHLD arrives on a signal descriptor). The app going away (its end of
// the socket closes, however it ended) ends the run, as its time-out does.
int wait_for_program(pid_t program, int signal_fd) {
  int status = 0;
  if (signal_fd < 0) {
    // Without a signal descriptor: the end of the thread that started us stands for the app's,
    // and a blocking wait reaps the orphans as they end.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    for (;;) {
      int got_status = 0;
      pid_t got = ::waitpid(-1, &got_status, 0);
      if (got == program) return got_status;
      if (got < 0 && errno != EINTR) return status;  // cannot happen while the program is our child
    }
  }
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {kControlFd, POLLIN, 0}};
  while (!reap_ended(program, &status)) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      on_end_request(SIGTERM);
      fds[1].fd = -1;  // no longer watched
    }
    if (fds[0].revents != 0) drain(signal_fd);
  }
  return status;
}

// A descriptor that becomes readable when a child ends; SIGCHLD is blocked from here on (the
// program unblocks it in its spawn). -1 when the kernel offers none.
int child_signal_fd() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  return ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Global, so that it stays reachable until the process ends.
Command g_command;

int main(int argc, char** argv) {
  const pid_t app = argc == 2 ? parse_pid(argv[1]) : 0;
  if (app <= 0 || ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC) != 0) return 127;
  reset_signals();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (::getppid() != app) return 0;  // it went before we could ask
  report(protocol::kProtocolVersion);
  warm_up_spawn();
  warm_up_heap();
  const int signal_fd = child_signal_fd();

  Command& command = g_command;
  int rc = read_command(command);
  if (rc < 0) return 0;  // no run for this supervisor
  pid_t program = -1;
  if (rc == 0) rc = start_program(command, &program);
  if (rc == 0) g_program = program;
  report(rc);
  if (rc != 0) ::close(kControlFd);
  // Nothing of the run's pipes stays open here: the app's readers end when the run's own
  // processes are gone. Nor does anything written here go anywhere.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  if (rc != 0) return 127;
  if (g_end_requested || ::getppid() != app) on_end_request(SIGTERM);

  const int status = wait_for_program(program, signal_fd);
  sweep(program);
  // The run is over and nothing of it is alive: the app may answer now, without waiting for this
  // process to end too. All that is left here is to exit, which takes a while: at the lowest
  // priority, the app's thread that the report wakes runs first when it shares this processor.
  const sched_param lowest{};
  ::sched_setscheduler(0, SCHED_IDLE, &lowest);
  report(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  ::kill(::getpid(), SIGKILL);  // the program died by a signal: so do we, and the app learns it
  return 128;
}
