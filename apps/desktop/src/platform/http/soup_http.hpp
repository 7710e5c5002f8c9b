// The HTTP backend over libsoup, the HTTP library that the web view loads anyway.
// Implements: HttpClient::get (one session per fetch, no content decoding, redirects handled here
// so that each target is checked).
// Does not implement: caching, cookies, proxies beyond the system's defaults, other methods.
#pragma once

#include <memory>

#include "platform/http.hpp"

namespace velmora::platform::http {

std::shared_ptr<HttpClient> make_soup_client();

}  // namespace velmora::platform::http
