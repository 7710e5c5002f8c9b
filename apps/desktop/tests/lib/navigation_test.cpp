/*
 * Tests the URL classifier, parser and origin helper, then NavigationHooks over a FakeShell whose
 * only window, main, shows an app page. Each hook decides whether the webview may proceed. As a
 * side effect it may pass an https URL to the system browser, recorded in opened_urls, or load an
 * app page into main. The tests check both the decision and those side effects.
 */
#include "lib/navigation.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.hpp"

namespace velmora {
namespace {

// The embedded scheme passed to every classification; the app origin is this scheme with the host
// localhost.
constexpr std::string_view kScheme = "app";

struct ClassCase {
  std::string_view url;
  bool dev;
  UrlClass expected;
};

// Rules covered: the app scheme with host exactly localhost, in any case, is App, while another
// host, a missing "//" or a longer host is Blocked. Only about:blank and about:srcdoc count as
// App. https is External. http is App only in development and only for localhost on port 5173.
// Every other scheme, empty text and text without a scheme are Blocked.
TEST(ClassifyNavigation, Table) {
  const ClassCase cases[] = {
      {"app://localhost/index.html", false, UrlClass::App},
      {"app://localhost/billing?tab=2#x", false, UrlClass::App},
      {"app://localhost", false, UrlClass::App},
      {"APP://LOCALHOST/index.html", false, UrlClass::App},
      {"app://evil.example/index.html", false, UrlClass::Blocked},
      {"app:index.html", false, UrlClass::Blocked},
      {"app://localhost.evil.example/", false, UrlClass::Blocked},
      {"about:blank", false, UrlClass::App},
      {"about:srcdoc", false, UrlClass::App},
      {"about:config", false, UrlClass::Blocked},
      {"about:blankx", false, UrlClass::Blocked},
      {"https://example.com/a", false, UrlClass::External},
      {"https://localhost:5173/", false, UrlClass::External},
      {"http://example.com/", false, UrlClass::Blocked},
      {"http://localhost:5173/", false, UrlClass::Blocked},
      {"http://localhost:5173/", true, UrlClass::App},
      {"http://localhost:5174/", true, UrlClass::Blocked},
      {"http://localhost/", true, UrlClass::Blocked},
      {"http://127.0.0.1:5173/", true, UrlClass::Blocked},
      {"mailto:someone@example.com", false, UrlClass::Blocked},
      {"tel:+123", false, UrlClass::Blocked},
      {"data:text/html,<b>x</b>", false, UrlClass::Blocked},
      {"blob:app://localhost/1234", false, UrlClass::Blocked},
      {"javascript:alert(1)", false, UrlClass::Blocked},
      {"file:///etc/passwd", false, UrlClass::Blocked},
      {"velmora://auth/callback?code=1", false, UrlClass::Blocked},
      {"", false, UrlClass::Blocked},
      {"no scheme here", false, UrlClass::Blocked},
      {"//localhost/index.html", false, UrlClass::Blocked},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_navigation(c.url, kScheme, c.dev), c.expected) << c.url << " dev=" << c.dev;
}

// A port equal to the scheme's default, 443 for https, is dropped to no port; a port above 65535,
// such as 99999, makes parsing fail.
TEST(ClassifyNavigation, DefaultPortCountsAsNone) {
  auto url = parse_url_parts("https://example.com:443/x");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(parse_url_parts("http://localhost:5173/")->port, 5173);
  EXPECT_FALSE(parse_url_parts("http://localhost:99999/"));
}

// The origin is the scheme plus the lower-cased host, with a port only when one is given; text
// with no authority gives "null".
TEST(UrlOrigin, Forms) {
  EXPECT_EQ(url_origin("app://localhost/index.html"), "app://localhost");
  EXPECT_EQ(url_origin("https://Example.com:8443/a"), "https://example.com:8443");
  EXPECT_EQ(url_origin("about:blank"), "null");
  EXPECT_EQ(url_origin("garbage"), "null");
}

struct HooksFixture : ::testing::Test {
  platform::FakeShell shell;
  // Holds a reference to the fixture's shell, which is declared first so it is constructed before
  // the hooks.
  NavigationHooks hooks{shell, std::string(kScheme)};
  void SetUp() override {
    platform::WindowOptions main;
    main.label = "main";
    main.url = "app://localhost/index.html";
    ASSERT_TRUE(shell.create_window(main).ok());
    shell.log.clear();
  }
};

// true lets the webview go ahead. An https URL is opened externally and the navigation cancelled.
// Every other non-app scheme, including the development URL outside development, is refused
// without opening anything.
TEST_F(HooksFixture, NavigationKeepsAppPagesAndHandsHttpsToTheSystem) {
  EXPECT_TRUE(hooks.on_navigation("app://localhost/billing"));
  EXPECT_TRUE(shell.opened_urls.empty());
  EXPECT_FALSE(hooks.on_navigation("https://example.com/docs"));
  EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://example.com/docs"});
  for (auto dropped : {"mailto:a@b.c", "tel:1", "data:text/plain,x", "blob:app://localhost/1",
                       "velmora://auth/callback", "http://localhost:5173/"})
    EXPECT_FALSE(hooks.on_navigation(dropped)) << dropped;
  EXPECT_EQ(shell.opened_urls.size(), 1u);
  EXPECT_TRUE(shell.log.empty());  // the main window never moved
}

// App pages replace main's URL instead of opening a second window, https goes to the browser, and
// other schemes are ignored, leaving one window and one opened URL.
TEST_F(HooksFixture, NewWindowNeverCreatesOne) {
  hooks.on_new_window("https://example.com/");
  EXPECT_EQ(shell.opened_urls, std::vector<std::string>{"https://example.com/"});
  hooks.on_new_window("app://localhost/settings");
  EXPECT_EQ(shell.windows.at("main").url, "app://localhost/settings");
  hooks.on_new_window("mailto:a@b.c");
  hooks.on_new_window("data:text/html,x");
  EXPECT_EQ(shell.windows.size(), 1u);
  EXPECT_EQ(shell.opened_urls.size(), 1u);
  EXPECT_EQ(shell.windows.at("main").url, "app://localhost/settings");
}

TEST_F(HooksFixture, NewWindowForAnAppPageWithoutMainDoesNothing) {
  shell.windows.clear();
  hooks.on_new_window("app://localhost/settings");
  EXPECT_TRUE(shell.windows.empty());
  EXPECT_TRUE(shell.opened_urls.empty());
}

// Cancelling does not depend on the browser call succeeding.
TEST_F(HooksFixture, NavigationStillCancelledWhenTheBrowserFails) {
  shell.fail_window_ops = true;
  EXPECT_FALSE(hooks.on_navigation("https://example.com/"));
}

// Only a Microphone request from an app page is granted. Other kinds, about: pages, https pages, a
// missing origin and an unparseable one are all refused.
TEST_F(HooksFixture, MicrophoneOnlyForAppPages) {
  using platform::MediaKind;
  const std::optional<std::string> app = "app://localhost/index.html";
  EXPECT_TRUE(hooks.on_media_permission_request(MediaKind::Microphone, app));
  EXPECT_FALSE(hooks.on_media_permission_request(MediaKind::Other, app));
  EXPECT_FALSE(
      hooks.on_media_permission_request(MediaKind::Microphone, std::string("about:blank")));
  EXPECT_FALSE(
      hooks.on_media_permission_request(MediaKind::Microphone, std::string("https://a.example/")));
  EXPECT_FALSE(hooks.on_media_permission_request(MediaKind::Microphone, std::nullopt));
  EXPECT_FALSE(hooks.on_media_permission_request(MediaKind::Microphone, std::string("::")));
}

TEST_F(HooksFixture, WebviewHooksCarryTheSameDecisions) {
  auto wv = hooks.as_webview_hooks();
  EXPECT_TRUE(wv.on_navigation("about:srcdoc"));
  EXPECT_FALSE(wv.on_navigation("https://example.com/"));
  // The count is 2: one URL from the cancelled navigation above and one from this new-window
  // request.
  wv.on_new_window("https://example.org/");
  EXPECT_EQ(shell.opened_urls.size(), 2u);
  EXPECT_TRUE(
      wv.on_media_permission(platform::MediaKind::Microphone, std::string("app://localhost/")));
}

}  // namespace
}  // namespace velmora
