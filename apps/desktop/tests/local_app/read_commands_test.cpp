/*
 * Tests the read path from its pure checks up to the commands on a harness runtime.
 * check_read_request applies its refusal rules in a fixed priority, and read_dialog_text builds
 * the question shown to the user. On the runtime, local_app_ask shows one dialog and on Ok answers
 * with a 32-character lower-case hex grant. local_app_run then takes that grant plus a matching
 * request, re-checks access, trust and the app, reads the front window once and spends the grant
 * whether or not it matched. Later tests cover dialogs that wait, concurrent commands, expiry
 * during and after the dialog, and argument errors that leave the grant unspent.
 */
#include "local_app/read_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "local_app/settings_commands.hpp"
#include "local_app/state.hpp"
#include "support/command_harness.hpp"

namespace velmora {
namespace {

using platform::DialogChoice;
using testing::CommandHarness;
using testing::parse_json;
using testing::read_request_json;

// The fixture registers its Notes window under this id, and requests built by read_request_json()
// without an app argument reach it, as the first command test's successful read shows.
constexpr std::string_view kApp = "com.example.notes";

// ---- the request checks ----------------------------------------------------------------------

ReadRequest valid_request() {
  ReadRequest r;
  r.request_id = "apr_1";
  r.bot_name = "Ada";
  r.app = std::string(kApp);
  r.depth = 4;
  r.max_nodes = 100;
  r.expires_at_ms = 2'000'000;
  r.tainted = false;
  return r;
}

// Access on, no per-app policy and no exec acknowledgement, so only a case's setup decides the
// verdict.
LocalAppPrefs enabled_prefs() {
  LocalAppPrefs p;
  p.enabled = true;
  return p;
}

// Where a case breaks two rules, its expected message shows which rule wins: malformed beats
// never-listed, expired beats never-listed, never-listed beats access off, exec-always beats an
// app set to Never, and an app set to Never beats missing trust.
TEST(CheckReadRequest, RulesInOrder) {
  struct Case {
    const char* label;
    // The setup gets mutable references to all four inputs; the bool is the Accessibility trust
    // flag passed to check_read_request.
    std::function<void(ReadRequest&, LocalAppPrefs&, ExecPolicyProbe&, bool&)> setup;
    std::optional<ReadOutcome> outcome;  // none: pass
    std::string_view message = {};
  };
  // Fixed clock, so expiry is exact: expires_at_ms equal to now is already expired, while now + 1
  // still passes.
  const std::uint64_t now = 1'000'000;
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&, auto&) {}, std::nullopt},
      {"depth 0", [](ReadRequest& r, auto&, auto&, auto&) { r.depth = 0; }, ReadOutcome::Refused,
       kMsgMalformedRequest},
      {"depth 13", [](ReadRequest& r, auto&, auto&, auto&) { r.depth = 13; }, ReadOutcome::Refused,
       kMsgMalformedRequest},
      {"maxNodes 0", [](ReadRequest& r, auto&, auto&, auto&) { r.max_nodes = 0; },
       ReadOutcome::Refused, kMsgMalformedRequest},
      {"maxNodes 401", [](ReadRequest& r, auto&, auto&, auto&) { r.max_nodes = 401; },
       ReadOutcome::Refused, kMsgMalformedRequest},
      {"depth 12 and maxNodes 400 pass",
       [](ReadRequest& r, auto&, auto&, auto&) {
         r.depth = 12;
         r.max_nodes = 400;
       },
       std::nullopt},
      {"not an app id", [](ReadRequest& r, auto&, auto&, auto&) { r.app = "notes.app."; },
       ReadOutcome::Refused, kMsgMalformedRequest},
      {"surrounding space", [](ReadRequest& r, auto&, auto&, auto&) { r.app = " com.a.b"; },
       ReadOutcome::Refused, kMsgMalformedRequest},
      {"never-listed and malformed",
       [](ReadRequest& r, auto&, auto&, auto&) {
         // This id alone would give kMsgNeverRead (see the access-off case below), but the depth
         // of 0 is reported first.
         r.app = "ai.velmora.desktop";
         r.depth = 0;
       },
       ReadOutcome::Refused, kMsgMalformedRequest},
      {"expired before the never list",
       [](ReadRequest& r, auto&, auto&, auto&) {
         r.app = "ai.velmora.desktop";
         r.expires_at_ms = now;
       },
       ReadOutcome::Expired, kMsgRequestExpired},
      {"one ms left passes", [](ReadRequest& r, auto&, auto&, auto&) { r.expires_at_ms = now + 1; },
       std::nullopt},
      {"never-listed while access is off",
       [](ReadRequest& r, LocalAppPrefs& p, auto&, auto&) {
         r.app = "ai.velmora.desktop";
         p.enabled = false;
       },
       ReadOutcome::Refused, kMsgNeverRead},
      {"access off", [](auto&, LocalAppPrefs& p, auto&, auto&) { p.enabled = false; },
       ReadOutcome::Refused, kMsgAccessOff},
      {"exec always, no acknowledgement, app set never",
       [](ReadRequest& r, LocalAppPrefs& p, ExecPolicyProbe& e, auto&) {
         // The probe reports an exec policy of always with file time 5 and there is no
         // acknowledgement, so the exec message wins over the app's Never policy.
         e.always = true;
         e.mtime_ms = 5;
         p.apps[std::string(r.app)] = Policy::Never;
       },
       ReadOutcome::Refused, kMsgExecAlways},
      {"exec always, acknowledgement of another time",
       [](auto&, LocalAppPrefs& p, ExecPolicyProbe& e, auto&) {
         // An acknowledgement counts only for the exact file time: 6 does not cover a file time of
         // 5.
         e.always = true;
         e.mtime_ms = 5;
         p.exec_ack_mtime_ms = 6;
       },
       ReadOutcome::Refused, kMsgExecAlways},
      {"exec always, file time unknown",
       [](auto&, LocalAppPrefs& p, ExecPolicyProbe& e, auto&) {
         // With the probe's file time left unset, the stored acknowledgement 6 does not match.
         e.always = true;
         p.exec_ack_mtime_ms = 6;
       },
       ReadOutcome::Refused, kMsgExecAlways},
      {"exec always, acknowledged",
       [](auto&, LocalAppPrefs& p, ExecPolicyProbe& e, auto&) {
         // File time and acknowledgement both 6, so the exec-always rule lets the request through.
         e.always = true;
         e.mtime_ms = 6;
         p.exec_ack_mtime_ms = 6;
       },
       std::nullopt},
      {"app set never (stored lower-case)",
       [](ReadRequest& r, LocalAppPrefs& p, auto&, auto&) {
         // The request's capitals do not stop it from matching the lower-case key in apps.
         r.app = "Com.Example.Notes";
         p.apps["com.example.notes"] = Policy::Never;
       },
       ReadOutcome::Refused, kMsgAppNever},
      {"app set never before trust",
       [](ReadRequest& r, LocalAppPrefs& p, auto&, bool& trusted) {
         // Trust is also off here, yet the app's policy is reported, so policy is judged before
         // trust.
         p.apps[std::string(r.app)] = Policy::Never;
         trusted = false;
       },
       ReadOutcome::Refused, kMsgAppNever},
      {"not trusted", [](auto&, auto&, auto&, bool& trusted) { trusted = false; },
       ReadOutcome::NoAccess, kMsgNoAccess},
      {"paused does not stop a read",
       [](auto&, LocalAppPrefs& p, auto&, auto&) { p.paused = true; }, std::nullopt},
      {"always still asks",
       [](ReadRequest& r, LocalAppPrefs& p, auto&, auto&) {
         // A stored Always policy passes the check just as Ask does; the check does not stand in
         // for the dialog.
         p.apps[std::string(r.app)] = Policy::Always;
       },
       std::nullopt},
  };
  // Each case starts from fresh inputs, so one case's changes never reach the next.
  for (const auto& c : cases) {
    ReadRequest request = valid_request();
    LocalAppPrefs prefs = enabled_prefs();
    ExecPolicyProbe probe;
    bool trusted = true;
    c.setup(request, prefs, probe, trusted);
    auto verdict = check_read_request(prefs, request, now, trusted, probe);
    if (!c.outcome) {
      // gtest evaluates the streamed message only when the expectation fails, which is exactly
      // when verdict has a value, so the dereference is reached only then.
      EXPECT_FALSE(verdict.has_value()) << c.label << ": " << verdict->message;
      continue;
    }
    // ASSERT returns from the whole test, so the cases after a missing verdict are not run.
    ASSERT_TRUE(verdict.has_value()) << c.label;
    EXPECT_EQ(verdict->outcome, *c.outcome) << c.label;
    EXPECT_EQ(verdict->message, c.message) << c.label;
  }
}

