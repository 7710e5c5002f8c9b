// local_exec_ask and local_exec_run on a real async runtime, with the dialog answered by the
// in-memory shell services and the commands run by the real login shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "local_app/settings_commands.hpp"
#include "local_app/state.hpp"
#include "local_app/text_rules.hpp"
#include "local_exec/device.hpp"
#include "local_exec/exec_request.hpp"
#include "local_exec/exec_run.hpp"
#include "support/command_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::DialogChoice;
using Command = asio::awaitable<Result<std::string>> (*)(AppContext&, json::Value);

// Commands are awaited on the harness's async runtime, each given at most kLimit to answer.
// services is the in-memory shell: dialog answers are queued with push_answer, and dialogs can be
// held open and then released. local_exec and local_app expose the grant stores and the state the
// commands share. The harness starts with default app prefs and device dev_test on the Ask policy.
class ExecCommands : public ::testing::Test, protected testing::CommandHarness {
 protected:
  // One limit applies to every awaited command; it is generous because commands run through a real
  // shell.
  static constexpr std::chrono::seconds kLimit{20};

  ExecCommands() : CommandHarness({LocalAppPrefs{}, DeviceState{"dev_test", Policy::Ask}}) {}

  // The command's error is kept as a Result, for tests that expect a failure.
  Result<std::string> call(Command command, std::string_view args_json) {
    return CommandHarness::run(command, args_json, kLimit);
  }
  // The answer's JSON, or a failed test when the command failed with an error text.
  json::Value answer(Command command, std::string_view args_json) {
    return CommandHarness::answer(command, args_json, kLimit);
  }

  // One Ok is queued before asking, so the single dialog is approved. The ask must answer outcome
  // ran, and the grant is returned, or an empty string when the grant is not a string.
  std::string ask_and_get_grant(const std::string& request) {
    services.push_answer(DialogChoice::Ok);
    auto ask = answer(&local_exec_ask, R"({"request":)" + request + "}");
    EXPECT_EQ(ask.find("outcome")->text(), "ran");
    return ask.find("grant")->is_string() ? ask.find("grant")->text() : "";
  }

  // The grant is quoted into the arguments as a JSON string.
  json::Value run(const std::string& request, const std::string& grant) {
    return answer(&local_exec_run,
                  R"({"request":)" + request + R"(,"grant":)" + json::quoted(grant) + "}");
  }

  // The policy is changed directly on the locked device state, so a test can switch it between an
  // ask and a run.
  void set_policy(Policy policy) { local_exec->device.lock()->policy = policy; }
};

// The request id is always "apr_01". extra is appended after the standard fields, so it must start
// with a comma.
std::string request_json(std::string_view command, std::string_view extra = "") {
  return testing::exec_request_json("apr_01", command, extra);
}

// A member is rendered so it can be compared as text: null becomes "null", strings appear
// unquoted, other values become compact JSON (false gives "false", 0 gives "0"), and an absent key
// gives "<missing>".
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* member = v.find(key);
  return member ? (member->is_null()     ? "null"
                   : member->is_string() ? member->text()
                                         : json::to_compact(*member))
                : "<missing>";
}

