// The bridge's order of checks and the dispatcher's routing, over the in-memory shell.
#include "lib/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/async.hpp"
#include "lib/registry_state.hpp"
#include "platform/fake/fake_ax.hpp"
#include "platform/fake/fake_shell.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// One answer as the test saw it: whether it resolved, and its payload.
struct Answered {
  bool ok = false;
  std::string payload;
};

// Members are built in declaration order, so env is built after the ax and runtime it is given.
struct BridgeFixture : ::testing::Test {
  platform::FakeShell shell;
  fake::FakeAccessibility ax;
  Runtime runtime{1, 1};
  CommandEnv env{ax, runtime};

  // Makes one call and waits (briefly) for its single answer.
  Answered call(std::string command, json::Value args = json::Value::object({}),
                std::string label = "main", std::string page = "app://localhost/index.html") {
    // The promise and the counter are shared with the Answer callback, which may outlive this
    // call's stack frame if a handler keeps it.
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    auto count = std::make_shared<int>(0);
    platform::PageCall c;
    c.command = std::move(command);
    c.args = std::move(args);
    c.window_label = std::move(label);
    c.page_url = std::move(page);
    c.answer = platform::Answer([promise, count](bool ok, std::string payload) {
      // Only the first answer reaches the promise, since a second set_value would throw; later
      // ones only raise the count.
      if ((*count)++ == 0) promise->set_value(Answered{ok, std::move(payload)});
    });
    handle_page_call(shell, env, std::move(c));
    // After five seconds without an answer the call fails with "<no answer>" instead of hanging
    // the test.
    if (future.wait_for(5s) != std::future_status::ready) return {false, "<no answer>"};
    auto answered = future.get();
    // Checks that exactly one answer had arrived by the time the first was read.
    EXPECT_EQ(*count, 1);
    return answered;
  }
};

TEST_F(BridgeFixture, RefusedKeysNeverReachAHandler) {
  bool reached = false;
  for (auto key : {"plugin:event|emit", "plugin:window|close", "plugin:updater|download",
                   "plugin:updater|install", "plugin:dialog|message", "LOCAL_EXEC_STATUS",
                   "local_exec_status ", "unknown"}) {
    // A handler is registered under each refused key, so a refusal has to come before the plugin
    // lookup; reached proves none ran.
    shell.plugins[key] = [&](platform::PageCall& c) {
      reached = true;
      c.answer.resolve("null");
    };
    auto a = call(key);
    EXPECT_FALSE(a.ok) << key;
    EXPECT_EQ(a.payload, "Command " + std::string(key) + " not allowed by ACL");
  }
  EXPECT_FALSE(reached);
}

TEST_F(BridgeFixture, OnlyMainOnTheEmbeddedOriginIsAdmitted) {
  shell.plugins["plugin:window|is_visible"] = [](platform::PageCall& c) {
    c.answer.resolve("true");
  };
  EXPECT_TRUE(call("plugin:window|is_visible").ok);
  const std::pair<std::string, std::string> refused[] = {
      {"other", "app://localhost/index.html"},
      {"Main", "app://localhost/index.html"},
      {"main", "https://evil.example/"},
      {"main", "app://evil.example/index.html"},
      {"main", "about:blank"},
      {"main", ""},
  };
  for (const auto& [label, page] : refused) {
    for (auto key : {"plugin:window|is_visible", "local_exec_status", "local_app_ask"}) {
      auto a = call(key, json::Value::object({}), label, page);
      EXPECT_FALSE(a.ok) << key << " " << label << " " << page;
      EXPECT_EQ(a.payload, "Command " + std::string(key) + " not allowed by ACL");
    }
  }
}

TEST_F(BridgeFixture, AdmittedPluginWithoutHandlerIsNotFound) {
  // Admitted but with no handler registered, which gives "not found" rather than the ACL message.
  auto a = call("plugin:window|start_dragging");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "command plugin:window|start_dragging not found");
}