TEST(ReadDialog, TextsAndTaintNotice) {
  // The notice length is pinned, so any change to its wording shows up here.
  EXPECT_EQ(kTaintNotice.size(), 94u);
  // An empty notice gives the plain body with no trailing text.
  const DialogText plain = read_dialog_text("Ada", "Notes", "");
  EXPECT_EQ(plain.title, "Let Ada read the Notes window?");
  EXPECT_EQ(plain.body,
            "Ada wants to read what Notes is showing in its front window on this computer. It "
            "sees the text and controls there; it cannot click or type. Password fields stay "
            "hidden.");
  const DialogText tainted = read_dialog_text("Ada", "Notes", kTaintNotice);
  // The notice is appended to the plain body as it stands, with no separator added.
  EXPECT_EQ(tainted.body, plain.body + std::string(kTaintNotice));
}

// ---- the commands on a runtime ----------------------------------------------------------------

class ReadCommands : public ::testing::Test {
 public:
  // Builds a window with one plain text field and one secure text field, registers it as Notes
  // with pid 321, and turns access on so each test starts able to read.
  void SetUp() override {
    window = fake::node_from_json(R"({"role":"AXWindow","title":"Shopping","frame":[0,0,400,300],
      "children":[{"role":"AXTextField","value":"milk"},
                  {"role":"AXTextField","subrole":"AXSecureTextField","value":"pw"}]})")
                 .value();
    h.ax.add_app(std::string(kApp), "Notes", 321, window);
    set_enabled_directly(true);
  }

  // Writes the flag under the prefs lock and skips local_app_set_enabled, which can open a dialog
  // of its own.
  void set_enabled_directly(bool enabled) { h.local_app->prefs.lock()->enabled = enabled; }

  Result<std::string> ask(const std::string& request_args) {
    return h.run(local_app_ask, parse_json(request_args));
  }
  // Appends the grant as one more member, so request_args must be a JSON object; the request
  // inside it is left as given.
  Result<std::string> run(const std::string& request_args, std::string_view grant) {
    json::Value args = parse_json(request_args);
    args.members().emplace_back("grant", json::Value::string(std::string(grant)));
    return h.run(local_app_run, std::move(args));
  }
  // The grant of a granted ask answer.
  static std::string grant_of(const Result<std::string>& answer) {
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    auto v = parse_json(*answer);
    EXPECT_EQ(v.find("outcome")->text(), "read") << *answer;
    // A null or missing-string grant becomes the empty string, so callers fail a size check
    // instead of reading a non-string.
    return v.find("grant")->is_string() ? v.find("grant")->text() : std::string();
  }
  std::string granted_ask(const std::string& request_args) {
    // One queued answer is used up by one dialog, so each granted ask needs its own Ok.
    h.services.push_answer(DialogChoice::Ok);
    return grant_of(ask(request_args));
  }

  // Holds the fake desktop, services and runtime that every command in a test shares.
  CommandHarness h;
  // Kept so tests can count how often the window's attributes were read.
  std::shared_ptr<fake::FakeNode> window;
};

