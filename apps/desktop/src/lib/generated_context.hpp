// Everything the shell knows about itself before its first window exists, fixed at build time:
// identity, where the web client comes from, plugin settings, the content-security policy, the
// embedded asset table and the page's command permissions. Built once per process.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "lib/assets.hpp"
#include "lib/csp.hpp"
#include "lib/permissions.hpp"

namespace velmora {

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // 0: none given
  std::string path;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // 4 bytes a pixel, rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
};

struct PackageInfo {
  std::string_view name;
  PackageVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;  // the executable's package name
};

struct DeepLinkConfig {
  std::vector<std::string> desktop_schemes;  // {"velmora"}
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // one https URL ending in "/desktop/latest.json"
  std::string pubkey;                  // base64 of a minisign public key file (152 characters)
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<std::string> windows;  // labels of windows the configuration creates: none
  CspDirectives csp;
  std::string dev_url_text;
  ParsedUrl dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Plugin name -> its configuration as compact JSON text; exactly "deep-link" and "updater".
  std::map<std::string, std::string> plugins;
  DeepLinkConfig deep_link;  // the same values, typed
  UpdaterConfig updater;
  EmbeddedAssets assets;  // refers to the constant compiled-in data
  PackageInfo package;
  PermissionTable permissions;
  WindowIcon default_window_icon;
};

// Builds the record from the asset table (which refers to constant data and is not copied).
GeneratedContext generated_context(EmbeddedAssets assets);

// The record over the compiled-in table, built on first use and kept for the process.
const GeneratedContext& generated_context();

}  // namespace velmora