TEST_F(BridgeFixture, OpenUrlOnlyForHttps) {
  std::vector<std::string> opened;
  shell.plugins["plugin:opener|open_url"] = [&](platform::PageCall& c) {
    opened.push_back(c.args.find("url")->text());
    c.answer.resolve("null");
  };
  auto url_args = [](std::string url) {
    return json::Value::object({{"url", json::Value::string(std::move(url))}});
  };
  EXPECT_TRUE(call("plugin:opener|open_url", url_args("https://example.com/a")).ok);
  // The last case has the https scheme but no host, and is still refused.
  for (auto bad :
       {"http://example.com/", "mailto:a@b.c", "/etc/passwd", "file:///etc/passwd", "https://"})
    EXPECT_FALSE(call("plugin:opener|open_url", url_args(bad)).ok) << bad;
  // A call with no url argument is refused too.
  EXPECT_FALSE(call("plugin:opener|open_url").ok);
  // Only the one https call got through to the handler.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a"});
}

TEST(DispatcherNames, TheTwelveAndNothingElse) {
  const std::pair<std::string_view, CommandRun> table[] = {
      {"local_app_status", CommandRun::Immediate},
      {"local_app_set_enabled", CommandRun::Task},
      {"local_app_set_policy", CommandRun::Task},
      {"local_app_resume", CommandRun::Task},
      {"local_app_ask", CommandRun::Task},
      {"local_app_run", CommandRun::Task},
      {"local_app_act_ask", CommandRun::Task},
      {"local_app_act_run", CommandRun::Task},
      {"local_exec_status", CommandRun::Immediate},
      {"local_exec_set_policy", CommandRun::Immediate},
      {"local_exec_ask", CommandRun::Task},
      {"local_exec_run", CommandRun::Task},
  };
  // Each of the twelve names maps to whether it is answered at once or run as a task.
  for (const auto& [name, run] : table) EXPECT_EQ(command_run_kind(name), run) << name;
  using namespace std::string_view_literals;
  // Exact names only: a prefix, a case change, an embedded NUL or a trailing space gives no kind.
  for (auto other : {""sv, "local_app"sv, "Local_app_status"sv, "local_app_status\0x"sv,
                     "plugin:event|listen"sv, "local_exec_status "sv})
    EXPECT_FALSE(command_run_kind(other)) << other;
}

TEST_F(BridgeFixture, DispatcherLeavesUnknownNamesUnanswered) {
  platform::PageCall c;
  c.command = "plugin:window|is_focused";
  bool answered = false;
  c.answer = platform::Answer([&](bool, std::string) { answered = true; });
  // dispatch_command returns false for a name it does not own and leaves the answer open for the
  // caller.
  EXPECT_FALSE(dispatch_command(shell, env, c));
  EXPECT_FALSE(c.answer.answered());
  // The test rejects the answer itself, so the callback runs while answered is still in scope.
  c.answer.reject("x");
  EXPECT_TRUE(answered);
}