TEST_F(ReadCommands, AskThenRunReadsTheWindow) {
  const std::string request = read_request_json();
  h.services.push_answer(DialogChoice::Ok);
  auto answer = ask(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto v = parse_json(*answer);
  // An ask answer has exactly outcome, grant and reason, with outcome first.
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].first, "outcome");
  EXPECT_EQ(v.find("outcome")->text(), "read");
  const std::string grant = v.find("grant")->text();
  EXPECT_EQ(grant.size(), 32u);
  // The grant is 32 characters drawn only from lower-case hex digits.
  EXPECT_EQ(grant.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(v.find("reason")->text(), "");

  auto shown = h.services.dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Let Ada read the Notes window?");
  EXPECT_EQ(shown[0].ok_label, "Read once");
  EXPECT_EQ(shown[0].deny_label, "Deny");
  EXPECT_TRUE(shown[0].body.ends_with(kTaintNotice));  // no `tainted` key: tainted

  auto result = run(request, grant);
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto r = parse_json(*result);
  std::vector<std::string> keys;
  for (const auto& m : r.members()) keys.push_back(m.first);
  // A successful run answers with these four keys in this order and no reason key.
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "outcome", "policy", "tree"}));
  EXPECT_EQ(r.find("policy")->text(), "ask");
  const json::Value& tree = *r.find("tree");
  EXPECT_EQ(tree.find("app")->find("name")->text(), "Notes");
  EXPECT_EQ(tree.find("app")->find("pid")->text(), "321");
  EXPECT_EQ(tree.find("window")->find("title")->text(), "Shopping");
  // Three nodes: the window and its two fields; the secure field's value "pw" comes back masked as
  // three bullet characters.
  ASSERT_EQ(tree.find("nodes")->items().size(), 3u);
  EXPECT_EQ(tree.find("nodes")->items()[2].find("value")->text(), "\u2022\u2022\u2022");
  EXPECT_EQ(h.services.dialogs().size(), 1u);  // the run shows no dialog

  // The run records its tree generation and its depth and max_nodes for the app, taken from the
  // request's 4 and 100.
  auto last = last_read_of(*h.local_app, kApp);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->tree_gen, tree.find("treeGen")->text());
  EXPECT_EQ(last->depth, 4u);
  EXPECT_EQ(last->max_nodes, 100u);
  // Every accessibility handle the read opened was released again.
  EXPECT_EQ(h.ax.live_handles(), 0);

  // The grant is spent.
  auto again = run(request, grant);
  // A spent grant is not a command error: the run answers normally with the same refusal an
  // unknown grant gets.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(
      *again,
      R"({"requestId":"apr_1","outcome":"refused","reason":"no matching approval on this computer"})");
}

