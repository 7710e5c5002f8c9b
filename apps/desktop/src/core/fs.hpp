// Files of the shell: whole-file reads and the crash-safe save of the state files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora {

// The largest file read_file takes: the state files are a few hundred bytes.
inline constexpr std::size_t kMaxReadBytes = 1024 * 1024;

// Reads a whole regular file of at most `max_bytes`. It never blocks and never follows a link in
// the last component: a FIFO, a device, a link or a larger file is an error, as is an operating
// system's error (see os_error).
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = kMaxReadBytes);

// A file's content and its last modification time (milliseconds since the epoch; none when the
// system gives a time before it), both taken from the one descriptor that was read.
struct FileRead {
  std::string text;
  std::optional<std::uint64_t> mtime_ms;
};
// read_file, with the time of what was read.
Result<FileRead> read_file_with_time(const std::filesystem::path& path,
                                     std::size_t max_bytes = kMaxReadBytes);

// `local-app.json` -> `local-app.json.tmp`: the target's extension replaced by "json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Saves `text` as the whole content of `target`, private to this user: creates the parent
// directory with its missing ancestors (0700), writes the temporary file beside it (created
// anew, 0600, never through a link: a leftover temporary file is removed first), flushes it to
// disk, renames it over the target and flushes the directory, so that after a crash the target
// holds either the old or the new text. An empty target is refused (no state directory).
// The parent directory may be a symbolic link to a directory of this user, which is then narrowed
// to 0700 when wider; a link to anything else (someone else's directory, a file, nothing) is
// refused. The steps after the parent is opened work inside that directory, whatever its path
// comes to name meanwhile.
// Returns the error of the first step that failed; when the rename fails the temporary file
// stays behind.
Result<void> save_file_atomically(const std::filesystem::path& target, std::string_view text);

// The process's own command line, from /proc/self/cmdline: the program as started, then its
// arguments.
std::vector<std::string> own_command_line();

// Writes all of `bytes` to `fd`, going on after a partial write or an interrupted call; the first
// other failure is the operating system's error.
Result<void> write_all(int fd, std::string_view bytes);

// A failed save of a file the user may have to fix, as the page shows it: which file, and the
// system's reason ("could not write PATH: Not a directory (os error 20)").
Error save_failure(const std::filesystem::path& target, const Error& error);

}  // namespace velmora
