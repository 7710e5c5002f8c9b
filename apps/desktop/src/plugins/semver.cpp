/*
 * Parses semantic version strings into Version, prints them back, and orders them by precedence.
 * parse peels the text from the right. It takes build metadata after the first '+', then
 * pre-release identifiers after the first '-', and what is left must be exactly three
 * dot-separated numbers. The helpers in the anonymous namespace check identifiers and split on
 * dots. compare uses them to order pre-release identifiers numerically or by ASCII.
 */
#include "plugins/semver.hpp"

#include <charconv>

namespace velmora::semver {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool read_number(std::string_view s, std::uint64_t& out) {
  // Leading zeros are refused, so "01" fails while "0" passes. from_chars reports a value past the
  // uint64 range as an error, which also yields false.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// Empty pieces are kept: "1..2" gives three parts, the middle one empty, so the callers'
// identifier checks reject it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare by length first, so "9" < "10". This matches numeric order because
// parse refuses leading zeros. A numeric identifier sorts below an alphanumeric one, so "1" <
// "alpha".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version> parse(std::string_view text) {
  auto invalid = [&] { return make_error("invalid version \"" + std::string(text) + "\""); };
  if (text.size() > 256) return invalid();
  std::string_view rest = text;
  Version v;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!is_identifier(id)) return invalid();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first '-' splits, so later hyphens stay inside identifiers: "1.0.0-alpha-1" has the
  // single pre-release identifier "alpha-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      // Numeric pre-release identifiers get the same leading-zero rule as the core numbers:
      // "rc.01" is refused, "rc.0" is accepted.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return invalid();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch))
    return invalid();
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (auto c = compare_identifiers(a.pre[i], b.pre[i]); std::is_neq(c)) return c;
  // When one list is a prefix of the other, the longer one wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace velmora::semver