// Asks that end without Ok answer with a null grant; the dialog flag tells whether the refusal
// came before any dialog.
TEST_F(ReadCommands, RefusedOrDeclinedAsksIssueNoGrant) {
  struct Case {
    const char* label;
    std::function<void(ReadCommands&)> setup;
    std::string request;
    std::string expected;
    bool dialog;
  };
  // Deny, Cancel and a closed dialog all give this same answer.
  const std::string denied = R"({"outcome":"denied","grant":null,"reason":"the user denied it"})";
  std::vector<Case> cases = {
      {"deny", [](ReadCommands& t) { t.h.services.push_answer(DialogChoice::Deny); },
       read_request_json(), denied, true},
      {"cancel", [](ReadCommands& t) { t.h.services.push_answer(DialogChoice::Cancel); },
       read_request_json(), denied, true},
      {"closed", [](ReadCommands& t) { t.h.services.push_answer(DialogChoice::Closed); },
       read_request_json(), denied, true},
      {"not running", [](ReadCommands&) {}, read_request_json("com.example.absent"),
       R"({"outcome":"not_running","grant":null,"reason":"the app is not running"})", false},
      {"malformed", [](ReadCommands&) {}, read_request_json(kApp, R"("depth":13)"),
       R"({"outcome":"refused","grant":null,"reason":"malformed request"})", false},
      {"untrusted", [](ReadCommands& t) { t.h.ax.set_trusted(false); }, read_request_json(),
       R"({"outcome":"no_access","grant":null,"reason":"velmora does not have Accessibility access on this computer"})",
       false},
      {"access off", [](ReadCommands& t) { t.set_enabled_directly(false); }, read_request_json(),
       R"({"outcome":"refused","grant":null,"reason":"this computer does not let Bots read app windows"})",
       false},
      // Found by a harmless id, the app also answers to a listed one: no dialog.
      {"another id is listed",
       [](ReadCommands& t) {
         // The app is looked up by com.example.pad, but one of its other ids is refused as never
         // readable, so the ask checks all the ids the app answers to.
         fake::FakeApp app;
         app.lookup_id = "com.example.pad";
         app.info.bundle_id = "com.example.pad";
         app.info.localized_name = "Pad";
         app.info.pid = 654;
         app.info.other_ids = {"pad", "org.gnome.terminal"};
         app.element = fake::make_node("AXApplication");
         t.h.ax.add_instance(std::move(app));
       },
       read_request_json("com.example.pad"),
       R"({"outcome":"refused","grant":null,"reason":"this app can never be read by a Bot"})",
       false},
  };
  // The cases share one fixture, so the enabled flag and trust are reset after each case, and
  // dialogs are counted as a difference because the list only grows.
  for (auto& c : cases) {
    c.setup(*this);
    const auto before = h.services.dialogs().size();
    auto answer = ask(c.request);
    ASSERT_TRUE(answer.ok()) << c.label;
    EXPECT_EQ(*answer, c.expected) << c.label;
    EXPECT_EQ(h.services.dialogs().size() - before, c.dialog ? 1u : 0u) << c.label;
    set_enabled_directly(true);
    h.ax.set_trusted(true);
  }
}

