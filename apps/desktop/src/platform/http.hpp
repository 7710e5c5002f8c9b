// HTTP GET, as the updater needs it. Which URLs may be fetched at all (https only, plain http to a
// loopback host in tests) is the caller's check, made before it asks; a backend implements the
// transfer: redirects followed to https only, a cap on the body size, and time-outs so that a
// stalled server cannot hang a fetch forever. The real backend is platform/http (libsoup).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

struct FetchOptions {
  std::size_t max_bytes = 1 << 20;
  // The whole transfer's limit, connection included; zero: only the stall limit applies. A
  // server that drips its answer byte by byte cannot hold a fetch past it.
  std::chrono::milliseconds deadline{0};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // The body of a 2xx answer. A larger body than `max_bytes`, any other HTTP status, a redirect
  // to a URL that is not https, or a transport failure is an error naming the URL.
  // Blocks until the transfer ends; callable from any thread.
  virtual Result<std::string> get(std::string_view url, const FetchOptions& options) = 0;
};

}  // namespace velmora::platform
