/*
 * Reads and writes the deep-link event payload, a JSON array of absolute URL strings, and picks
 * out the start arguments that are absolute URLs of a given scheme.
 */
#include "plugins/deep_link.hpp"

#include "core/json.hpp"
#include "plugins/url.hpp"

namespace velmora::deep_link {

std::optional<std::vector<std::string>> read_url_payload(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value.ok() || !value->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : value->items()) {
    // A single bad element drops the whole payload, not just that element.
    if (!item.is_string() || !url::is_absolute_url(item.text())) return std::nullopt;
    urls.push_back(item.text());
  }
  return urls;
}

std::string write_url_payload(std::span<const std::string> urls) {
  json::Writer w;
  w.begin_array();
  for (const auto& u : urls) w.string(u);
  w.end_array();
  return w.take();
}

std::vector<std::string> urls_from_args(std::span<const std::string> args,
                                        std::string_view scheme) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    auto s = url::scheme_of(arg);
    // The scheme is compared with == exactly as scheme_of returns it.
    if (s && *s == scheme && url::is_absolute_url(arg)) urls.push_back(arg);
  }
  return urls;
}

}  // namespace velmora::deep_link
