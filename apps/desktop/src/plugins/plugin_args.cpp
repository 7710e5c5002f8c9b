/*
 * Reads and checks the arguments of the opener, notification and badge commands from a page call's
 * JSON arguments. Refusals name the command key and the argument. It also writes the JSON answers
 * for the current deep-link URLs and for permission queries.
 */
#include "plugins/plugin_args.hpp"

#include "platform/app_context.hpp"
#include "plugins/deep_link.hpp"
#include "plugins/url.hpp"

namespace velmora::plugin_args {
namespace {

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kNotify = "plugin:notification|notify";
constexpr std::string_view kBadge = "plugin:window|set_badge_count";
// Longer texts are cut by the notification server anyway; this keeps a page from handing it
// megabytes.
constexpr std::size_t kMaxNotificationText = 4096;

}  // namespace

Result<std::string> read_open_url(const json::Value& args) {
  const json::Value* url = TRY(command_argument(args, kOpenUrl, "url"));
  if (!url->is_string())
    return invalid_args(kOpenUrl, "url", "expected a string, found " + url->describe());
  // Only URLs that url::is_https_url accepts pass, and the refusal text names the URL.
  if (!url::is_https_url(url->text())) return make_error("Not allowed to open url " + url->text());
  return url->text();
}

Result<Notification> read_notify(const json::Value& args) {
  const json::Value* options = TRY(command_argument(args, kNotify, "options"));
  if (!options->is_object())
    return invalid_args(kNotify, "options", "expected an object, found " + options->describe());
  Notification n;
  const json::Value* title = options->find("title");
  if (!title || !title->is_string())
    return invalid_args(kNotify, "options", "`title` must be a string");
  n.title = title->text();
  // An absent or null body leaves n.body as it was default-constructed; any other non-string is
  // refused.
  if (const json::Value* body = options->find("body"); body && !body->is_null()) {
    if (!body->is_string()) return invalid_args(kNotify, "options", "`body` must be a string");
    n.body = body->text();
  }
  // Both texts are measured in bytes after reading, so a 5000-byte title is refused.
  if (n.title.size() > kMaxNotificationText || n.body.size() > kMaxNotificationText)
    return invalid_args(kNotify, "options", "the text is too long");
  return n;
}

Result<std::optional<std::uint32_t>> read_badge_count(const json::Value& args) {
  // The value is read straight from args, not through command_argument.
  const json::Value* count = args.find("value");
  if (!count || count->is_null()) return std::optional<std::uint32_t>{};
  auto n = count->is_number() ? count->as_u64() : std::nullopt;
  // Non-numbers, numbers that as_u64 rejects, and values above UINT32_MAX (4294967296, for one)
  // are refused.
  if (!n || *n > UINT32_MAX)
    return invalid_args(kBadge, "value",
                        "expected a non-negative integer, found " + count->describe());
  // Zero gives the same nullopt as an absent or null value.
  if (*n == 0) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*n)};
}

std::string write_current_urls(std::span<const std::string> urls) {
  // An empty list answers JSON null rather than an empty array.
  if (urls.empty()) return "null";
  return deep_link::write_url_payload(urls);
}

std::string write_permission_granted(bool granted) {
  return granted ? "true" : "false";
}

std::string write_permission_state(bool granted) {
  // The states are answered as quoted JSON strings.
  return granted ? "\"granted\"" : "\"denied\"";
}

}  // namespace velmora::plugin_args