TEST_F(ReadCommands, DialogNamesAreCleanedAndUntaintedBodyEndsPlainly) {
  // Tab, newline and 100 extra x characters test both the cleaning and the length cap.
  std::string long_bot = "Ada\tthe\nBot" + std::string(100, 'x');
  h.services.push_answer(DialogChoice::Deny);
  json::Value args = parse_json(read_request_json(kApp, R"("tainted":false)"));
  // The request object is found by scanning the top-level members, and botName is then replaced in
  // place inside it.
  json::Value* request = nullptr;
  for (auto& m : args.members()) {
    if (m.first == "request") request = &m.second;
  }
  for (auto& m : request->members()) {
    if (m.first == "botName") m.second = json::Value::string(long_bot);
  }
  ASSERT_TRUE(h.run(local_app_ask, args).ok());
  auto shown = h.services.dialogs();
  ASSERT_EQ(shown.size(), 1u);
  // Control characters are dropped and 80 characters are kept: "AdatheBot" is 9 characters plus 71
  // x's.
  const std::string bot = "AdatheBot" + std::string(71, 'x');  // 80 characters kept
  EXPECT_EQ(shown[0].title, "Let " + bot + " read the Notes window?");
  // With tainted false, the body ends at the plain text and carries no taint notice.
  EXPECT_TRUE(shown[0].body.ends_with("Password fields stay hidden.")) << shown[0].body;
}

TEST_F(ReadCommands, RequestExpiringWhileTheDialogIsOpenGetsNoGrant) {
  // The request expires 300 ms from now, but the dialog answers only after a 400 ms sleep, so
  // expiry is checked again after the dialog.
  const std::uint64_t expires = now_ms() + 300;
  h.services.push_answer(DialogChoice::Ok,
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
  auto answer = ask(read_request_json(kApp, R"("expiresAtMs":)" + std::to_string(expires)));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(
      *answer,
      R"({"outcome":"expired","grant":null,"reason":"the request expired before it could run"})");
}

// Each case takes a fresh grant and runs it with a request that differs in one field; the mismatch
// refuses and also spends the grant.
TEST_F(ReadCommands, RunRefusesMismatchedGrantsAndConsumesThem) {
  const std::string request = read_request_json();
  struct Case {
    const char* label;
    std::string run_request;
  };
  const std::vector<Case> cases = {
      {"other depth", read_request_json(kApp, R"("depth":5)")},
      {"other maxNodes", read_request_json(kApp, R"("maxNodes":99)")},
      {"other requestId", read_request_json(kApp, R"("requestId":"apr_2")")},
      {"other expiry", read_request_json(kApp, R"("expiresAtMs":99999999999998)")},
      {"other app", read_request_json("com.example.other")},
  };
  const std::string refused =
      R"({"requestId":"apr_1","outcome":"refused","reason":"no matching approval on this computer"})";
  for (const auto& c : cases) {
    const std::string grant = granted_ask(request);
    // Role reads on the window are counted so the test can show that neither run touched it.
    const int reads_before = window->times_asked(ax::kRole);
    auto first = run(c.run_request, grant);
    ASSERT_TRUE(first.ok()) << c.label;
    // Only a substring is checked because the refusal echoes the run's own requestId, which is
    // apr_2 in one case.
    EXPECT_NE(first->find("no matching approval"), std::string::npos) << c.label << *first;
    // The right request cannot use it any more.
    auto second = run(request, grant);
    ASSERT_TRUE(second.ok()) << c.label;
    EXPECT_EQ(*second, refused) << c.label;
    EXPECT_EQ(window->times_asked(ax::kRole), reads_before) << c.label << ": nothing was read";
  }
  // A grant nobody issued.
  auto unknown = run(request, std::string(32, 'a'));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, refused);
}

