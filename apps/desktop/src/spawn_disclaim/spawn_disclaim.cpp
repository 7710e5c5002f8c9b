// Linux (glibc 2.34 or later) backend of the disclaimed spawn: see spawn_disclaim.hpp for what it
// implements and what it does not.
#include "spawn_disclaim/spawn_disclaim.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "spawn_disclaim/child_attributes.hpp"
#include "spawn_disclaim/child_list.hpp"
#include "spawn_disclaim/supervisor_protocol.hpp"

extern char** environ;

namespace velmora::spawn {

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

namespace {

// The supervisors of this process that are not reaped yet: never taken for what a dead
// supervisor left behind.
struct SupervisorRegistry {
  std::mutex mutex;
  std::set<pid_t> pids;
};

SupervisorRegistry& supervisors() {
  static SupervisorRegistry registry;
  return registry;
}

void register_supervisor(pid_t pid) {
  std::lock_guard lock(supervisors().mutex);
  supervisors().pids.insert(pid);
}

void forget_supervisor(pid_t pid) {
  std::lock_guard lock(supervisors().mutex);
  supervisors().pids.erase(pid);
}

// How many runs hold this process as a subreaper.
struct AdoptionCount {
  std::mutex mutex;
  int holders = 0;
};

AdoptionCount& adoption_count() {
  static AdoptionCount count;
  return count;
}

}  // namespace

AdoptionHold AdoptionHold::take() {
  auto& count = adoption_count();
  std::lock_guard lock(count.mutex);
  if (count.holders++ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  AdoptionHold hold;
  hold.m_held = true;
  return hold;
}

void AdoptionHold::release() {
  if (!std::exchange(m_held, false)) return;
  auto& count = adoption_count();
  std::lock_guard lock(count.mutex);
  if (--count.holders == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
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

Result<void> set_attributes(SpawnAttributes& attrs) {
  if (attrs.init_result() != 0) return os_error(attrs.init_result());
  if (int rc = set_child_attributes(attrs.get()); rc != 0) return os_error(rc);
  if (disclaim_responsibility(attrs.get()) != 0) {
    return make_error("the system refused to disclaim responsibility");
  }
  return {};
}

// `extra_fd`, when one is given (above 3), becomes the child's descriptor 3.
Result<void> set_file_actions(FileActions& actions, const Pipe& out, const Pipe& err,
                              const std::string& directory, int extra_fd) {
  if (actions.init_result() != 0) return os_error(actions.init_result());
  for (int rc : {::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
                 ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1),
                 ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2)}) {
    if (rc != 0) return os_error(rc);
  }
  int first_closed = 3;
  if (extra_fd > 3) {
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), extra_fd, 3); rc != 0)
      return os_error(rc);
    first_closed = 4;
  }
  // glibc refuses a close-on-exec default for every descriptor; closing all above the ones named
  // in the child gives the same: only what the actions above name stays open.
  auto add_closefrom = look_up<AddClosefromFn>("posix_spawn_file_actions_addclosefrom_np");
  if (!add_closefrom) {
    return make_error("this system cannot close the other descriptors of a spawned process");
  }
  if (int rc = add_closefrom(actions.get(), first_closed); rc != 0) return os_error(rc);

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

