// What the app and a run's supervisor say to each other over the supervisor's command socket
// (its descriptor 3). Both programs build from this one header; the version word changes with
// every change of the layout below, so that a program and a supervisor of two different builds
// (an update that replaced one of them) refuse each other at once instead of misreading.
//
//   supervisor -> app   kProtocolVersion, as soon as it runs (a 32-bit word)
//   app -> supervisor   CommandHeader, then `bytes` bytes: the working directory, the program (a
//                       path) with its arguments, and the environment entries, each ended by a
//                       NUL byte
//   supervisor -> app   the spawn's result: 0, or the error number (an int)
//   supervisor -> app   once the run is over and nothing of it is alive: the program's wait status
//                       (an int)
//
// An end of the socket before a whole command means the app does not need this supervisor: it
// exits. An end of the socket during the run means the app went away: the run ends as on its
// time-out. A command whose version word differs is answered with kVersionMismatch.
//
// Plain C++ on the C library only: the supervisor links nothing else.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace velmora::spawn::protocol {

inline constexpr std::uint32_t kProtocolVersion = 2;

// The supervisor's end of the socket, in the supervisor.
inline constexpr int kControlFd = 3;

// More than the kernel takes for a program's arguments and environment together; the supervisor
// refuses more.
inline constexpr std::uint32_t kMaxCommandBytes = std::uint32_t{64} << 20;

// The spawn's result for a command of another version.
inline constexpr int kVersionMismatch = EPROTO;

struct CommandHeader {
  std::uint32_t version = kProtocolVersion;
  std::uint32_t arguments = 0;  // with the program itself
  std::uint32_t variables = 0;
  std::uint32_t bytes = 0;
};
static_assert(sizeof(CommandHeader) == 16, "the header is four words without padding");

}  // namespace velmora::spawn::protocol
