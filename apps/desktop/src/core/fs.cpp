#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/fd.hpp"

namespace velmora {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

Result<void> make_directories(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return os_error(errno);
  }
  return {};
}

bool owned_by_us(const struct stat& st) {
  return st.st_uid == ::geteuid();
}

// The state directory when it is a symbolic link (data moved to another disk, a dotfile manager):
// followed only when the link and the directory it leads to are this user's, and the directory is
// private or narrowed to it. Anything else is refused; the descriptor pins the directory checked.
Result<Fd> open_linked_directory(const std::filesystem::path& dir, const struct stat& link) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!owned_by_us(link) || !fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !owned_by_us(st)) {
    return make_error(
        "the state directory is a link to something other than a directory of "
        "this user");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), kPrivateDirMode) != 0) return os_error(errno);
  return fd;
}

// Makes the directory with its missing ancestors (0700) and opens it for the save. A directory
// left by an earlier version with wider modes is narrowed, when it is ours.
Result<Fd> open_state_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return Fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TRY(make_directories(dir));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int open_error = errno;
    // A link is refused by O_NOFOLLOW (ELOOP, or ENOTDIR beside O_DIRECTORY); any other failure
    // is the open's own.
    if (open_error != ELOOP && open_error != ENOTDIR) return os_error(open_error);
    struct stat link {};
    if (::lstat(dir.c_str(), &link) != 0) return os_error(errno);
    if (S_ISLNK(link.st_mode)) return open_linked_directory(dir, link);
    return os_error(ENOTDIR);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (owned_by_us(st) && (st.st_mode & 077) != 0) ::fchmod(fd.get(), kPrivateDirMode);
  return fd;
}

// Creates the temporary file in `dir` exclusively and without following a link, so that nothing
// planted at its name (a link to a file elsewhere) is ever written through. A leftover file or
// link of that name is removed (unlinking removes a link itself, not its target) and the creation
// tried once more.
Result<Fd> create_temp_file(int dir, const std::string& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, tmp.c_str(), kFlags, kPrivateFileMode);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST || attempt > 0) break;
    if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  }
  return os_error(errno);
}

std::optional<std::uint64_t> mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

}  // namespace

Result<FileRead> read_file_with_time(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO planted in place of the file must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return make_error("file too large");
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read: the cap holds for what is read, too.
    if (out.size() > max_bytes) return make_error("file too large");
  }
  return FileRead{std::move(out), mtime_ms_of(st)};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto read = TRY(read_file_with_time(path, max_bytes));
  return std::move(read.text);
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  auto tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> save_file_atomically(const std::filesystem::path& target, std::string_view text) {
  if (target.empty()) return make_error("no private state directory: nothing is saved");
  // Every step after this one works in the directory opened and checked here, by name within it.
  Fd dir = TRY(open_state_directory(target.parent_path()));
  if (!dir.valid()) return os_error(errno);
  const std::string name = target.filename().string();
  const std::string tmp = temp_path_for(target).filename().string();
  {
    Fd fd = TRY(create_temp_file(dir.get(), tmp));
    TRY(write_all(fd.get(), text));
    // Flushed before the rename: a crash after it must find the new content, not an empty file.
    if (::fsync(fd.get()) != 0) return os_error(errno);
    if (fd.close_now() != 0) return os_error(errno);
  }
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return os_error(errno);
  // Flush the directory so that the rename itself survives a crash.
  ::fsync(dir.get());
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error save_failure(const std::filesystem::path& target, const Error& error) {
  return Error{"could not write " + target.string() + ": " + error.message, error.os_code};
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace velmora