// `extra_fd`, when one is given (above 3), becomes the child's descriptor 3.
Result<void> prepare_spawn(const SpawnOptions& options, PreparedSpawn& p, int extra_fd = -1) {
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
  TRY(set_file_actions(p.actions, p.out, p.err, options.directory, extra_fd));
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

namespace {

bool is_executable(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// The supervisor program installed for this one. A program that itself runs from the build
// tree, a test, also takes the build's own. Empty when none is there.
std::string find_supervisor() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  if (auto installed = installed_supervisor(self); !installed.empty()) return installed.string();
  const std::string_view build_dir = VELMORA_BUILD_DIR;
  const std::string self_text = self.string();
  if (self_text.size() > build_dir.size() &&
      self_text.compare(0, build_dir.size(), build_dir) == 0 &&
      self_text[build_dir.size()] == '/' && is_executable(VELMORA_SUPERVISOR_BUILD_PATH))
    return VELMORA_SUPERVISOR_BUILD_PATH;
  return {};
}

}  // namespace

std::filesystem::path installed_supervisor(const std::filesystem::path& program) {
  constexpr std::string_view kName = "velmora-run-supervisor";
  const std::filesystem::path dir = program.parent_path();
  for (const auto& candidate :
       {dir / kName, (dir / ".." / "libexec" / "velmora" / kName).lexically_normal()}) {
    if (is_executable(candidate)) return candidate;
  }
  return {};
}

namespace {

const std::string& supervisor_program() {
  static const std::string kProgram = find_supervisor();
  return kProgram;
}

}  // namespace

// A supervisor that was started and waits for its command; ended and reaped when dropped unused.
struct WaitingSupervisor {
  // Owned through a pointer only: a moved-from copy would end the process it names.
  WaitingSupervisor() = default;
  WaitingSupervisor(WaitingSupervisor&&) = delete;
  WaitingSupervisor& operator=(WaitingSupervisor&&) = delete;
  WaitingSupervisor(const WaitingSupervisor&) = delete;
  WaitingSupervisor& operator=(const WaitingSupervisor&) = delete;
  ~WaitingSupervisor() {
    if (pid <= 0) return;
    control.reset();  // the end of its socket: it stops waiting
    ::kill(pid, SIGKILL);
    reap_child(pid);
  }

  // False once it has ended (it is reaped then): someone killed it.
  bool alive() {
    pid_t got;
    do {
      got = ::waitpid(pid, nullptr, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return true;
    forget_supervisor(pid);
    pid = -1;  // reaped, or not ours to reap any more
    return false;
  }

  pid_t pid = -1;
  UniqueFd control;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  UniqueFd pidfd;
  // Its first word, the protocol's version, once read.
  bool greeted = false;
};

namespace {

// The children of this process's main thread, which is where the kernel gives the orphans that a
// subreaper adopts (its first live thread). Empty when the list cannot be read.
std::vector<pid_t> main_thread_children() {
  std::vector<pid_t> pids;
  const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return pids;
  for_each_listed_pid(fd.get(), [&pids](pid_t pid) { pids.push_back(pid); });
  return pids;
}

// Kills and reaps, generation by generation, every child of this process that is neither one of
// `own` nor a supervisor: what a supervisor that died left of its run. A killed process's own
// children come here in turn (this process is a subreaper meanwhile) and go in the next round.
// Gives up after two seconds on processes that do not die (stuck in the kernel).
void sweep_adopted(const std::vector<pid_t>& own) {
  using namespace std::chrono_literals;
  std::set<pid_t> keep(own.begin(), own.end());
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    std::vector<pid_t> left;
    {
      std::lock_guard lock(supervisors().mutex);
      for (pid_t pid : main_thread_children()) {
        if (!keep.count(pid) && !supervisors().pids.count(pid)) left.push_back(pid);
      }
    }
    if (left.empty() || std::chrono::steady_clock::now() > give_up) return;
    // Our children: no pid among them can be reused before we reap it.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (pid_t pid : left) {
      while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

// The command as the supervisor reads it.
Result<std::string> encode_command(const SpawnOptions& options) {
  std::string strings;
  auto add = [&strings](std::string_view text) {
    strings.append(text);
    strings.push_back('\0');
  };
  add(TRY(c_string_arg(options.directory)));
  add(TRY(c_string_arg(options.program)));
  for (const auto& arg : options.arguments) add(TRY(c_string_arg(arg)));
  std::uint32_t variables = 0;
  for (const auto& var : options.environment) {
    if (auto entry = env_entry(var.name, var.value)) {
      add(*entry);
      ++variables;
    }
  }
  if (strings.size() > protocol::kMaxCommandBytes) return os_error(E2BIG);
  protocol::CommandHeader header;
  header.arguments = static_cast<std::uint32_t>(options.arguments.size() + 1);
  header.variables = variables;
  header.bytes = static_cast<std::uint32_t>(strings.size());
  std::string message(reinterpret_cast<const char*>(&header), sizeof header);
  message += strings;
  return message;
}

// What a transfer on the supervisor's socket came to.
enum class Transfer { Done, Ended, Late, Failed };

// Waits until `fd` is ready for `events` or `deadline` passes.
Transfer wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Transfer::Late;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0 && errno != EINTR) return Transfer::Failed;
    if (n > 0) return Transfer::Done;
  }
}

// Writes all of `data` by `deadline`. Ended when the supervisor's end is gone (it never read the
// whole command, so it started nothing).
Transfer send_all(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Transfer t = wait_ready(fd, POLLOUT, deadline); t != Transfer::Done) return t;
      continue;
    }
    if (n <= 0) return Transfer::Ended;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Transfer::Done;
}

