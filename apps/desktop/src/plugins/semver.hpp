// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release and build parts) and their
// precedence, for deciding whether an offered update is newer than the running program.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored for precedence

  std::string to_string() const;
};

// Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers.
Result<Version> parse(std::string_view text);

// Precedence: build metadata is ignored; a pre-release sorts before its release.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace velmora::semver