TEST(Answer, FirstAnswerWinsAndADroppedOneRejects) {
  std::vector<std::pair<bool, std::string>> got;
  {
    platform::Answer a([&](bool ok, std::string p) { got.emplace_back(ok, p); });
    // Two handles on one answer: the copy is what the test is about.
    auto copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
    // Both handles share one answer: the resolve wins and the later reject is dropped.
    copy.resolve("1");
    a.reject("late");
  }
  {
    // Destroyed without being answered, so its callback runs with ok false.
    platform::Answer dropped([&](bool ok, std::string p) { got.emplace_back(ok, p); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("1")));
  EXPECT_FALSE(got[1].first);
}

TEST(BridgeMessage, Shapes) {
  auto ok = read_bridge_message(R"({"cmd":"local_exec_status","args":{"a":1}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->command, "local_exec_status");
  EXPECT_TRUE(ok->args.is_object());
  auto no_args = read_bridge_message(R"({"cmd":"x"})");
  ASSERT_TRUE(no_args.ok());
  // With no "args", the arguments default to an empty object.
  EXPECT_TRUE(no_args->args.is_object());
  // "cmd" must be a string and "args", when present, an object; a JSON string holding an object
  // does not count.
  for (auto bad : {R"({"cmd":1})", R"({"args":{}})", R"({"cmd":"x","args":[1]})", "[]", "{",
                   R"({"cmd":"x","args":"{}"})"})
    EXPECT_FALSE(read_bridge_message(bad).ok()) << bad;
}

struct StateFixture : BridgeFixture {
  std::filesystem::path dir;
  void SetUp() override {
    // Per process and per test name, so parallel runs and separate tests never share state files.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-bridge-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Cleared before registration, so each test starts with no saved state.
    std::filesystem::remove_all(dir);
    register_local_exec(shell, dir / "local-exec.json");
    register_local_app(shell, dir / "local-app.json");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(StateFixture, ExecStatusAnswersTheSameWhateverTheArguments) {
  auto plain = call("local_exec_status");
  ASSERT_TRUE(plain.ok) << plain.payload;
  EXPECT_TRUE(plain.payload.starts_with("{\"deviceId\":\"dev_")) << plain.payload;
  EXPECT_TRUE(plain.payload.ends_with(",\"policy\":\"ask\"}")) << plain.payload;
  auto with_args =
      call("local_exec_status", json::Value::object({{"policy", json::Value::string("never")}}));
  // The status command ignores its arguments, so the policy in args changes nothing.
  EXPECT_EQ(with_args.payload, plain.payload);
}

TEST_F(StateFixture, SetPolicyForms) {
  auto status = call("local_exec_status").payload;
  auto set = [&](json::Value policy) {
    return call("local_exec_set_policy", json::Value::object({{"policy", std::move(policy)}}));
  };
  struct Bad {
    const char* name;
    json::Value policy;
  };
  Bad bad[] = {
      {"NEVER", json::Value::string("NEVER")},
      {"{}", json::Value::object({})},
      {"two keys", json::Value::object({{"ask", json::Value()}, {"never", json::Value()}})},
      {"never: 1", json::Value::object({{"never", json::Value::number(std::uint64_t{1})}})},
  };
  // Each malformed form is refused with the same message prefix naming the policy argument.
  for (auto& b : bad) {
    auto a = set(std::move(b.policy));
    EXPECT_FALSE(a.ok) << b.name;
    EXPECT_TRUE(a.payload.starts_with("invalid args `policy` for command `local_exec_set_policy`"))
        << b.name << ": " << a.payload;
  }
  auto missing = call("local_exec_set_policy");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.payload.starts_with("invalid args `policy`")) << missing.payload;
  // A refused call leaves the stored status as it was.
  EXPECT_EQ(call("local_exec_status").payload, status);

  auto always = set(json::Value::string("always"));
  EXPECT_FALSE(always.ok);
  EXPECT_EQ(always.payload, "Always allow is not available yet: this computer asks every time.");
  EXPECT_EQ(call("local_exec_status").payload, status);

  auto as_word = set(json::Value::string("never"));
  ASSERT_TRUE(as_word.ok) << as_word.payload;
  EXPECT_TRUE(as_word.payload.ends_with(",\"policy\":\"never\"}"));
  // Resets to ask, so the object form below makes the same change from ask to never and must
  // answer the same status.
  ASSERT_TRUE(set(json::Value::string("ask")).ok);
  auto as_object = set(json::Value::object({{"never", json::Value()}}));
  ASSERT_TRUE(as_object.ok) << as_object.payload;
  EXPECT_EQ(as_object.payload, as_word.payload);
}

TEST_F(StateFixture, RunCommandsRefuseAMissingOrNullGrant) {
  auto request = json::Value::object({{"requestId", json::Value::string("apr_1")}});
  for (auto name : {"local_app_run", "local_app_act_run", "local_exec_run"}) {
    auto missing = call(name, json::Value::object({{"request", request}}));
    EXPECT_FALSE(missing.ok);
    // rfind(prefix, 0) == 0 holds only when the payload starts with the prefix.
    EXPECT_EQ(
        missing.payload.rfind("invalid args `grant` for command `" + std::string(name) + "`", 0),
        0u)
        << missing.payload;
    // An explicit null grant is refused just as a missing one is.
    auto null_grant =
        call(name, json::Value::object({{"request", request}, {"grant", json::Value()}}));
    EXPECT_FALSE(null_grant.ok);
    EXPECT_NE(null_grant.payload.find("`grant`"), std::string::npos) << null_grant.payload;
  }
}

TEST_F(StateFixture, SetEnabledRefusesAStringBoolean) {
  // A JSON string "true" is not a boolean and is refused.
  auto a = call("local_app_set_enabled",
                json::Value::object({{"enabled", json::Value::string("true")}}));
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.payload.starts_with("invalid args `enabled` for command `local_app_set_enabled`"))
      << a.payload;
}

}  // namespace
}  // namespace velmora
