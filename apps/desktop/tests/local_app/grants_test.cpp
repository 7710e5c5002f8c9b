#include "local_app/grants.hpp"

#include <gtest/gtest.h>

#include "local_app/text_rules.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

ReadRequest read_request() {
  return ReadRequest{"apr_1", "Ada", "com.example.Mail", 4, 200, 1000, true};
}

ActRequest act_request() {
  ActRequest r;
  r.request_id = "apr_2";
  r.bot_name = "Ada";
  r.app = "com.example.Mail";
  r.tree_gen = "0123456789abcdef";
  r.action = ActionSpec{Verb::SetValue, 3u, std::string("hello"), std::nullopt};
  r.target = TargetSpec{3, "AXTextField", "To", "00ff00ff00ff00ff"};
  r.expires_at_ms = 1000;
  r.tainted = true;
  return r;
}

TEST(GrantMap, GrantIs32LowerHexDigits) {
  GrantMap map;
  auto g = map.issue("k", MonotonicClock::now());
  EXPECT_EQ(g.size(), 32u);
  EXPECT_TRUE(is_lower_hex(g));
  EXPECT_NE(g, map.issue("k", MonotonicClock::now()));
}

TEST(GrantMap, LifetimeAndOneUse) {
  GrantMap map;
  auto t0 = MonotonicClock::now();
  auto g = map.issue("k", t0);
  EXPECT_TRUE(map.redeem(g, "k", t0 + 119900ms));
  EXPECT_FALSE(map.redeem(g, "k", t0 + 1ms));  // used once

  auto late = map.issue("k", t0);
  EXPECT_FALSE(map.redeem(late, "k", t0 + 120s));
  EXPECT_FALSE(map.redeem(late, "k", t0 + 1s));  // consumed by the late try

  auto wrong = map.issue("k", t0);
  EXPECT_FALSE(map.redeem(wrong, "other", t0));
  EXPECT_FALSE(map.redeem(wrong, "k", t0));  // a wrong request consumes it too
  EXPECT_FALSE(map.redeem("unknown", "k", t0));
}

TEST(GrantMap, IssuePurgesOnlyExpiredEntries) {
  GrantMap map;
  auto t0 = MonotonicClock::now();
  auto old_grant = map.issue("old", t0);
  auto young = map.issue("young", t0 + 10s);
  map.issue("new", t0 + 120s);  // "old" is exactly 120 s old now
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.redeem(old_grant, "old", t0 + 120s));
  EXPECT_TRUE(map.redeem(young, "young", t0 + 120s));
}

TEST(ReadApprovalKey, WhichFieldsBindTheGrant) {
  const auto base = read_approval_key(read_request());
  auto same = read_request();
  same.app = "  COM.example.mail\t";
  same.bot_name = "Eve";
  same.tainted = false;
  EXPECT_EQ(read_approval_key(same), base);

  std::vector<ReadRequest> changed(5, read_request());
  changed[0].depth = 5;
  changed[1].max_nodes = 201;
  changed[2].expires_at_ms = 1001;
  changed[3].request_id = "apr_x";
  changed[4].app = "com.example.Notes";
  for (const auto& r : changed) EXPECT_NE(read_approval_key(r), base);
  EXPECT_EQ(base, std::string("apr_1\x01") + "com.example.mail\x01" + "4\x01" + "200\x01" + "1000");
}

TEST(ActApprovalKey, EveryBoundFieldChangesTheKey) {
  const auto base = act_approval_key(act_request());
  auto same = act_request();
  same.bot_name = "Eve";
  same.app = " COM.EXAMPLE.MAIL ";
  EXPECT_EQ(act_approval_key(same), base);

  std::vector<std::function<void(ActRequest&)>> changes = {
      [](ActRequest& r) { r.action.text = "hellO"; },
      [](ActRequest& r) { r.action.text = std::nullopt; },
      [](ActRequest& r) { r.action.text = ""; },
      [](ActRequest& r) { r.action.id = std::nullopt; },
      [](ActRequest& r) { r.action.verb = Verb::Focus; },
      [](ActRequest& r) { r.action.path = std::vector<std::string>{}; },
      [](ActRequest& r) { r.target->fingerprint = "00ff00ff00ff00fe"; },
      [](ActRequest& r) { r.target->title = "From"; },
      [](ActRequest& r) { r.target = std::nullopt; },
      [](ActRequest& r) { r.tainted = false; },
      [](ActRequest& r) { r.tree_gen = "x"; },
      [](ActRequest& r) { r.expires_at_ms = 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto r = act_request();
    changes[i](r);
    EXPECT_NE(act_approval_key(r), base) << "change " << i;
  }
}

TEST(ActApprovalKey, TextsCannotImitateOtherFields) {
  // A path item holding a quote and comma must not equal two items; a title holding the
  // separator must not equal a shifted field.
  auto a = act_request();
  a.action.path = std::vector<std::string>{"a\",\"b"};
  auto b = act_request();
  b.action.path = std::vector<std::string>{"a", "b"};
  EXPECT_NE(act_approval_key(a), act_approval_key(b));

  auto c = act_request();
  c.target->title = "To\x01x";
  EXPECT_EQ(act_approval_key(c).find("To\x01"), std::string::npos);
}

// requestId and treeGen are free texts (treeGen is judged by its length only): a separator in
// one must not shift the app of another request into place. Here both requests would otherwise
// give "act␁r␁com.a.b␁com.c.d␁g…", and a grant for an action in com.c.d would run one in com.a.b.
TEST(ActApprovalKey, RequestIdAndTreeGenCannotShiftTheApp) {
  auto asked = act_request();
  asked.request_id = std::string("r\x01") + "com.a.b";
  asked.app = "com.c.d";
  asked.tree_gen = "g";
  auto other = act_request();
  other.request_id = "r";
  other.app = "com.a.b";
  other.tree_gen = std::string("com.c.d\x01") + "g";
  EXPECT_NE(act_approval_key(asked), act_approval_key(other));
  EXPECT_EQ(act_approval_key(asked).find("r\x01"), std::string::npos);
  EXPECT_EQ(act_approval_key(other).find("d\x01g"), std::string::npos);
}

}  // namespace
}  // namespace velmora
