/*
 * Decides by hand, with no URL parser, whether a text is an absolute URL. scheme_of reads the
 * scheme up to the first colon. is_absolute_url first rejects spaces and control bytes, then cuts
 * out the authority after a "//" and hands it to authority_ok. authority_ok drops the user part,
 * splits off the port, and checks host and port apart. The http, https, ws, wss and ftp schemes
 * must have such an authority with a host, and their authority also ends at a backslash.
 */
#include "plugins/url.hpp"

#include <array>
#include <charconv>

namespace velmora::url {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 5> kNeedHost = {"http", "https", "ws", "wss",
                                                                "ftp"};
  for (auto s : kNeedHost)
    if (s == scheme) return true;
  return false;
}

bool host_ok(std::string_view host) {
  if (host.starts_with('[')) {
    // "[]" is too short and fails; between the brackets only hex digits, colons and dots pass.
    if (host.size() < 3 || !host.ends_with(']')) return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : host) {
    switch (c) {
      case ' ':
      case '#':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool port_ok(std::string_view port) {
  if (port.empty()) return true;
  // Six or more characters can never be at most 65535, so they fail before any parsing.
  if (port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must take every character, so "80a" fails, and so does a sign, which it does not
  // accept for an unsigned value.
  return ec == std::errc{} && end == port.data() + port.size() && value <= 65535;
}

bool authority_ok(std::string_view authority, bool need_host) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  auto colon = authority.rfind(':');
  // A colon splits off a port only when it comes after any ']', so "[::1]:8080" splits after the
  // bracket while "[::1]" stays whole.
  if (colon != std::string_view::npos &&
      (authority.find(']') == std::string_view::npos || colon > authority.rfind(']'))) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return !need_host && port.empty();
  return host_ok(host) && port_ok(port);
}

}  // namespace

std::optional<std::string> scheme_of(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text) {
    // A text that never reaches a colon has no scheme.
    if (c == ':') return scheme;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(lower(c));
  }
  return std::nullopt;
}

bool is_absolute_url(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  auto scheme = scheme_of(text);
  if (!scheme) return false;
  // Lowering keeps the length, so the scheme's size skips exactly "scheme:".
  std::string_view rest = text.substr(scheme->size() + 1);
  const bool special = is_special(*scheme);
  // With no "//", "http:x" fails while "mailto:a@b" passes.
  if (!rest.starts_with("//")) return !special;
  rest.remove_prefix(2);
  // With no delimiter, find gives npos and substr takes the rest as the authority.
  auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  return authority_ok(rest.substr(0, end), special);
}

bool is_https_url(std::string_view text) {
  auto scheme = scheme_of(text);
  return scheme && *scheme == "https" && is_absolute_url(text);
}

}  // namespace velmora::url
