// Deep links under the application's own URL scheme: the payload of the "deep-link://new-url"
// event (a JSON array of absolute URL strings), and the URLs a start was given.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::deep_link {

inline constexpr std::string_view kScheme = "velmora";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The URLs of a payload that is a JSON array whose every element is a string holding an absolute
// URL, white space allowed around the array and nothing else after it (an empty array included).
// Anything else is nullopt: such a delivery is dropped.
std::optional<std::vector<std::string>> read_url_payload(std::string_view payload);

// The payload for a list of URLs: a compact JSON array of strings.
std::string write_url_payload(std::span<const std::string> urls);

// The arguments of a start or of a forwarded launch that are absolute URLs of `scheme`, in order.
std::vector<std::string> urls_from_args(std::span<const std::string> args,
                                        std::string_view scheme = kScheme);

}  // namespace velmora::deep_link
