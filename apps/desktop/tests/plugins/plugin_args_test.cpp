/*
 * Tests the readers that turn a plugin command's JSON arguments into typed values, and the writers
 * of their answers. Each test parses argument text with the args helper and passes the value to
 * one reader. It then checks the accepted value, or that the result is an error.
 */
#include "plugins/plugin_args.hpp"

#include <gtest/gtest.h>

namespace velmora::plugin_args {
namespace {

// A parse failure is recorded as a test failure and a default Value is returned, so the reader
// still runs.
json::Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value{};
}

// Non-https schemes and an https URL with no host get the "Not allowed" message. A missing key
// gets a message that names the command, and a url that is not a string also fails.
TEST(PluginArgsTest, OpenerTakesOnlyHttpsUrls) {
  auto ok = read_open_url(args(R"({"url":"https://example.com/help"})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "https://example.com/help");
  for (const char* bad : {R"({"url":"http://example.com/"})", R"({"url":"file:///etc/passwd"})",
                          R"({"url":"mailto:a@b.c"})", R"({"url":"https://"})",
                          R"x({"url":"javascript:alert(1)"})x"}) {
    auto r = read_open_url(args(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("Not allowed to open url")) << r.error().message;
  }
  EXPECT_EQ(read_open_url(args("{}")).error().message,
            "invalid args `url` for command `plugin:opener|open_url`: missing required key url");
  EXPECT_FALSE(read_open_url(args(R"({"url":5})")).ok());
}

// The body defaults to empty. options must be an object with a string title, and a body that is
// not a string fails. A 5000-character title is refused.
TEST(PluginArgsTest, NotificationNeedsATitle) {
  auto n = read_notify(
      args(R"({"options":{"title":"Approval needed","body":"Bot wants to run ls","icon":"x"}})"));
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(n->title, "Approval needed");
  EXPECT_EQ(n->body, "Bot wants to run ls");
  EXPECT_EQ(read_notify(args(R"({"options":{"title":"t"}})"))->body, "");
  for (const char* bad : {"{}", R"({"options":"t"})", R"({"options":{}})",
                          R"({"options":{"title":1}})", R"({"options":{"title":"t","body":[]}})"})
    EXPECT_FALSE(read_notify(args(bad)).ok()) << bad;
  const std::string huge = R"({"options":{"title":")" + std::string(5000, 'a') + "\"}}";
  EXPECT_FALSE(read_notify(args(huge)).ok());
}

// An absent, null or zero value means no badge. Negative numbers, fractions, strings and numbers
// above the 32-bit range are errors.
TEST(PluginArgsTest, BadgeCountClearsOnZeroOrNull) {
  EXPECT_EQ(*read_badge_count(args(R"({"value":3})")), std::optional<std::uint32_t>(3));
  for (const char* clear : {"{}", R"({"value":null})", R"({"value":0})"})
    EXPECT_EQ(*read_badge_count(args(clear)), std::nullopt) << clear;
  for (const char* bad :
       {R"({"value":-1})", R"({"value":1.5})", R"({"value":"3"})", R"({"value":99999999999})"})
    EXPECT_FALSE(read_badge_count(args(bad)).ok()) << bad;
}

// An empty URL list answers null rather than an empty array. Permission state is answered as a
// quoted string.
TEST(PluginArgsTest, Answers) {
  EXPECT_EQ(write_current_urls({}), "null");
  const std::vector<std::string> urls = {"velmora://auth/callback?code=1"};
  EXPECT_EQ(write_current_urls(urls), R"(["velmora://auth/callback?code=1"])");
  EXPECT_EQ(write_permission_granted(true), "true");
  EXPECT_EQ(write_permission_state(false), "\"denied\"");
}

}  // namespace
}  // namespace velmora::plugin_args
