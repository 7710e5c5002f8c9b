/*
 * Tests the readers that turn parsed JSON into read requests, act requests and policy arguments,
 * and the writers that turn results back into JSON text. The readers refuse with messages naming
 * the key at fault and leave range judgments to later checks. The writers emit keys in a fixed
 * order, writing some keys as null and leaving others out depending on the outcome. read_argument
 * wraps any reader in the bridge's error text for a named command and key.
 */
#include "local_app/records.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Records a failure for JSON that does not parse and returns a default value, so the test goes on
// to the next check.
json::Value parse_ok(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Left without its closing brace so that cases can append members or just "}".
constexpr std::string_view kRead =
    R"({"requestId":"apr_1","botName":"Ada","app":"com.example.Mail","depth":4,"maxNodes":200,"expiresAtMs":1700000000000)";

TEST(ReadRequestReader, AcceptsAndDefaultsTaintedToTrue) {
  auto r = read_read_request(parse_ok(std::string(kRead) + "}"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->request_id, "apr_1");
  EXPECT_EQ(r->depth, 4u);
  EXPECT_EQ(r->max_nodes, 200u);
  EXPECT_EQ(r->expires_at_ms, 1700000000000u);
  // With no tainted key, the request is treated as tainted; the unknown "extra" key is ignored.
  EXPECT_TRUE(r->tainted);
  auto clean =
      read_read_request(parse_ok(std::string(kRead) + R"(,"tainted":false,"extra":[{}]})"));
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(clean->tainted);
}

TEST(ReadRequestReader, RefusalsNameTheKey) {
  struct Case {
    std::string text;
    std::string_view mentions;
  } cases[] = {
      {std::string(kRead) + R"(,"tainted":null})", "`tainted`"},
      {std::string(kRead) + R"(,"requestId":"x"})", "duplicate field `requestId`"},
      {R"({"requestId":"a","botName":"b","app":"c","depth":-1,"maxNodes":1,"expiresAtMs":1})",
       "`depth`"},
      {R"({"requestId":"a","botName":"b","app":"c","depth":2.5,"maxNodes":1,"expiresAtMs":1})",
       "`depth`"},
      {R"({"requestId":"a","botName":"b","app":"c","depth":4294967296,"maxNodes":1,"expiresAtMs":1})",
       "`depth`"},
      {R"({"requestId":"a","botName":"b","app":"c","depth":1,"maxNodes":1})",
       "missing field `expiresAtMs`"},
      {R"({"requestId":null,"botName":"b","app":"c","depth":1,"maxNodes":1,"expiresAtMs":1})",
       "`requestId`"},
      {R"(["a","b"])", "expected an object"},
  };
  // Each refusal's message must contain its key name, or the specific reason for a duplicate,
  // missing key or non-object.
  for (const auto& c : cases) {
    auto r = read_read_request(parse_ok(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message.find(c.mentions), std::string::npos)
        << c.text << " -> " << r.error().message;
  }
  // 4294967295 and 18446744073709551615 are the largest values the reader accepts here, while a
  // depth of 4294967296 is refused above.
  auto zero = read_read_request(parse_ok(
      R"({"requestId":"a","botName":"b","app":"c","depth":0,"maxNodes":4294967295,"expiresAtMs":18446744073709551615})"));
  EXPECT_TRUE(zero.ok());  // judged later, not by the reader
}

// Ends with a comma so each case can append its action and target members.
constexpr std::string_view kActHead =
    R"({"requestId":"apr_2","botName":"Ada","app":"com.example.Mail","treeGen":"abc","expiresAtMs":5,)";

TEST(ActRequestReader, TargetAndNullableActionFields) {
  auto none = read_act_request(parse_ok(std::string(kActHead) + R"("action":{"verb":"press"}})"));
  ASSERT_TRUE(none.ok()) << none.error().message;
  // A missing target and a null target both read as no target.
  EXPECT_FALSE(none->target.has_value());
  auto null_target = read_act_request(
      parse_ok(std::string(kActHead) + R"("action":{"verb":"press"},"target":null})"));
  ASSERT_TRUE(null_target.ok());
  EXPECT_FALSE(null_target->target.has_value());

  // Null text and null path read as absent, while the fingerprint is kept as written.
  auto set = read_act_request(parse_ok(
      std::string(kActHead) +
      R"("action":{"verb":"set_value","id":3,"text":null,"path":null},"target":{"id":3,"role":"AXTextField","title":"To","fingerprint":"00ff00ff00ff00ff"},"tainted":false})"));
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set->action.verb, Verb::SetValue);
  EXPECT_EQ(set->action.id, 3u);
  EXPECT_FALSE(set->action.text.has_value());
  EXPECT_FALSE(set->action.path.has_value());
  ASSERT_TRUE(set->target.has_value());
  EXPECT_EQ(set->target->fingerprint, "00ff00ff00ff00ff");
  EXPECT_FALSE(set->tainted);

  auto menu = read_act_request(parse_ok(
      std::string(kActHead) + R"("action":{"verb":{"menu":null},"path":["File","Share"]}})"));
  ASSERT_TRUE(menu.ok()) << menu.error().message;
  EXPECT_EQ(menu->action.verb, Verb::Menu);
  EXPECT_EQ(*menu->action.path, (std::vector<std::string>{"File", "Share"}));
}

TEST(ActRequestReader, Refusals) {
  // Refused in turn: a verb in the wrong case, a non-string path entry, a target with no
  // fingerprint, a negative id, an action written as a string, and no action at all.
  const char* actions[] = {
      R"("action":{"verb":"Press"}})",
      R"("action":{"verb":"press","path":["a",1]}})",
      R"("action":{"verb":"press"},"target":{"id":1,"role":"r","title":"t"}})",
      R"("action":{"verb":"press","id":-3}})",
      R"("action":"press"})",
      R"("target":null})",
  };
  for (const char* tail : actions) {
    EXPECT_FALSE(read_act_request(parse_ok(std::string(kActHead) + tail)).ok()) << tail;
  }
}

// A policy is a lower-case string or an object with exactly one key whose value is null; anything
// else is refused.
TEST(PolicyArgument, StringOrOneKeyObject) {
  struct Case {
    const char* text;
    std::optional<Policy> expected;
  } cases[] = {
      {R"("never")", Policy::Never},
      {R"({"never":null})", Policy::Never},
      {R"("ask")", Policy::Ask},
      {R"({"always":null})", Policy::Always},
      {R"("NEVER")", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"ask":null,"never":null})", std::nullopt},
      {R"({"never":1})", std::nullopt},
      {R"("sometimes")", std::nullopt},
      {R"(2)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = read_policy_argument(parse_ok(c.text));
    EXPECT_EQ(p.ok(), c.expected.has_value()) << c.text;
    if (p.ok() && c.expected) {
      EXPECT_EQ(*p, *c.expected) << c.text;
    }
  }
}

TEST(AnswerWriters, KeysAndPresence) {
  // An ask answer always carries grant and reason, with grant null when there is none and reason
  // empty after a read.
  EXPECT_EQ(write_ask_result({"read", std::string(32, 'a'), ""}),
            R"({"outcome":"read","grant":")" + std::string(32, 'a') + R"(","reason":""})");
  EXPECT_EQ(write_ask_result({"denied", std::nullopt, "the user denied it"}),
            R"({"outcome":"denied","grant":null,"reason":"the user denied it"})");

  // A read result writes policy as ask and embeds the tree text as raw JSON; an outcome other than
  // read has a reason instead of policy and tree.
  EXPECT_EQ(write_read_result({"r", ReadOutcome::Read, std::nullopt, R"({"treeGen":"x"})"}),
            R"({"requestId":"r","outcome":"read","policy":"ask","tree":{"treeGen":"x"}})");
  EXPECT_EQ(write_read_result({"r", ReadOutcome::NotRunning, "the app is not running", {}}),
            R"({"requestId":"r","outcome":"not_running","reason":"the app is not running"})");

  // Act results leave out empty fields: stale keeps reason and policy, ok adds bundleId and tree,
  // and blocked has only its reason.
  ActResult stale{"r", ActOutcome::Stale, "changed", Policy::Ask, std::nullopt, std::nullopt};
  EXPECT_EQ(write_act_result(stale),
            R"({"requestId":"r","outcome":"stale","reason":"changed","policy":"ask"})");
  ActResult ok{"r", ActOutcome::Ok, std::nullopt, Policy::Ask, "com.example.mail", "{}"};
  EXPECT_EQ(
      write_act_result(ok),
      R"({"requestId":"r","outcome":"ok","policy":"ask","bundleId":"com.example.mail","tree":{}})");
  ActResult blocked{"r", ActOutcome::Blocked, "no matching approval on this computer", {}, {}, {}};
  EXPECT_EQ(
      write_act_result(blocked),
      R"({"requestId":"r","outcome":"blocked","reason":"no matching approval on this computer"})");
}

// Errors take the form "invalid args `key` for command `name`: reason", and a non-object argument
// reads as a missing key.
TEST(CommandArguments, ReadOrNamedInTheBridgeText) {
  struct Case {
    const char* args;
    const char* error;  // "" when the read succeeds
  };
  const Case cases[] = {
      {R"({"policy":"never"})", ""},
      {R"({"policy":{"ask":null}})", ""},
      {R"([1])", "invalid args `policy` for command `set`: missing required key policy"},
      {R"({"other":"never"})",
       "invalid args `policy` for command `set`: missing required key policy"},
      {R"({"policy":"sometimes"})",
       "invalid args `policy` for command `set`: unknown variant `sometimes`, expected `ask`, "
       "`always` or `never`"},
  };
  for (const auto& c : cases) {
    auto policy = read_argument(parse_ok(c.args), "set", "policy", read_policy_argument);
    // An empty expected error means the read must succeed.
    if (*c.error == '\0') {
      EXPECT_TRUE(policy.ok()) << c.args;
    } else {
      ASSERT_FALSE(policy.ok()) << c.args;
      EXPECT_EQ(policy.error().message, c.error) << c.args;
    }
  }
  // A repeated key counts with its last value.
  auto last =
      read_argument(parse_ok(R"({"grant":"a","grant":"b"})"), "run", "grant", json::read_string);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "b");
}

}  // namespace
}  // namespace velmora
