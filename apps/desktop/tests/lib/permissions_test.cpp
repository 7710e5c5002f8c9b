/*
 * Checks the compiled permission table and the functions that consult it. As the tests show,
 * check_command_permission allows a command only when its key is in the table, the window label is
 * main and the origin is the app origin. check_open_url_scope is the URL test for the opener
 * command, and command_key builds the keys the table uses. kAllowed lists the 26 granted keys: 12
 * of the app's own commands and 14 plugin commands.
 */
#include "lib/permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora {
namespace {

// A page of the app origin, used wherever a test needs a caller that passes the origin check.
constexpr std::string_view kPage = "app://localhost/index.html";

const std::set<std::string> kAllowed{
    "local_app_act_ask",
    "local_app_act_run",
    "local_app_ask",
    "local_app_resume",
    "local_app_run",
    "local_app_set_enabled",
    "local_app_set_policy",
    "local_app_status",
    "local_exec_ask",
    "local_exec_run",
    "local_exec_set_policy",
    "local_exec_status",
    "plugin:deep-link|get_current",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:notification|is_permission_granted",
    "plugin:notification|notify",
    "plugin:notification|request_permission",
    "plugin:opener|open_url",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
    "plugin:window|is_focused",
    "plugin:window|is_visible",
    "plugin:window|set_badge_count",
    "plugin:window|start_dragging",
};

// Every granted key has exactly one grant, for local callers in window main, with an empty webview
// list. Only the opener's open_url carries a scope, and the single command scope, id 1, allows any
// https URL with no denies.
TEST(Permissions, TableHoldsExactlyTheGrantedCommands) {
  const PermissionTable& table = permission_table();
  std::set<std::string> keys;
  for (const auto& [key, grants] : table.allowed_commands) {
    keys.insert(key);
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, CallerContext::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].scope.has_value(), key == "plugin:opener|open_url") << key;
  }
  EXPECT_EQ(keys, kAllowed);
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  ASSERT_EQ(table.command_scopes.size(), 1u);
  EXPECT_EQ(table.command_scopes.at(1).allow, std::vector<std::string>{R"({"url":"https://*"})"});
  EXPECT_TRUE(table.command_scopes.at(1).deny.empty());
}

// The app's own manifest has an allow and a deny permission for each of its 12 commands, 24
// entries in all. Identifiers are the command name with hyphens for underscores and an allow- or
// deny- prefix; the first pair belongs to local_app_act_ask.
TEST(Permissions, ApplicationManifestHasAnAllowAndADenyPerCommand) {
  const PermissionTable& table = permission_table();
  const PermissionManifest* app = nullptr;
  for (const auto& m : table.manifests)
    if (m.key == "__app-acl__") app = &m;
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->permissions.size(), 24u);
  const Permission& allow = app->permissions[0];
  const Permission& deny = app->permissions[1];
  EXPECT_EQ(allow.identifier, "allow-local-app-act-ask");
  EXPECT_EQ(allow.allow, std::vector<std::string>{"local_app_act_ask"});
  EXPECT_TRUE(allow.deny.empty());
  EXPECT_EQ(deny.identifier, "deny-local-app-act-ask");
  EXPECT_TRUE(deny.allow.empty());
  EXPECT_EQ(deny.deny, std::vector<std::string>{"local_app_act_ask"});
  std::set<std::string> ids;
  for (const Permission& p : app->permissions) ids.insert(p.identifier);
  EXPECT_TRUE(ids.contains("allow-local-exec-set-policy"));
  EXPECT_TRUE(ids.contains("deny-local-exec-set-policy"));
  EXPECT_EQ(ids.size(), 24u);
}

TEST(Permissions, MainWindowOnAppPageMayCallEveryGrantedCommand) {
  for (const std::string& key : kAllowed) {
    const auto r = check_command_permission(key, "main", kPage);
    EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().message);
  }
  // Scheme and host compare without regard to case, and the path, query and fragment are ignored.
  EXPECT_TRUE(check_command_permission("local_app_status", "main", "app://localhost").ok());
  EXPECT_TRUE(check_command_permission("local_app_status", "main", "APP://LocalHost/x?y#z").ok());
}

