#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmora {

Error os_error(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error{std::string(text) + " (os error " + std::to_string(code) + ")"};
}

namespace {

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Closes now and reports the close's own error.
  int close_now() {
    int fd = m_fd;
    m_fd = -1;
    return ::close(fd);
  }

 private:
  int m_fd;
};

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

Result<void> make_parent_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 less the umask
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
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
  }
  return out;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  auto tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> save_file_atomically(const std::filesystem::path& target, std::string_view text) {
  auto parent = target.parent_path();
  TRY(make_parent_directories(parent));
  auto tmp = temp_path_for(target);
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return os_error(errno);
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
