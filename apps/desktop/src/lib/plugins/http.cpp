/*
 * Fetches one URL with libcurl and returns the body as text. check_url first limits the URL to
 * https, or to http on a loopback host when the options allow it. get then starts libcurl once per
 * process and configures a fresh easy handle with protocol, redirect, time and size limits. The
 * body is collected in a Sink bounded by max_bytes. A transfer failure, an oversized body or a
 * non-2xx status comes back as an error message naming the URL.
 */
#include "lib/plugins/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "lib/plugins/url.hpp"

namespace velmora::http {
namespace {

// These deleters let unique_ptr free curl handles, URL objects and strings on every return path.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// These are long because curl_easy_setopt is variadic and these options take a long.
constexpr long kConnectTimeoutS = 20;
// A transfer that moves less than one byte a second for this long is abandoned.
constexpr long kStallTimeoutS = 30;
// Going past this many redirects ends the transfer with an error.
constexpr long kMaxRedirects = 5;

bool curl_ready() {
  // curl_global_init runs once and its result is cached. A failed start is never retried, so every
  // later get fails.
  static const bool kReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return kReady;
}

bool is_loopback_host(std::string_view host) {
  // These are exact text comparisons: other 127.x addresses do not count, and ::1 is accepted with
  // or without brackets.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// too_large tells a size abort apart from other transfer failures.
struct Sink {
  std::string body;
  std::size_t max_bytes;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The limit is checked before appending, so body never exceeds max_bytes. With 1000 allowed and
  // 900 held, a 200-byte chunk aborts the transfer.
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

Result<void> check_url(std::string_view url, const FetchOptions& options) {
  const std::string text(url);
  auto scheme = url::scheme_of(text);
  if (!url::is_absolute_url(text) || !scheme)
    return make_error("invalid update URL \"" + text + "\"");
  // An https URL needs no further check.
  if (*scheme == "https") return {};
  if (*scheme == "http" && options.allow_loopback_http) {
    // The host comes from curl's own URL parser, the same library that will make the request.
    CurlUrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
      return make_error("invalid update URL \"" + text + "\"");
    char* host_raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK)
      return make_error("invalid update URL \"" + text + "\"");
    CurlString host(host_raw);
    if (is_loopback_host(host.get())) return {};
  }
  return make_error("the update URL must use https: \"" + text + "\"");
}

Result<std::string> get(std::string_view url, const FetchOptions& options) {
  TRY(check_url(url, options));
  if (!curl_ready()) return make_error("the HTTP library could not start");
  CurlPtr curl(curl_easy_init());
  if (!curl) return make_error("the HTTP library could not start");
  const std::string text(url);
  Sink sink{.body = {}, .max_bytes = options.max_bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, text.c_str());
  // The first request may use http only when the option is set, and check_url has already limited
  // that case to loopback hosts.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.allow_loopback_http ? "http,https" : "https");
  // Redirects may lead only to https, so a loopback http URL cannot redirect to another http
  // address.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  // A transfer below 1 byte a second for kStallTimeoutS seconds is aborted.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallTimeoutS);
  // A zero or negative deadline sets no overall time limit.
  if (options.deadline.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
  // Keeps libcurl from using signals for its timeouts, as multithreaded programs require.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velmora-desktop");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The buffer was zero-filled, so it stays empty when curl writes no message, and
  // curl_easy_strerror is used instead.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // This is checked before rc, since a size abort also makes curl_easy_perform fail with a write
  // error.
  if (sink.too_large)
    return make_error("the answer from " + text + " is larger than " +
                      std::to_string(options.max_bytes) + " bytes");
  if (rc != CURLE_OK)
    return make_error("could not fetch " + text + ": " +
                      (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only 2xx answers are accepted; the body of any other status is discarded.
  if (status < 200 || status >= 300)
    return make_error("the server answered HTTP " + std::to_string(status) + " for " + text);
  return std::move(sink.body);
}

}  // namespace velmora::http