// Reads one word of `size` bytes by `deadline`.
Transfer read_word(int fd, void* word, std::size_t size, Deadline deadline) {
  auto* out = static_cast<char*>(word);
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Transfer t = wait_ready(fd, POLLIN, deadline); t != Transfer::Done) return t;
      continue;
    }
    if (n < 0) return Transfer::Failed;
    if (n == 0) return Transfer::Ended;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Transfer::Done;
}

// Starts a supervisor that waits for its command: descriptors 0-2 are /dev/null and the run's two
// output pipes, 3 its end of the command socket; it holds no directory of ours.
Result<std::unique_ptr<WaitingSupervisor>> start_supervisor() {
  const std::string& program = supervisor_program();
  if (program.empty()) return make_error("the command runner's supervisor program is missing");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return os_error(errno);
  UniqueFd ours = TRY(above_standard(UniqueFd(ends[0])));
  UniqueFd theirs = TRY(above_standard(UniqueFd(ends[1])));
  if (theirs.get() == 3) {  // it must not be the descriptor it becomes in the child
    int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 4);
    if (moved < 0) return os_error(errno);
    theirs = UniqueFd(moved);
  }
  PreparedSpawn p;
  TRY(prepare_spawn(SpawnOptions{program, {std::to_string(::getpid())}, "/", {}}, p, theirs.get()));
  auto waiting = std::make_unique<WaitingSupervisor>();
  if (int rc = spawn_prepared(p, &waiting->pid); rc != 0) {
    waiting->pid = -1;
    return os_error(rc);
  }
  register_supervisor(waiting->pid);
  waiting->control = std::move(ours);
  waiting->stdout_read = std::move(p.out.read);
  waiting->stderr_read = std::move(p.err.read);
  waiting->pidfd = open_pidfd(waiting->pid);
  return waiting;
}