TEST_F(ReadCommands, RunMatchesCapitalsBotNameAndTaint) {
  // Capitals in the app id, a different botName and tainted false do not break the match, so the
  // grant does not bind those values.
  const std::string grant = granted_ask(read_request_json());
  auto result =
      run(read_request_json("COM.Example.Notes", R"("botName":"Other","tainted":false)"), grant);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(parse_json(*result).find("outcome")->text(), "read") << *result;
}

// local_app_run re-checks access, trust and the app after the ask, and reports each failure with
// its own outcome and reason.
TEST_F(ReadCommands, RunRechecksAndReportsReadFailures) {
  struct Case {
    const char* label;
    std::function<void(ReadCommands&)> between;  // after the ask, before the run
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"access turned off", [](ReadCommands& t) { t.set_enabled_directly(false); },
       R"({"requestId":"apr_1","outcome":"refused","reason":"this computer does not let Bots read app windows"})"},
      {"trust lost", [](ReadCommands& t) { t.h.ax.set_trusted(false); },
       R"({"requestId":"apr_1","outcome":"no_access","reason":"velmora does not have Accessibility access on this computer"})"},
      {"window gone",
       [](ReadCommands& t) {
         t.h.ax.remove_apps(kApp);
         // The app is re-added with no window, which gives the no-open-window refusal instead of
         // not running.
         t.h.ax.add_app(std::string(kApp), "Notes", 321, nullptr);
       },
       R"({"requestId":"apr_1","outcome":"refused","reason":"the app has no open window"})"},
      {"app quit", [](ReadCommands& t) { t.h.ax.remove_apps(kApp); },
       R"({"requestId":"apr_1","outcome":"not_running","reason":"the app is not running"})"},
  };
  // Each case restores trust, access and the app with its window, because an earlier case may have
  // removed them.
  for (const auto& c : cases) {
    h.ax.set_trusted(true);
    set_enabled_directly(true);
    h.ax.remove_apps(kApp);
    h.ax.add_app(std::string(kApp), "Notes", 321, window);
    const std::string request = read_request_json();
    const std::string grant = granted_ask(request);
    c.between(*this);
    auto result = run(request, grant);
    ASSERT_TRUE(result.ok()) << c.label;
    EXPECT_EQ(*result, c.expected) << c.label;
  }
}

