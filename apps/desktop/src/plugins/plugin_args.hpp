// Arguments and answers of the plugin commands that the page may call, read and written here once
// so that no backend can skip a check: the opener's https-only scope, notification texts, the
// badge count, the deep-link start URLs and the notification permission words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace velmora::plugin_args {

// plugin:opener|open_url {"url": "https://…"}; anything but an https URL is refused.
Result<std::string> read_open_url(const json::Value& args);

struct Notification {
  std::string title;
  std::string body;
};
// plugin:notification|notify {"options": {"title": "…", "body": "…"}}; `body` is optional and
// other members are ignored.
Result<Notification> read_notify(const json::Value& args);

// plugin:window|set_badge_count {"value": N}: a count of 0, null or none clears the badge.
Result<std::optional<std::uint32_t>> read_badge_count(const json::Value& args);

// plugin:deep-link|get_current: the URLs of the start as a JSON array, or null when there were
// none.
std::string write_current_urls(std::span<const std::string> urls);

// plugin:notification|is_permission_granted answers a JSON boolean; request_permission answers
// "granted" or "denied" as a JSON string.
std::string write_permission_granted(bool granted);
std::string write_permission_state(bool granted);

}  // namespace velmora::plugin_args