// Near misses are refused with the same message as ungranted commands: a trailing space, a
// different case, hyphens, an extra segment or a longer plugin prefix.
TEST(Permissions, OtherCommandsAreRefusedWithTheAclText) {
  for (std::string_view key :
       {"plugin:event|emit", "plugin:event|emit_to", "plugin:window|close", "plugin:window|show",
        "plugin:updater|download", "plugin:updater|install", "plugin:dialog|message",
        "plugin:global-shortcut|register", "plugin:window-state|save_window_state",
        "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir", "plugin:fs|read_file",
        "local_app_status ", "Local_app_status", "local-app-status", "unknown", "",
        "plugin:core:window|is_focused", "plugin:window|is_focused|x"}) {
    const auto r = check_command_permission(key, "main", kPage);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().message, "Command " + std::string(key) + " not allowed by ACL");
  }
}

// The label must be exactly main. A different case, a prefix, a suffix, a leading space or a
// wildcard all fail with the ACL message, for every granted command.
TEST(Permissions, OnlyTheWindowMainMayCall) {
  for (std::string_view label : {"", "Main", "main2", "mai", " main", "settings", "*"}) {
    for (const std::string& key : kAllowed) {
      const auto r = check_command_permission(key, label, kPage);
      ASSERT_FALSE(r.ok()) << label << " " << key;
      EXPECT_EQ(r.error().message, "Command " + key + " not allowed by ACL");
    }
  }
}

TEST(Permissions, OnlyPagesOfTheEmbeddedOriginMayCall) {
  for (std::string_view origin :
       {"", "about:blank", "about:srcdoc", "https://example.com/", "http://localhost/",
        "http://localhost:5173/", "http://ipc.localhost/", "app://localhost.evil.com/",
        "app://localhost:80/", "app://evil@localhost/", "app://localhost@evil/", "app://other/",
        "app:localhost", "app:/localhost/", "velmora://localhost/", "data:text/html,x",
        "blob:app://localhost/123", "file:///index.html"}) {
    EXPECT_FALSE(is_local_origin(origin)) << origin;
    EXPECT_FALSE(check_command_permission("local_app_status", "main", origin).ok()) << origin;
  }
}

// command_scope returns a scope only for the opener's open_url; other keys get null.
TEST(Permissions, TheOpenerScopeGoesOnlyToOpenUrl) {
  const CommandScope* scope = command_scope("plugin:opener|open_url");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->allow.size(), 1u);
  EXPECT_EQ(command_scope("local_app_status"), nullptr);
  EXPECT_EQ(command_scope("plugin:opener|open_path"), nullptr);
}

// Accepted: https in any case, with a path, query, fragment, user info, port or bracketed IPv6
// host. Refused: other schemes, a missing or empty host, no slashes, an inner space or a newline,
// leading whitespace and empty text.
TEST(Permissions, OpenerOpensOnlyHttpsUrls) {
  for (std::string_view url :
       {"https://example.com", "https://example.com/a?b=c#d", "HTTPS://Example.com/",
        "https://user@host:8443/x", "https://[::1]:8443/"})
    EXPECT_TRUE(check_open_url_scope(url).ok()) << url;
  for (std::string_view url :
       {"http://example.com", "mailto:a@b.c", "tel:+15551234", "file:///etc/passwd", "/etc/passwd",
        "ftp://example.com", "https://", "https:///path", "https://@/", "https:example.com",
        "javascript:alert(1)", "https://exa mple.com", "https://example.com/\n", "",
        "velmora://auth/callback", "httpsx://example.com", " https://example.com"}) {
    const auto r = check_open_url_scope(url);
    EXPECT_FALSE(r.ok()) << url;
  }
}

// An empty plugin name gives the bare command; otherwise the key is "plugin:", then the plugin
// name, "|" and the command.
TEST(Permissions, CommandKeys) {
  EXPECT_EQ(command_key("", "local_app_status"), "local_app_status");
  EXPECT_EQ(command_key("opener", "open_url"), "plugin:opener|open_url");
}

}  // namespace
}  // namespace velmora
