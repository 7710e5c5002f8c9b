// Which URLs the main window may show: application pages stay, https pages go to the system
// browser, everything else is dropped. The same classes decide which pages get the microphone,
// and (through the page's origin) which pages may call the shell at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/assets.hpp"
#include "platform/shell.hpp"

namespace velmora {

enum class UrlClass : std::uint8_t { App = 0, External = 1, Blocked = 2 };

// The parts of a URL that the policy compares. Scheme and host are lower case; `port` is the
// explicit port, none when absent or equal to the scheme's default.
struct UrlParts {
  std::string scheme;
  bool has_authority = false;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // for URLs without an authority, everything after the scheme's colon
};

// Parses an absolute URL; nullopt when the text has no valid scheme or a malformed authority.
std::optional<UrlParts> parse_url_parts(std::string_view text);

// The class of a parsed URL. `asset_scheme` is the embedded-asset server's scheme.
UrlClass classify_navigation(const UrlParts& url, std::string_view asset_scheme, bool dev);
// The same for URL text; a text that does not parse is Blocked.
UrlClass classify_navigation(std::string_view url, std::string_view asset_scheme, bool dev);

// The origin of a URL: "scheme://host[:port]" for URLs with an authority, else "null".
std::string url_origin(std::string_view url);

// The three webview hooks of the main window. They hold the shell (for the opener and the window
// `main`) and the development flag, which is false in this build.
class NavigationHooks {
 public:
  NavigationHooks(platform::Shell& shell, std::string asset_scheme, bool dev = false)
      : m_shell(&shell), m_asset_scheme(std::move(asset_scheme)), m_dev(dev) {}

  bool on_navigation(std::string_view url) const;
  void on_new_window(std::string_view url) const;
  bool on_media_permission_request(platform::MediaKind kind,
                                   const std::optional<std::string>& current_url) const;

  platform::WebviewHooks as_webview_hooks() const;

 private:
  platform::Shell* m_shell;
  std::string m_asset_scheme;
  bool m_dev;
};

// Hands the URL to the system's default handler; any error is dropped.
void open_external(platform::Shell& shell, std::string_view url);

}  // namespace velmora
