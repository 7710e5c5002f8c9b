// URL checks shared by the deep-link and opener plugins: whether a text is an absolute URL that
// a URL parser would accept, and its scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::url {

// The scheme in lower case, when the text begins with a syntactically valid one and a colon.
std::optional<std::string> scheme_of(std::string_view text);

// An absolute URL: a valid scheme; for http, https, ws, wss and ftp an authority with a
// non-empty host; an authority, when present, with a well-formed host and a port of at most
// 65535; no white space or control characters anywhere.
bool is_absolute_url(std::string_view text);

// An absolute URL whose scheme is https: the only kind the opener hands to the system.
bool is_https_url(std::string_view text);

}  // namespace velmora::url
