/*
 * Builds, on first use, the one permission table that every bridge call is checked against, and
 * answers the bridge's and the opener's questions from it. build_manifests lists the permissions:
 * an allow and a deny for each of the shell's own commands, and an allow for each platform or
 * plugin command this program grants. build_table resolves each granted reference against those
 * manifests into allowed_commands, keyed by command key, with every grant tied to the
 * embedded-asset origin and the window `main`. It also ties the opener's open_url grant to scope
 * 1. check_command_permission matches a call's key, origin and window label against those grants,
 * and check_open_url_scope tests a URL against scope 1's JSON patterns.
 */
#include "lib/permissions.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "lib/assets.hpp"

namespace velmora {

namespace {

// Commands in the shell's own manifest are keyed by their bare names rather than by "plugin:…|…".
constexpr std::string_view kAppManifest = "__app-acl__";
constexpr std::string_view kMainWindow = "main";
// Links the opener's open_url grant to its entry in command_scopes.
constexpr std::uint32_t kOpenUrlScope = 1;

// The shell's own commands; the page may call all of them.
constexpr std::array<std::string_view, 12> kAppCommands{
    "local_app_act_ask", "local_app_act_run",     "local_app_ask",         "local_app_resume",
    "local_app_run",     "local_app_set_enabled", "local_app_set_policy",  "local_app_status",
    "local_exec_ask",    "local_exec_run",        "local_exec_set_policy", "local_exec_status",
};

// What the window `main` is granted: "<manifest>:<permission>", or a bare permission of the
// application's own manifest.
constexpr std::array<std::string_view, 14> kMainPluginGrants{
    "deep-link:allow-get-current",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "notification:allow-is-permission-granted",
    "notification:allow-notify",
    "notification:allow-request-permission",
    "opener:allow-open-url",
    "process:allow-restart",
    "updater:allow-check",
    "updater:allow-download-and-install",
    "core:window:allow-is-focused",
    "core:window:allow-is-visible",
    "core:window:allow-set-badge-count",
    "core:window:allow-start-dragging",
};

// "local_app_ask" -> "local-app-ask".
std::string hyphenated(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "allow-open-url" grants the command "open_url".
Permission allow_permission(std::string_view command) {
  // For example, "open_url" gives the identifier "allow-open-url", which allows "open_url" and
  // denies nothing.
  return Permission{"allow-" + hyphenated(command), {std::string(command)}, {}};
}

std::vector<PermissionManifest> build_manifests() {
  std::vector<PermissionManifest> manifests;
  // The shell's manifest ends up with 24 permissions: "allow-X" and "deny-X" for each of the 12
  // commands.
  PermissionManifest app{std::string(kAppManifest), {}};
  for (std::string_view command : kAppCommands) {
    app.permissions.push_back(allow_permission(command));
    app.permissions.push_back(
        Permission{"deny-" + hyphenated(command), {}, {std::string(command)}});
  }
  manifests.push_back(std::move(app));
  // The platform's and the plugins' manifests are theirs; only the permissions granted below are
  // kept here, since nothing is granted while the program runs.
  const auto add = [&](std::string key, std::vector<std::string_view> commands) {
    // Each listed command becomes one allow permission. A manifest with an empty list exists but
    // holds nothing, so any reference into it resolves to nothing.
    PermissionManifest m{std::move(key), {}};
    for (std::string_view c : commands) m.permissions.push_back(allow_permission(c));
    manifests.push_back(std::move(m));
  };
  add("core", {});
  add("core:app", {});
  add("core:event", {"listen", "unlisten"});
  add("core:image", {});
  add("core:menu", {});
  add("core:path", {});
  add("core:resources", {});
  add("core:tray", {});
  add("core:webview", {});
  add("core:window", {"is_focused", "is_visible", "set_badge_count", "start_dragging"});
  add("deep-link", {"get_current"});
  add("dialog", {});
  add("global-shortcut", {});
  add("notification", {"is_permission_granted", "notify", "request_permission"});
  add("opener", {"open_url"});
  add("process", {"restart"});
  add("updater", {"check", "download_and_install"});
  add("window-state", {});
  return manifests;
}

const Permission* find_permission(const std::vector<PermissionManifest>& manifests,
                                  std::string_view manifest_key, std::string_view identifier) {
  // The first matching manifest and identifier win. The returned pointer refers into `manifests`,
  // so it stays valid only while that vector is unchanged.
  for (const PermissionManifest& m : manifests) {
    if (m.key != manifest_key) continue;
    for (const Permission& p : m.permissions)
      if (p.identifier == identifier) return &p;
  }
  return nullptr;
}

// The plugin name in a command key: core modules drop their "core:" prefix.
std::string_view plugin_name(std::string_view manifest_key) {
  // "core:window" gives "window", so its "is_focused" is keyed "plugin:window|is_focused".
  // "opener" stays "opener".
  constexpr std::string_view kCore = "core:";
  return manifest_key.substr(0, kCore.size()) == kCore ? manifest_key.substr(kCore.size())
                                                       : manifest_key;
}

void grant(PermissionTable& table, std::string_view manifest_key, std::string_view identifier) {
  const Permission* p = find_permission(table.manifests, manifest_key, identifier);
  // A reference to an unknown manifest or permission grants nothing and reports nothing.
  if (p == nullptr) return;
  for (const std::string& command : p->allow) {
    // For example, "local_app_run" in the shell's manifest is keyed "local_app_run", while
    // "open_url" in "opener" is keyed "plugin:opener|open_url".
    const std::string key =
        manifest_key == kAppManifest ? command : command_key(plugin_name(manifest_key), command);
    // Each grant made here is for the asset origin and exactly the window `main`, with an empty
    // webview list.
    CommandGrant g{CallerContext::Local, {std::string(kMainWindow)}, {}, std::nullopt};
    // Only the opener's open_url carries a scope.
    if (key == "plugin:opener|open_url") g.scope = kOpenUrlScope;
    // Grants are appended, so granting the same command twice leaves two entries, and either one
    // admits a call.
    table.allowed_commands[key].push_back(std::move(g));
  }
}

PermissionTable build_table() {
  PermissionTable table;
  table.manifests = build_manifests();
  // The shell's 12 commands are granted through their allow- permissions.
  for (std::string_view command : kAppCommands)
    grant(table, kAppManifest, "allow-" + hyphenated(command));
  for (std::string_view reference : kMainPluginGrants) {
    // References split at their last colon. "core:event:allow-listen" resolves to manifest
    // "core:event" and permission "allow-listen".
    const std::size_t colon = reference.rfind(':');
    grant(table, reference.substr(0, colon), reference.substr(colon + 1));
  }
  table.command_scopes[kOpenUrlScope] = CommandScope{{R"({"url":"https://*"})"}, {}};
  return table;
}

// Glob with "*" (any run of characters, "/" included); everything else compares exactly.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star is the last '*' seen and resume is the text index it restarts from. On a mismatch the
  // star absorbs one more character. Trace of "m*n" against "main": 'm' matches and the star is
  // recorded; 'n' then fails against 'a' and against 'i' as the star takes each of them; finally
  // 'n' matches, so the result is true.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so "a*" matches "a". An empty text matches only an empty pattern
  // or one made of stars.
  return p == pattern.size();
}

// Only ASCII A–Z fold; every other byte must be equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// These are views into the caller's text and must not outlive it.
struct UrlParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view rest;  // path, query and fragment
};

// Splits "scheme://authority/rest"; false for anything without "://".
bool split_url(std::string_view url, UrlParts& parts) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  parts.scheme = url.substr(0, colon);
  // The scheme's case is kept. Callers compare it without case.
  for (char c : parts.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  const std::string_view after = url.substr(colon + 3);
  const std::size_t end = after.find_first_of("/?#");
  parts.authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return true;
}

Error not_allowed(std::string_view key) {
  std::string text = "Command ";
  // For example, "Command plugin:opener|open_url not allowed by ACL".
  text.append(key).append(" not allowed by ACL");
  return make_error(std::move(text));
}

}  // namespace

const PermissionTable& permission_table() {
  // Built on the first call; C++ makes this static initialization thread-safe. The table lives for
  // the whole process, so pointers into it stay valid.
  static const PermissionTable kTable = build_table();
  return kTable;
}

std::string command_key(std::string_view plugin, std::string_view command) {
  // An empty plugin name means one of the shell's own commands.
  if (plugin.empty()) return std::string(command);
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

bool is_local_origin(std::string_view url) {
  UrlParts parts;
  // The path and query are ignored, so both a page URL and a bare origin qualify. A URL without
  // "://" never does.
  if (!split_url(url, parts)) return false;
  // No user info, no port, no trailing dot: exactly the one host the asset server answers for.
  return equals_ignoring_case(parts.scheme, kAssetScheme) &&
         equals_ignoring_case(parts.authority, kAssetHost);
}

Result<void> check_command_permission(const PermissionTable& table, std::string_view key,
                                      std::string_view window_label, std::string_view origin) {
  // The maps take std::string keys with the default comparator, so a lookup needs a std::string.
  const std::string key_text(key);
  // A denied key is refused before the allow list is consulted.
  if (table.denied_commands.contains(key_text)) return not_allowed(key);
  const auto allowed = table.allowed_commands.find(key_text);
  if (allowed == table.allowed_commands.end()) return not_allowed(key);
  const bool local = is_local_origin(origin);
  for (const CommandGrant& g : allowed->second) {
    // Grants for the asset origin are skipped for any other origin. build_table makes only such
    // grants, so its commands are refused to every other origin.
    if (g.context == CallerContext::Local && !local) continue;
    // The window label is matched against each grant's patterns with glob_match; webviews are not
    // compared.
    const bool window_ok =
        std::any_of(g.windows.begin(), g.windows.end(),
                    [&](const std::string& pattern) { return glob_match(pattern, window_label); });
    if (window_ok) return {};
  }
  return not_allowed(key);
}

Result<void> check_command_permission(std::string_view key, std::string_view window_label,
                                      std::string_view origin) {
  return check_command_permission(permission_table(), key, window_label, origin);
}

const CommandScope* command_scope(std::string_view key) {
  const PermissionTable& table = permission_table();
  // Returns the first grant whose scope id has an entry. The pointer into the static table stays
  // valid for the process.
  const auto allowed = table.allowed_commands.find(std::string(key));
  if (allowed == table.allowed_commands.end()) return nullptr;
  for (const CommandGrant& g : allowed->second) {
    if (!g.scope) continue;
    const auto scope = table.command_scopes.find(*g.scope);
    if (scope != table.command_scopes.end()) return &scope->second;
  }
  return nullptr;
}

Result<void> check_open_url_scope(std::string_view url) {
  const auto refuse = [&] {
    std::string text = "url ";
    text.append(url).append(" is outside the opener's allowed scope");
    return make_error(std::move(text));
  };
  // A URL the system handler would parse differently than this check (spaces, controls) is refused.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();
  UrlParts parts;
  // A URL without "://" is refused, for example "mailto:a@b".
  if (!split_url(url, parts)) return refuse();
  std::string_view host = parts.authority;
  // To find the host, userinfo is dropped up to the last '@'.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
    host = host.substr(at + 1);
  // A colon starts a port only when no ']' appears, so a bracketed IPv6 host with a port stays
  // whole.
  if (const std::size_t port = host.rfind(':');
      port != std::string_view::npos && host.find(']') == std::string_view::npos)
    host = host.substr(0, port);
  if (host.empty()) return refuse();
  // Scheme names compare without case, as every URL parser lower-cases them.
  std::string normalized;
  for (char c : parts.scheme)
    normalized.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  normalized.append(url.substr(parts.scheme.size()));

  const CommandScope* scope = command_scope("plugin:opener|open_url");
  if (scope == nullptr) return refuse();
  // Each scope value is parsed as JSON on every call. A value that is not an object with a string
  // "url" matches nothing.
  const auto matches = [&](const std::vector<std::string>& values) {
    return std::any_of(values.begin(), values.end(), [&](const std::string& value) {
      const Result<json::Value> entry = json::parse(value);
      if (!entry || !entry->is_object()) return false;
      const json::Value* pattern = entry->find("url");
      // The glob is matched against the whole normalized URL, not only the host.
      return pattern && pattern->is_string() && glob_match(pattern->text(), normalized);
    });
  };
  // Deny patterns take precedence, and the URL must then match at least one allow pattern.
  if (matches(scope->deny) || !matches(scope->allow)) return refuse();
  return {};
}

}  // namespace velmora