// Kills a supervisor and reaps it once it has died, waiting a second at most: one stuck in the
// kernel (on a hung file system) is reaped in the background when it ends. True when reaped here.
bool kill_and_reap(pid_t pid) {
  using namespace std::chrono_literals;
  ::kill(pid, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0) {
      forget_supervisor(pid);
      return true;
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(1ms);
  }
  try {
    std::thread([pid] { reap_child(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread it stays a zombie until this process ends.
  }
  return false;
}

constexpr std::string_view kOtherVersion =
    "the command runner's supervisor is of another version than this program: install both from "
    "the same build";
constexpr std::string_view kNoGreeting =
    "the command runner's supervisor did not answer at its start: it may be of another version "
    "than this program: install both from the same build";
constexpr auto kGreetingTime = std::chrono::seconds(5);

// Gives the supervisor its command and waits for its report of the spawn, until `deadline`.
// Nothing when it ended before it had the whole command, so that it started nothing. After a
// failure, dropping the supervisor reaps it (it exits once it has reported).
std::optional<Result<SpawnedChild>> hand_over(WaitingSupervisor& waiting, std::string_view command,
                                              Deadline deadline) {
  const int control = waiting.control.get();
  if (!waiting.greeted) {
    // A supervisor greets as soon as it runs: one started ahead has long done so, a new one does
    // within milliseconds. One that does not greet at all is of a build before the greeting.
    std::uint32_t version = 0;
    Transfer t = read_word(control, &version, sizeof version,
                           std::min(deadline, std::chrono::steady_clock::now() + kGreetingTime));
    if (t == Transfer::Ended) return std::nullopt;
    if (t == Transfer::Failed) return Result<SpawnedChild>(os_error(errno));
    if (t == Transfer::Late) {
      kill_and_reap(std::exchange(waiting.pid, -1));
      return Result<SpawnedChild>(make_error(std::string(kNoGreeting)));
    }
    if (version != protocol::kProtocolVersion)
      return Result<SpawnedChild>(make_error(std::string(kOtherVersion)));
    waiting.greeted = true;
  }
  SpawnedChild child;
  // From here on the command may run: what it leaves when someone kills the supervisor comes here.
  child.adoption = AdoptionHold::take();
  child.own_children = main_thread_children();
  Transfer t = send_all(control, command, deadline);
  int rc = 0;
  if (t == Transfer::Ended) return std::nullopt;
  if (t == Transfer::Done) t = read_word(control, &rc, sizeof rc, deadline);
  // It had the whole command and ended without a word: the command may have started and killed
  // it at once. It is never sent again; the run's end is left to learn, and what is left of it
  // to sweep, as for any supervisor that dies.
  if (t == Transfer::Ended) t = Transfer::Done;
  if (t == Transfer::Late) {
    // Stuck before it could answer: nothing of what it may have started outlives this.
    child.pid = std::exchange(waiting.pid, -1);
    kill_contained(child);
    return Result<SpawnedChild>(
        make_error("the command runner's supervisor did not start the shell in time"));
  }
  if (t != Transfer::Done) rc = t == Transfer::Failed ? errno : EIO;
  if (rc == protocol::kVersionMismatch)
    return Result<SpawnedChild>(make_error(std::string(kOtherVersion)));
  if (rc != 0) return Result<SpawnedChild>(os_error(rc));
  child.pid = std::exchange(waiting.pid, -1);
  child.stdout_read = std::move(waiting.stdout_read);
  child.stderr_read = std::move(waiting.stderr_read);
  child.pidfd = std::move(waiting.pidfd);
  child.control = std::move(waiting.control);
  return Result<SpawnedChild>(std::move(child));
}

Result<SpawnedChild> start_in_new_supervisor(std::string_view command, Deadline deadline) {
  auto waiting = TRY(start_supervisor());
  auto answer = hand_over(*waiting, command, deadline);
  if (!answer) return make_error("the command runner's supervisor ended at its start");
  return std::move(*answer);
}

// The supervisor's report of the run's end, when it has made it.
std::optional<ChildWait> take_report(const SpawnedChild& child) {
  int status = 0;
  ssize_t n;
  do {
    n = ::recv(child.control.get(), &status, sizeof status, MSG_DONTWAIT | MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof status) ||
      ::recv(child.control.get(), &status, sizeof status, MSG_DONTWAIT) != n)
    return std::nullopt;
  if (WIFEXITED(status)) return ChildWait{ChildState::Exited, WEXITSTATUS(status), false};
  return ChildWait{ChildState::Signaled, 0, false};
}

}  // namespace

Result<SpawnedChild> spawn_contained(const SpawnOptions& options, Deadline deadline) {
  std::string command = TRY(encode_command(options));
  return start_in_new_supervisor(command, deadline);
}

SupervisorSlot::SupervisorSlot() = default;
SupervisorSlot::~SupervisorSlot() {
  release();
}

void SupervisorSlot::reap_ended(bool wait) {
  std::erase_if(m_ended, [wait](pid_t pid) {
    if (wait) ::kill(pid, SIGKILL);  // it has reported its run's end: nothing of the run is left
    pid_t got;
    do {
      got = ::waitpid(pid, nullptr, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != 0) forget_supervisor(pid);
    return got != 0;  // reaped, or not ours any more
  });
}

void SupervisorSlot::reap_later(pid_t supervisor) {
  std::lock_guard lock(m_mutex);
  m_ended.push_back(supervisor);
}

void SupervisorSlot::prepare() {
  std::lock_guard lock(m_mutex);
  reap_ended(false);
  if (m_waiting && m_waiting->alive()) return;
  auto started = start_supervisor();
  m_waiting = started.ok() ? std::move(*started) : nullptr;
}

void SupervisorSlot::release() {
  std::unique_ptr<WaitingSupervisor> waiting;
  {
    std::lock_guard lock(m_mutex);
    waiting = std::move(m_waiting);
    reap_ended(true);
  }
}

Result<SpawnedChild> SupervisorSlot::spawn_contained(const SpawnOptions& options,
                                                     Deadline deadline) {
  std::string command = TRY(encode_command(options));
  std::unique_ptr<WaitingSupervisor> waiting;
  {
    std::lock_guard lock(m_mutex);
    reap_ended(false);
    waiting = std::move(m_waiting);
  }
  if (waiting && waiting->alive()) {
    if (auto answer = hand_over(*waiting, command, deadline)) return std::move(*answer);
  }
  return start_in_new_supervisor(command, deadline);
}

void end_contained(const SpawnedChild& child) {
  ::kill(child.pid, SIGTERM);
  ::kill(child.pid, SIGCONT);  // a stopped supervisor could not act on it
}

bool kill_contained(SpawnedChild& child) {
  const bool reaped = kill_and_reap(child.pid);
  if (reaped) sweep_adopted(child.own_children);
  child.adoption = AdoptionHold();
  return reaped;
}

void reap_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  forget_supervisor(pid);
}

Result<ChildWait> try_wait_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return ChildWait{};
  if (got != pid) return os_error(got < 0 ? errno : ECHILD);
  forget_supervisor(pid);
  if (WIFEXITED(status)) return ChildWait{ChildState::Exited, WEXITSTATUS(status)};
  return ChildWait{ChildState::Signaled, 0};
}

Result<ChildWait> try_wait_contained(SpawnedChild& child) {
  if (!child.control.valid()) return try_wait_child(child.pid);
  if (auto report = take_report(child)) {
    child.adoption = AdoptionHold();  // nothing of the run is left to adopt
    return *report;
  }
  // Listed before the supervisor is seen alive: nothing of the run can be among them.
  std::vector<pid_t> listed = main_thread_children();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(child.pid, &status, WNOHANG | WUNTRACED);
  } while (got < 0 && errno == EINTR);
  if (got == 0 || (got == child.pid && WIFSTOPPED(status))) {
    if (got != 0) ::kill(child.pid, SIGCONT);  // someone stopped it: the run goes on
    child.own_children = std::move(listed);
    return ChildWait{};
  }
  if (got != child.pid) return os_error(got < 0 ? errno : ECHILD);
  forget_supervisor(child.pid);
  // A report made before it ended is there to read now.
  auto report = take_report(child);
  if (!report) {
    sweep_adopted(child.own_children);
    report = ChildWait{ChildState::Signaled, 0};
  }
  report->reaped = true;
  child.adoption = AdoptionHold();
  return *report;
}

void wait_for_child_end(const SpawnedChild& child, std::chrono::milliseconds timeout) {
  // A negative descriptor is skipped.
  pollfd fds[2] = {{child.pidfd.get(), POLLIN, 0}, {child.control.get(), POLLIN, 0}};
  if (!child.pidfd.valid() && !child.control.valid()) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  ::poll(fds, 2, static_cast<int>(timeout.count()));  // EINTR just ends the wait early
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
