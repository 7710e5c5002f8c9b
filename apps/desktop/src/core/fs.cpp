#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/fd.hpp"

namespace velmora {

Error os_error(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error{std::string(text) + " (os error " + std::to_string(code) + ")"};
}

namespace {

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

Result<void> make_parent_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return os_error(errno);
  }
  // A directory left by an earlier version with wider modes is narrowed, when it is ours.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), kPrivateDirMode);
  return {};
}

// Creates the temporary file exclusively and without following a link, so that nothing planted
// at its name (a link to a file elsewhere) is ever written through. A leftover file or link of
// that name is removed (unlink removes a link itself, not its target) and the creation tried once
// more.
Result<Fd> create_temp_file(const std::filesystem::path& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(tmp.c_str(), kFlags, kPrivateFileMode);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST || attempt > 0) break;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  }
  return os_error(errno);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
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
  return out;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  auto tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> save_file_atomically(const std::filesystem::path& target, std::string_view text) {
  if (target.empty()) return make_error("no private state directory: nothing is saved");
  auto parent = target.parent_path();
  TRY(make_parent_directories(parent));
  auto tmp = temp_path_for(target);
  {
    Fd fd = TRY(create_temp_file(tmp));
    TRY(write_all(fd.get(), text));
    // Flushed before the rename: a crash after it must find the new content, not an empty file.
    if (::fsync(fd.get()) != 0) return os_error(errno);
    if (fd.close_now() != 0) return os_error(errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error(errno);
  // Flush the directory so that the rename itself survives a crash.
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

Error save_failure(const std::filesystem::path& target, const Error& error) {
  return Error{"could not write " + target.string() + ": " + error.message};
}

}  // namespace velmora
