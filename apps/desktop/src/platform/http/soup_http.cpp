/*
 * Fetches one URL with a libsoup GET and returns the body as a string, or an error text. Each
 * fetch builds its own session and cancellable, and a Watchdog thread cancels that cancellable
 * once the current limit passes. While the answer's head is awaited, the limit is the earlier of
 * the caller's deadline and a connect limit; while the body is read, it is the deadline alone.
 * Redirects are followed by hand, and each target is resolved against the current URL and refused
 * unless it is https. The body is read in fixed chunks and refused once it would pass the caller's
 * byte cap.
 */
#include "platform/http/soup_http.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/glib_ptr.hpp"

namespace velmora::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// Until the answer's head has arrived, connecting and waiting for it.
constexpr std::chrono::seconds kConnectTimeout{20};
// A transfer that moves nothing for this long is abandoned.
constexpr unsigned kStallTimeoutS = 30;
// Redirects are counted from zero, so five are followed and a sixth redirect answer ends the fetch
// with an error.
constexpr int kMaxRedirects = 5;
// Size of the read buffer that fetch keeps on its stack.
constexpr std::size_t kReadChunk = 16 * 1024;

// Only these codes are followed; 300 and 304 reach the status check in fetch and fail there as
// answers outside 2xx.
bool is_redirect(guint status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Cancels a transfer once its time is up. The limit can move (the connection's own limit ends
// when the answer's head arrives); the thread ends with the object.
class Watchdog {
 public:
  // The thread starts in the body, once every member it reads is initialised.
  explicit Watchdog(GCancellable* cancellable) : m_cancellable(cancellable) {
    m_thread = std::thread([this] { watch(); });
  }
  // m_done is set under the lock so the watcher cannot miss it between its check and its wait.
  // join blocks until the watcher ends, so the cancellable must outlive this object.
  ~Watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // nullopt means no limit, and the watcher then waits only for a change. Any new value wakes the
  // watcher, which restarts its wait with that value.
  void limit(std::optional<Clock::time_point> until) {
    {
      std::lock_guard lock(m_mutex);
      m_until = until;
    }
    m_changed.notify_all();
  }
  // fetch reads this after a failed transfer to tell a timeout from any other error.
  bool fired() const {
    std::lock_guard lock(m_mutex);
    return m_fired;
  }

 private:
  // Once the limit passes, the watcher cancels once and the thread ends, so later calls to limit
  // have no effect.
  void watch() {
    std::unique_lock lock(m_mutex);
    while (!m_done) {
      if (!m_until) {
        m_changed.wait(lock);
        continue;
      }
      const auto until = *m_until;
      // The predicate is true when the object is ending or the limit has moved, even to nullopt;
      // the loop then waits again. A false result means the same limit ran out.
      if (m_changed.wait_until(lock, until, [&] { return m_done || m_until != until; })) continue;
      m_fired = true;
      g_cancellable_cancel(m_cancellable);
      return;
    }
  }

  GCancellable* m_cancellable;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<Clock::time_point> m_until;
  bool m_done = false;
  bool m_fired = false;
  std::thread m_thread;
};

// nullopt stands for no limit, so the other side wins. With no deadline and a connect limit of
// now+20s, the result is now+20s.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The "timeout" property gives the stall limit in seconds.
ObjectPtr<SoupSession> new_session() {
  auto session = ObjectPtr<SoupSession>::adopt(soup_session_new_with_options(
      "timeout", kStallTimeoutS, "user-agent", "velmora-desktop", nullptr));
  // The bytes are taken as the server sends them: no transfer encoding is asked for.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  return session;
}

// The redirect's target, resolved against the current URL; https only.
Result<std::string> redirect_target(SoupMessage* message, const std::string& text) {
  // A missing or empty Location header is an error.
  const char* location =
      soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
  if (location == nullptr || *location == '\0')
    return make_error("could not fetch " + text + ": a redirect without a location");
  GError* raw_error = nullptr;
  auto next = UriPtr::adopt(
      g_uri_parse_relative(soup_message_get_uri(message), location, G_URI_FLAGS_NONE, &raw_error));
  auto error = ErrorPtr::adopt(raw_error);
  if (!next) return make_error("could not fetch " + text + ": " + std::string(error->message));
  const char* scheme = g_uri_get_scheme(next.get());
  // The scheme is compared case-insensitively, so "HTTPS" passes.
  if (scheme == nullptr || g_ascii_strcasecmp(scheme, "https") != 0)
    return make_error("could not fetch " + text + ": a redirect to a URL that is not https");
  auto out = CharsPtr::adopt(g_uri_to_string(next.get()));
  return std::string(out.get());
}

Result<std::string> fetch(std::string_view url, const FetchOptions& options) {
  const std::string text(url);
  auto session = new_session();
  auto cancellable = ObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // Declared after the cancellable, so it is destroyed first and joins its thread while the
  // cancellable still exists.
  Watchdog watchdog(cancellable.get());
  std::optional<Clock::time_point> deadline;
  // A zero or negative deadline means none.
  if (options.deadline.count() > 0) deadline = Clock::now() + options.deadline;

  auto transport_error = [&](GError* raw) {
    auto error = ErrorPtr::adopt(raw);
    // A fired watchdog is reported as a timeout instead of the cancellation error libsoup gives.
    std::string why = watchdog.fired() ? "the time allowed is over"
                                       : std::string(error ? error->message : "unknown error");
    return make_error("could not fetch " + text + ": " + why);
  };

  std::string current = text;
  ObjectPtr<SoupMessage> message;
  ObjectPtr<GInputStream> body;
  for (int redirects = 0;; ++redirects) {
    message.reset(soup_message_new("GET", current.c_str()));
    if (!message) return make_error("invalid update URL \"" + current + "\"");
    // libsoup returns the 3xx answer itself, so its target can be checked here.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    // Each request gets a fresh connect limit, capped by the deadline: a 10s deadline beats the
    // 20s limit.
    watchdog.limit(earliest(deadline, Clock::now() + kConnectTimeout));
    GError* error = nullptr;
    body.reset(soup_session_send(session.get(), message.get(), cancellable.get(), &error));
    if (!body) return transport_error(error);
    const guint status = soup_message_get_status(message.get());
    if (!is_redirect(status)) break;
    if (redirects == kMaxRedirects)
      return make_error("could not fetch " + text + ": more than " + std::to_string(kMaxRedirects) +
                        " redirects");
    // The redirect's body is closed before the next request.
    g_input_stream_close(body.get(), nullptr, nullptr);
    current = TRY(redirect_target(message.get(), text));
  }
  // From here only the deadline applies; a body that stops moving is left to the session's stall
  // timeout.
  watchdog.limit(deadline);

  const guint status = soup_message_get_status(message.get());
  if (status < 200 || status >= 300)
    return make_error("the server answered HTTP " + std::to_string(status) + " for " + text);
  std::string out;
  char chunk[kReadChunk];
  while (true) {
    GError* error = nullptr;
    const gssize n =
        g_input_stream_read(body.get(), chunk, sizeof chunk, cancellable.get(), &error);
    if (n < 0) return transport_error(error);
    if (n == 0) break;
    // The check runs before appending, so exactly max_bytes passes. With a cap of 100 and 90 bytes
    // held, a 16-byte chunk is refused.
    if (out.size() + static_cast<std::size_t>(n) > options.max_bytes)
      return make_error("the answer from " + text + " is larger than " +
                        std::to_string(options.max_bytes) + " bytes");
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Holds no state; each get is an independent fetch.
class SoupClient final : public HttpClient {
 public:
  Result<std::string> get(std::string_view url, const FetchOptions& options) override {
    return fetch(url, options);
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_soup_client() {
  return std::make_shared<SoupClient>();
}

}  // namespace velmora::platform::http