TEST_F(ExecCommands, RunOnceThenRunAnswersRan) {
  // print -u2 writes to stderr, so the run below checks both output streams.
  std::string request = request_json("print -r -- hi; print -u2 oops", R"(,"cwd":"/tmp")");
  services.push_answer(DialogChoice::Ok);
  auto ask = answer(&local_exec_ask, R"({"request":)" + request + "}");
  ASSERT_EQ(text_of(ask, "outcome"), "ran");
  std::string grant = text_of(ask, "grant");
  // A grant is 32 lowercase hex characters.
  EXPECT_EQ(grant.size(), 32u);
  EXPECT_TRUE(is_lower_hex(grant));
  // An approved ask carries an empty string as its reason, not null, because text_of would show
  // null as "null".
  EXPECT_EQ(text_of(ask, "reason"), "");

  auto dialogs = services.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Run a command on this computer?");
  EXPECT_EQ(dialogs[0].ok_label, "Run once");
  EXPECT_EQ(dialogs[0].deny_label, "Deny");
  EXPECT_NE(dialogs[0].body.find("Make sure you asked for it."), std::string::npos);
  // The body names the directory and counts lines and characters (here one line of 30 characters),
  // then leaves a blank line before the command itself.
  EXPECT_NE(
      dialogs[0].body.find("\nIn: /tmp\n1 line, 30 characters:\n\nprint -r -- hi; print -u2 oops"),
      std::string::npos)
      << dialogs[0].body;
  // The dialog is told where the command starts, to show it in a monospace font.
  EXPECT_EQ(dialogs[0].body.substr(dialogs[0].command_from), "print -r -- hi; print -u2 oops");

  auto result = run(request, grant);
  std::string keys;
  for (const auto& [key, value] : result.members()) keys += key + " ";
  // The keys come out in this fixed order; the expected string ends with the space the loop adds.
  EXPECT_EQ(keys, "requestId outcome exitCode stdout stderr truncated timedOut durationMs ");
  EXPECT_EQ(text_of(result, "requestId"), "apr_01");
  EXPECT_EQ(text_of(result, "outcome"), "ran");
  EXPECT_EQ(text_of(result, "exitCode"), "0");
  EXPECT_EQ(text_of(result, "stdout"), "hi\n");
  EXPECT_EQ(text_of(result, "stderr"), "oops\n");
  EXPECT_EQ(text_of(result, "truncated"), "false");
  EXPECT_EQ(text_of(result, "timedOut"), "false");
}

TEST_F(ExecCommands, ReusedGrantIsRefused) {
  std::string request = request_json("true");
  std::string grant = ask_and_get_grant(request);
  EXPECT_EQ(text_of(run(request, grant), "outcome"), "ran");
  auto again = run(request, grant);
  // A grant works only once. The second run is refused with a null exit code, the refusal text in
  // stderr and a duration of zero.
  EXPECT_EQ(json::to_compact(again),
            R"({"requestId":"apr_01","outcome":"refused","exitCode":null,"stdout":"",)"
            R"("stderr":"no matching approval on this computer","truncated":false,)"
            R"("timedOut":false,"durationMs":0})");
}

TEST_F(ExecCommands, ChangedRequestIsRefusedAndUsesTheGrantUp) {
  struct Case {
    std::string name;
    std::string asked;
    std::string ran;
  };
  // Each case changes one field that is part of the approval key: the command text (even by a
  // trailing space), the cwd or the timeout.
  const Case cases[] = {
      {"command", request_json("print a"), request_json("print b")},
      {"trailing space", request_json("print a"), request_json("print a ")},
      {"cwd", request_json("print a", R"(,"cwd":"/tmp")"),
       request_json("print a", R"(,"cwd":"/")")},
      {"timeout", request_json("print a", R"(,"timeoutS":5)"), request_json("print a")},
  };
  // The mismatching run uses the grant up, so it has to be checked against the original request
  // afterwards.
  for (const auto& c : cases) {
    std::string grant = ask_and_get_grant(c.asked);
    auto changed = run(c.ran, grant);
    EXPECT_EQ(text_of(changed, "outcome"), "refused") << c.name;
    EXPECT_EQ(text_of(changed, "stderr"), "no matching approval on this computer") << c.name;
    // The failed attempt consumed the grant: the asked request no longer runs with it.
    EXPECT_EQ(text_of(run(c.asked, grant), "outcome"), "refused") << c.name;
  }
}

