// Linux (glibc 2.34 or later) backend of the command runner's spawn: see spawn.hpp for what it
// implements and what it does not.
#include "spawn_disclaim/spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "spawn_disclaim/child_attributes.hpp"

namespace velmora::spawn {

namespace {

// The two file actions beyond POSIX are glibc extensions; they are looked up at run time so that
// a C library without them refuses the spawn instead of failing to load the program.
using AddChdirFn = int (*)(posix_spawn_file_actions_t*, const char*);
using AddClosefromFn = int (*)(posix_spawn_file_actions_t*, int);

template <class Fn>
Fn look_up(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

Result<void> set_attributes(SpawnAttributes& attrs) {
  if (attrs.init_result() != 0) return os_error(attrs.init_result());
  if (int rc = set_child_attributes(attrs.get()); rc != 0) return os_error(rc);
  return {};
}

// The child's descriptors 0-2 (and 3, when the options give one), its working directory, and
// nothing else of ours.
Result<void> set_file_actions(FileActions& actions, const Pipe& out, const Pipe& err,
                              const SpawnOptions& options) {
  if (actions.init_result() != 0) return os_error(actions.init_result());
  for (int rc : {::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0),
                 ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1),
                 ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2)}) {
    if (rc != 0) return os_error(rc);
  }
  int first_closed = 3;
  if (options.descriptor_3 > 3) {
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), options.descriptor_3, 3);
        rc != 0)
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
  std::string dir = TRY(c_string_arg(options.directory));
  if (int rc = add_chdir(actions.get(), dir.c_str()); rc != 0) return os_error(rc);
  return {};
}

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by the kernel's rule
  if (fd >= 0) return Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return Fd();
}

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
  TRY(set_file_actions(p.actions, p.out, p.err, options));
  return {};
}

}  // namespace

Result<std::string> c_string_arg(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return make_error("NUL byte in an argument");
  return std::string(text);
}

Result<Fd> above_standard(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return os_error(errno);
  return Fd(moved);
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  Fd read(fds[0]);
  Fd write(fds[1]);
  Pipe pipe;
  pipe.read = TRY(above_standard(std::move(read)));
  pipe.write = TRY(above_standard(std::move(write)));
  return pipe;
}

Result<SpawnedChild> spawn_disclaimed(const SpawnOptions& options) {
  PreparedSpawn p;
  TRY(prepare_spawn(options, p));
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, p.arg_texts.front().c_str(), p.actions.get(), p.attrs.get(),
                             p.argv.data(), p.envp.data());
      rc != 0)
    return os_error(rc);

  SpawnedChild child;
  child.pid = pid;
  child.stdout_read = std::move(p.out.read);
  child.stderr_read = std::move(p.err.read);
  child.pidfd = open_pidfd(pid);
  return child;  // the write ends close here: only the child holds them now
}

void reap_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<ChildWait> try_wait_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return ChildWait{};
  if (got != pid) return os_error(got < 0 ? errno : ECHILD);
  // A traced child reports its stops here as well: it has not ended.
  if (WIFSTOPPED(status)) return ChildWait{};
  if (WIFEXITED(status)) return ChildWait{ChildState::Exited, WEXITSTATUS(status)};
  return ChildWait{ChildState::Signaled, 0};
}

}  // namespace velmora::spawn
