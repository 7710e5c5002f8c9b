// HTTP GET for the updater, over the HTTP library that the web view loads anyway: https only
// (plain http only to a loopback host, and only when the caller allows it, which the tests do), a
// cap on the body size, redirects only to https, and time-outs so that a stalled server cannot
// hang a check forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::http {

struct FetchOptions {
  std::size_t max_bytes = 1 << 20;
  // Plain http to 127.0.0.1, ::1 or localhost, for tests against a local server.
  bool allow_loopback_http = false;
  // The whole transfer's limit, connection included; zero: only the stall limit applies. A
  // server that drips its answer byte by byte cannot hold a fetch past it.
  std::chrono::milliseconds deadline{0};
};

// Refuses a URL that the options do not allow, before anything is sent.
Result<void> check_url(std::string_view url, const FetchOptions& options);

// The body of a 2xx answer. A larger body than `max_bytes`, an HTTP status of 400 or more, or a
// transport failure is an error naming the URL.
Result<std::string> get(std::string_view url, const FetchOptions& options);

}  // namespace velmora::http