TEST_F(ExecCommands, DefaultsAndFieldsOutsideTheKeyStillMatch) {
  // The ask has an empty cwd, a 60-second timeout and tainted true, and the run leaves them out.
  // The run still matches, so an empty cwd and timeout 60 key the same as giving neither, and bot
  // name, taint and expiry are outside the key.
  std::string asked = request_json("print ok", R"(,"cwd":"","timeoutS":60,"tainted":true)");
  std::string grant = ask_and_get_grant(asked);
  // No cwd, no timeoutS, another Bot name, not tainted, a later expiry.
  std::string ran = R"({"requestId":"apr_01","botName":"Eve","command":"print ok","expiresAtMs":)" +
                    std::to_string(now_ms() + 90'000) + R"(,"tainted":false})";
  auto result = run(ran, grant);
  EXPECT_EQ(text_of(result, "outcome"), "ran");
  EXPECT_EQ(text_of(result, "stdout"), "ok\n");
}

TEST_F(ExecCommands, OnlyRunOnceApproves) {
  // Deny, Cancel and Closed all answer denied with the same reason, and no grant is stored for any
  // of them.
  for (DialogChoice choice : {DialogChoice::Deny, DialogChoice::Cancel, DialogChoice::Closed}) {
    services.push_answer(choice);
    auto ask = answer(&local_exec_ask, R"({"request":)" + request_json("true") + "}");
    EXPECT_EQ(json::to_compact(ask),
              R"({"outcome":"denied","grant":null,"reason":"the user denied it"})");
  }
  EXPECT_EQ(local_exec->grants.size(), 0u);
}

TEST_F(ExecCommands, RefusalsBeforeTheDialog) {
  set_policy(Policy::Never);
  // The Never policy refuses before any dialog is shown.
  auto never = answer(&local_exec_ask, R"({"request":)" + request_json("true") + "}");
  EXPECT_EQ(json::to_compact(never), R"({"outcome":"refused","grant":null,)"
                                     R"("reason":"this computer does not run commands for Bots"})");
  // An expiresAtMs equal to the current time already counts as expired.
  auto expired =
      answer(&local_exec_ask, R"({"request":{"requestId":"a","botName":"b","command":"true",)"
                              R"("expiresAtMs":)" +
                                  std::to_string(now_ms()) + "}}");
  EXPECT_EQ(json::to_compact(expired), R"({"outcome":"expired","grant":null,)"
                                       R"("reason":"the request expired before it could run"})");
  set_policy(Policy::Ask);
  // A carriage return in the command makes it malformed.
  auto malformed = answer(&local_exec_ask, R"({"request":)" + request_json("ls\r") + "}");
  EXPECT_EQ(text_of(malformed, "reason"), "malformed command");
  // None of the three refusals opened a dialog.
  EXPECT_TRUE(services.dialogs().empty());

  set_policy(Policy::Always);  // every command is still confirmed
  services.push_answer(DialogChoice::Deny);
  answer(&local_exec_ask, R"({"request":)" + request_json("true") + "}");
  EXPECT_EQ(services.dialogs().size(), 1u);
}

TEST_F(ExecCommands, PolicyOrExpiryChangedBetweenAskAndRun) {
  std::string request = request_json("true");
  std::string grant = ask_and_get_grant(request);
  // The policy is checked again at run time. The run under Never is refused, and that attempt uses
  // the grant up, so returning to Ask does not bring it back.
  set_policy(Policy::Never);
  auto never = run(request, grant);
  EXPECT_EQ(text_of(never, "outcome"), "refused");
  EXPECT_EQ(text_of(never, "stderr"), "this computer does not run commands for Bots");
  set_policy(Policy::Ask);
  EXPECT_EQ(text_of(run(request, grant), "stderr"), "no matching approval on this computer");

  // Expiry is not part of the key: a run whose request has expired matches but answers expired.
  std::string grant2 = ask_and_get_grant(request);
  // An expiresAtMs of 1 is long past. The bot name differs from the ask, but it is outside the
  // key.
  std::string late = R"({"requestId":"apr_01","botName":"Ada","command":"true","expiresAtMs":1})";
  auto expired = run(late, grant2);
  EXPECT_EQ(text_of(expired, "outcome"), "expired");
  EXPECT_EQ(text_of(expired, "stderr"), "the request expired before it could run");
}

TEST_F(ExecCommands, ExpiredWhileTheDialogWasOpen) {
  // The request expires 300 ms from now while the dialog is held open 400 ms. The Ok that arrives
  // after expiry therefore gives expired, and no grant is issued.
  std::string request = R"({"requestId":"a","botName":"b","command":"true","expiresAtMs":)" +
                        std::to_string(now_ms() + 300) + "}";
  services.hold_dialogs();
  services.push_answer(DialogChoice::Ok);
  // start returns a future, so the test can act while the command is still waiting on its dialog.
  auto future = start(&local_exec_ask, R"({"request":)" + request + "}");
  ASSERT_TRUE(services.wait_for_dialogs(1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  services.release_dialogs();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, R"({"outcome":"expired","grant":null,)"
                     R"("reason":"the request expired before it could run"})");
  EXPECT_EQ(local_exec->grants.size(), 0u);
}

TEST_F(ExecCommands, AnOpenDialogHoldsBackTheOtherAsksAndRuns) {
  services.hold_dialogs();
  services.push_answer(DialogChoice::Deny);
  services.push_answer(DialogChoice::Deny);
  // Two asks and one run are started. The second ask and the run wait on op_lock, which the first
  // ask holds while its dialog is open.
  auto first = start(&local_exec_ask, R"({"request":)" + request_json("true") + "}");
  ASSERT_TRUE(services.wait_for_dialogs(1, std::chrono::seconds(10)));
  auto second = start(&local_exec_ask, R"({"request":)" + request_json("true") + "}");
  // The run carries a grant that was never issued.
  auto run_future = start(&local_exec_run, R"({"request":)" + request_json("true") +
                                               R"(,"grant":"0123456789abcdef0123456789abcdef"})");
  // Neither the second dialog nor the run's answer comes while the first dialog is open.
  EXPECT_FALSE(services.wait_for_dialogs(2, std::chrono::milliseconds(300)));
  EXPECT_EQ(run_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // op_lock is still held at this point.
  EXPECT_TRUE(local_exec->op_lock.is_locked());
  services.release_dialogs();
  EXPECT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Only the two asks showed dialogs; the run showed none.
  EXPECT_EQ(services.dialogs().size(), 2u);
}

// Dialogs that wait hold no thread of the runtime: with more turn-on dialogs open than the
// runtime has threads, a run approved before them and the immediate commands still answer.
TEST_F(ExecCommands, ARunAnswersWhileManyDialogsWait) {
  // Twelve dialogs are more than the six threads, so if each waiting dialog held a thread, nothing
  // else could answer.
  constexpr int kDialogs = 12;  // the harness runs 2 workers and 4 blocking threads
  const std::string request = request_json("print -r -- through");
  const std::string grant = ask_and_get_grant(request);
  const auto shown_before = services.dialogs().size();
  services.hold_dialogs();
  std::vector<std::future<Result<std::string>>> turning_on;
  for (int i = 0; i < kDialogs; ++i) {
    // Each call to turn on app access shows a confirmation dialog, which hold_dialogs keeps open.
    turning_on.push_back(start(&local_app_set_enabled, R"({"enabled":true})"));
  }
  ASSERT_TRUE(services.wait_open_dialogs(kDialogs, std::chrono::seconds(10)));

  auto result = run(request, grant);
  EXPECT_EQ(text_of(result, "outcome"), "ran");
  EXPECT_EQ(text_of(result, "stdout"), "through\n");
  // The two status commands also answer while the dialogs wait.
  EXPECT_TRUE(local_exec_status(*ctx, testing::parse_json("{}")).ok());
  EXPECT_TRUE(local_app_status(*ctx, testing::parse_json("{}")).ok());
  for (auto& f : turning_on) {
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  services.release_dialogs();  // no answers left: each dialog answers Closed
  for (auto& f : turning_on) {
    auto status = answer_of(f);
    // Closed is no consent, so enabled stays false.
    EXPECT_FALSE(status.find("enabled")->as_bool());
  }
  EXPECT_EQ(services.dialogs().size(), shown_before + kDialogs);
}

// A dialog that ends without an answer (its window gone, the app quitting) is no consent, and
// the command answers instead of waiting for ever.
TEST_F(ExecCommands, ADialogDroppedUnansweredDenies) {
  // push_dropped queues a dialog that ends without any choice.
  services.push_dropped();
  auto ask = answer(&local_exec_ask, R"({"request":)" + request_json("true") + "}");
  EXPECT_EQ(json::to_compact(ask),
            R"({"outcome":"denied","grant":null,"reason":"the user denied it"})");
  EXPECT_EQ(local_exec->grants.size(), 0u);
}

TEST_F(ExecCommands, GrantOfAppAccessIsNotAcceptedHere) {
  std::string request = request_json("true");
  // A grant is issued from the app-access grant store under the key this exec request would have.
  // The refusal shows that only the exec grant store is checked.
  std::string app_grant = local_app->grants.issue(
      exec_approval_key(ExecRequest{"apr_01", "Ada", "true", {}, {}, 0, true}),
      MonotonicClock::now());
  EXPECT_EQ(text_of(run(request, app_grant), "stderr"), "no matching approval on this computer");
}

TEST_F(ExecCommands, UnreadableArgumentsFailBeforeAnyGrantIsUsed) {
  std::string request = request_json("true");
  std::string grant = ask_and_get_grant(request);
  struct Case {
    Command command;
    std::string args;
    std::string prefix;
  };
  // Each case fails while its arguments are read: a missing request, a request that is a string, a
  // missing or null grant, a missing request beside a grant, and a request with no botName. Each
  // error text starts with the argument and command names.
  const Case cases[] = {
      {&local_exec_ask, "{}", "invalid args `request` for command `local_exec_ask`: "},
      {&local_exec_ask, R"({"request":"ls"})",
       "invalid args `request` for command `local_exec_ask`: "},
      {&local_exec_run, R"({"request":)" + request + "}",
       "invalid args `grant` for command `local_exec_run`: "},
      {&local_exec_run, R"({"request":)" + request + R"(,"grant":null})",
       "invalid args `grant` for command `local_exec_run`: "},
      {&local_exec_run, R"({"grant":)" + json::quoted(grant) + "}",
       "invalid args `request` for command `local_exec_run`: "},
      {&local_exec_run,
       R"({"request":{"requestId":"apr_01","command":"true","expiresAtMs":1},"grant":)" +
           json::quoted(grant) + "}",
       "invalid args `request` for command `local_exec_run`: "},
  };
  for (const auto& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result.ok()) << c.args;
    EXPECT_TRUE(result.error().message.starts_with(c.prefix)) << result.error().message;
  }
  // Argument errors happen before any grant lookup, so the grant is still unused and runs here.
  EXPECT_EQ(text_of(run(request, grant), "outcome"), "ran");  // the grant survived them all
}

TEST_F(ExecCommands, NulByteAndUnusableDirectoryAreRefusals) {
  auto nul =
      answer(&local_exec_ask, R"({"request":)" + request_json(std::string("print a\0b", 9)) + "}");
  EXPECT_EQ(text_of(nul, "reason"), "malformed command");

  // The cwd has spaces around it. The refusal names the trimmed path and comes only at run time,
  // after the ask was approved.
  std::string request = request_json("pwd", R"(,"cwd":" /nonexistent-velmora ")");
  std::string grant = ask_and_get_grant(request);
  auto result = run(request, grant);
  EXPECT_EQ(text_of(result, "outcome"), "refused");
  EXPECT_EQ(text_of(result, "stderr"), "the working directory /nonexistent-velmora does not exist");
}

}  // namespace
}  // namespace velmora
