/*
 * Turns URL text into the few parts the window policy compares, sorts each URL into App, External
 * or Blocked, and applies that class in the main window's three webview hooks. A navigation stays
 * in the webview only for App URLs. https URLs are handed to the system handler and refused in the
 * webview, and all others are refused silently. A new-window request never opens a window here:
 * External URLs go to the system handler and App URLs are loaded into `main` when it exists. The
 * microphone follows the same classes, and url_origin reuses the parser to build an origin string.
 */
#include "lib/navigation.hpp"

#include <algorithm>
#include <cctype>

namespace velmora {
namespace {

// App URLs from new-window requests are loaded into this window.
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kDevHost = "localhost";
constexpr std::uint16_t kDevPort = 5173;

// A scheme starts with a letter and continues with letters, digits, '+', '-' or '.'.
bool is_scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Lower-cases byte by byte. The cast to unsigned char keeps negative char values out of tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<UrlParts> parse_url_parts(std::string_view text) {
  auto colon = text.find(':');
  // A colon at index 0 would leave an empty scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
  // A space or control character anywhere in the text rejects the whole URL, not only its
  // authority.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  UrlParts url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Without "//" there is no authority. For "about:blank#x" the path is "blank".
  if (!rest.starts_with("//")) {
    url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return url;
  }
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  url.has_authority = true;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, and only ":port" may follow the ']'.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    // For other hosts the last colon starts the port. "h:" leaves an empty port, which is treated
    // as none.
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  // Only digits are accepted, and the bound is checked after each digit. "99999" therefore fails
  // at its fifth digit, and the cast below never truncates.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
    // A scheme with no default port keeps whatever port was given.
    if (url.port == default_port(url.scheme)) url.port.reset();
  }
  url.host = lower(host);
  url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return url;
}

UrlClass classify_navigation(const UrlParts& url, std::string_view asset_scheme, bool dev) {
  // A UrlParts built by hand without a scheme is Blocked.
  if (url.scheme.empty()) return UrlClass::Blocked;
  if (url.scheme == "http") {
    // An explicit ":80" was dropped during parsing, so it can never match port 5173.
    bool dev_server = url.has_authority && url.host == kDevHost && url.port == kDevPort;
    return dev && dev_server ? UrlClass::App : UrlClass::Blocked;
  }
  // An asset-scheme URL is App only with an authority naming the asset host. The form "scheme:x"
  // is Blocked.
  if (url.scheme == asset_scheme)
    return url.has_authority && url.host == kAssetHost ? UrlClass::App : UrlClass::Blocked;
  // The query and fragment were stripped, so "about:blank?x" is also App. Every other about page
  // is Blocked.
  if (url.scheme == "about")
    return url.path == "blank" || url.path == "srcdoc" ? UrlClass::App : UrlClass::Blocked;
  // Every https URL is External, whatever its host.
  if (url.scheme == "https") return UrlClass::External;
  return UrlClass::Blocked;
}

UrlClass classify_navigation(std::string_view url, std::string_view asset_scheme, bool dev) {
  auto parts = parse_url_parts(url);
  if (!parts) return UrlClass::Blocked;
  return classify_navigation(*parts, asset_scheme, dev);
}

std::string url_origin(std::string_view text) {
  auto url = parse_url_parts(text);
  if (!url || !url->has_authority || url->host.empty()) return "null";
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

void open_external(platform::Shell& shell, std::string_view url) {
  std::string own(url);
  (void)shell.open_url(own);  // dropped: neither shown nor logged, the page is not told
}

// Returning false stops the webview from loading the URL. External URLs are first opened by the
// system handler.
bool NavigationHooks::on_navigation(std::string_view url) const {
  switch (classify_navigation(url, m_asset_scheme, m_dev)) {
    case UrlClass::App:
      return true;
    case UrlClass::External:
      open_external(*m_shell, url);
      return false;
    case UrlClass::Blocked:
      return false;
  }
  // Reached only for a value outside the enum, and refuses it.
  return false;
}

void NavigationHooks::on_new_window(std::string_view url) const {
  switch (classify_navigation(url, m_asset_scheme, m_dev)) {
    case UrlClass::External:
      open_external(*m_shell, url);
      break;
    case UrlClass::App:
      // Nothing is loaded when `main` does not exist, and the navigate result is discarded.
      if (m_shell->has_window(kMainWindow)) (void)m_shell->navigate(kMainWindow, url);
      break;
    case UrlClass::Blocked:
      break;
  }
}

bool NavigationHooks::on_media_permission_request(
    platform::MediaKind kind, const std::optional<std::string>& current_url) const {
  // Only microphone requests are considered. A missing or unparsable current URL refuses.
  if (kind != platform::MediaKind::Microphone) return false;
  if (!current_url) return false;
  auto url = parse_url_parts(*current_url);
  if (!url) return false;
  // about:blank and about:srcdoc classify as App but are excluded here. Only the dev server or
  // asset pages get the microphone.
  return classify_navigation(*url, m_asset_scheme, m_dev) == UrlClass::App &&
         url->scheme != "about";
}

platform::WebviewHooks NavigationHooks::as_webview_hooks() const {
  // Each hook holds its own copy of this object, so the hooks may outlive it. The copy still
  // points at the same shell, which must outlive every hook.
  auto self = *this;
  platform::WebviewHooks hooks;
  hooks.on_navigation = [self](std::string_view url) { return self.on_navigation(url); };
  hooks.on_new_window = [self](std::string_view url) { self.on_new_window(url); };
  hooks.on_media_permission = [self](platform::MediaKind kind,
                                     const std::optional<std::string>& current) {
    return self.on_media_permission_request(kind, current);
  };
  return hooks;
}

}  // namespace velmora