TEST_F(ReadCommands, AccessTurnedOffWhileTheDialogIsOpen) {
  const std::string request = read_request_json();
  h.services.push_answer(DialogChoice::Ok, [this] {
    // The settings command does not wait for op_lock, so it runs while the dialog is open.
    auto off = h.start(local_app_set_enabled, parse_json(R"({"enabled":false})"));
    ASSERT_EQ(off.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(off.get().ok());
  });
  // The ask still issues a grant even though access was turned off while its dialog was open; the
  // refusal comes from run's re-check.
  const std::string grant = grant_of(ask(request));
  ASSERT_EQ(grant.size(), 32u);
  auto result = run(request, grant);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(
      *result,
      R"({"requestId":"apr_1","outcome":"refused","reason":"this computer does not let Bots read app windows"})");
}

TEST_F(ReadCommands, RunOfARequestThatExpiredAfterTheAsk) {
  // The request stays valid through the ask, then the loop polls in 20 ms steps until its expiry
  // has passed.
  const std::uint64_t expires = now_ms() + 400;
  const std::string request =
      read_request_json(kApp, R"("expiresAtMs":)" + std::to_string(expires));
  const std::string grant = granted_ask(request);
  ASSERT_EQ(grant.size(), 32u);
  while (now_ms() < expires) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto result = run(request, grant);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(
      *result,
      R"({"requestId":"apr_1","outcome":"expired","reason":"the request expired before it could run"})");
}

TEST_F(ReadCommands, SecondAskWaitsWhileTheFirstDialogIsOpen) {
  // Dialogs stay open until they are released, and the queued answers are used in order: Ok for
  // the first dialog, Deny for the second.
  h.services.hold_dialogs();
  h.services.push_answer(DialogChoice::Ok);
  h.services.push_answer(DialogChoice::Deny);
  auto first = h.start(local_app_ask, parse_json(read_request_json()));
  // The second ask starts only once the first dialog is open, so their order is fixed.
  ASSERT_TRUE(h.services.wait_open_dialogs(1));
  auto second =
      h.start(local_app_ask, parse_json(read_request_json(kApp, R"("requestId":"apr_2")")));

  // Status and settings answer while the dialog is open; the second ask does not get a dialog.
  auto status = local_app_status(*h.ctx, parse_json("{}"));
  ASSERT_TRUE(status.ok()) << status.error().message;
  auto resumed = h.start(local_app_resume, parse_json("{}"));
  ASSERT_EQ(resumed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(resumed.get().ok());
  // The second ask is still pending after 200 ms: it waits for the first dialog instead of opening
  // its own.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(h.services.dialogs().size(), 1u);

  // Releasing the first dialog lets the first ask finish; only then does the second dialog open
  // and take the Deny answer.
  h.services.release_one_dialog();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(parse_json(*first.get()).find("outcome")->text(), "read");
  ASSERT_TRUE(h.services.wait_open_dialogs(1));  // now the second dialog opens
  EXPECT_EQ(h.services.dialogs().size(), 2u);
  h.services.release_one_dialog();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(parse_json(*second.get()).find("outcome")->text(), "denied");
}

// Dialogs that wait hold no thread of the runtime: with more turn-on dialogs open than the
// runtime has threads, a read granted before them still reads the window.
TEST_F(ReadCommands, ARunReadsWhileManyDialogsWait) {
  constexpr int kDialogs = 12;  // the harness runs 2 workers and 4 blocking threads
  const std::string request = read_request_json();
  // The grant is taken before dialogs are held, so this ask's own dialog closes at once.
  const std::string grant = granted_ask(request);
  h.services.hold_dialogs();
  std::vector<std::future<Result<std::string>>> turning_on;
  // Each set_enabled(true) opens a dialog that stays held; 12 of them are more than the harness's
  // 6 threads.
  for (int i = 0; i < kDialogs; ++i) {
    turning_on.push_back(h.start(local_app_set_enabled, parse_json(R"({"enabled":true})")));
  }
  ASSERT_TRUE(h.services.wait_open_dialogs(kDialogs, std::chrono::seconds(10)));

  // The run has to finish while all 12 dialogs are still waiting.
  auto result = run(request, grant);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(parse_json(*result).find("outcome")->text(), "read") << *result;
  for (auto& f : turning_on) {
    // A zero wait shows that no held command finished before the release.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  h.services.release_dialogs();
  for (auto& f : turning_on) EXPECT_TRUE(CommandHarness::finish(f).ok());
}

// Unreadable arguments fail the command itself with a message naming the key and command, instead
// of answering refused.
TEST_F(ReadCommands, UnreadableArgumentsFailWithoutTouchingAnything) {
  const std::string request = read_request_json();
  const std::string grant = granted_ask(request);
  const auto dialogs = h.services.dialogs().size();
  struct Case {
    const char* label;
    bool is_run;
    std::string args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no request", false, "{}", "invalid args `request` for command `local_app_ask`: "},
      {"request not an object", false, R"({"request":[1]})",
       "invalid args `request` for command `local_app_ask`: "},
      {"tainted null", false, read_request_json(kApp, R"("tainted":null)"),
       "invalid args `request` for command `local_app_ask`: "},
      {"negative depth", false, read_request_json(kApp, R"("depth":-1)"),
       "invalid args `request` for command `local_app_ask`: "},
      {"repeated key", false, read_request_json(kApp, R"("requestId":"x","requestId":"y")"),
       "invalid args `request` for command `local_app_ask`: "},
      {"run without grant", true, request, "invalid args `grant` for command `local_app_run`: "},
      {"grant a number", true, request.substr(0, request.size() - 1) + R"(,"grant":5})",
       "invalid args `grant` for command `local_app_run`: "},
      {"run with a bad request", true,
       R"({"request":{"requestId":"apr_1"},"grant":")" + grant + R"("})",
       "invalid args `request` for command `local_app_run`: "},
  };
  for (const auto& c : cases) {
    auto result = h.run(c.is_run ? local_app_run : local_app_ask, parse_json(c.args));
    ASSERT_FALSE(result.ok()) << c.label << ": " << *result;
    EXPECT_TRUE(result.error().message.starts_with(c.prefix))
        << c.label << ": " << result.error().message;
  }
  // None of the failed calls opened a dialog.
  EXPECT_EQ(h.services.dialogs().size(), dialogs);
  // The grant survived every failed call.
  auto result = run(request, grant);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(parse_json(*result).find("outcome")->text(), "read") << *result;
}

}  // namespace
}  // namespace velmora
