// The command permissions of the page: which bridge commands the window `main` may call from the
// embedded-asset origin, and the opener's URL scope. Resolved from the permission manifests at
// start; nothing is granted while the program runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora {

// "allow-…" or "deny-…": the commands it allows and denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// One module's or plugin's manifest under its key ("__app-acl__", "core:event", "opener", ...).
// Only the permissions this program uses are kept for the platform's own manifests.
struct PermissionManifest {
  std::string key;
  std::vector<Permission> permissions;
};

enum class CallerContext { Local };  // Local: a page of the embedded-asset origin

struct CommandGrant {
  CallerContext context = CallerContext::Local;
  std::vector<std::string> windows;   // label patterns; "main" matches only `main`
  std::vector<std::string> webviews;  // none
  std::optional<std::uint32_t> scope;
};

// Allowed and denied values of one command scope, each a compact JSON text.
struct CommandScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionTable {
  std::vector<PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;  // key -> grants
  std::map<std::string, std::vector<CommandGrant>> denied_commands;   // empty
  std::map<std::uint32_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope> global_scopes;  // empty
};

// The table this program is built with.
const PermissionTable& permission_table();

// "plugin:opener|open_url" for a plugin's command, the plain name for the shell's own.
std::string command_key(std::string_view plugin, std::string_view command);

// True when `url` (a page URL or an origin) is on the embedded-asset origin.
bool is_local_origin(std::string_view url);

// The bridge's check for one call. `origin` is the calling page's URL or origin. Refuses with
// "Command KEY not allowed by ACL".
Result<void> check_command_permission(const PermissionTable& table, std::string_view command_key,
                                      std::string_view window_label, std::string_view origin);
Result<void> check_command_permission(std::string_view command_key, std::string_view window_label,
                                      std::string_view origin);

// The scope handed to an admitted command with its call; nullptr when it has none.
const CommandScope* command_scope(std::string_view command_key);

// The opener's check of scope 1: only "https://*" URLs (with a host) may be opened.
Result<void> check_open_url_scope(std::string_view url);

}  // namespace velmora
