/*
 * Exercises the three gates an act request passes: check_act_shape validates the parsed request's
 * fields and limits, check_act_request applies the computer's settings, policies, permission and
 * clock, and check_act_target resolves the element in the live fake desktop against the last read.
 * Each table or sequence walks the rules in order, showing which message wins when several rules
 * fail at once. Failures are turned into "word: reason" strings so outcome and text are compared
 * together.
 */
#include "local_app_act/action_checks.hpp"

#include <gtest/gtest.h>

#include "support/act_desktop.hpp"

namespace velmora {
namespace {

using testing::ActDesktop;

// Builds the request JSON by hand so each field can be bent on its own; action and target go in as
// raw JSON, an empty target drops the key, and the far-off expiry keeps expiry out of shape tests.
ActRequest parse(const std::string& action, const std::string& target = {},
                 const std::string& app = "org.example.Notes",
                 const std::string& tree_gen = "0123456789abcdef") {
  std::string text = R"({"requestId":"r","botName":"b","app":)" + json::quoted(app) +
                     R"(,"treeGen":)" + json::quoted(tree_gen) + R"(,"action":)" + action +
                     (target.empty() ? "" : R"(,"target":)" + target) +
                     R"(,"expiresAtMs":99999999999999})";
  return ActDesktop::parse_request(text);
}

// Matches an action with id 5: an AXButton titled Send whose 16-character lowercase fingerprint is
// accepted by the shape rules.
const std::string kTarget5 =
    R"({"id":5,"role":"AXButton","title":"Send","fingerprint":"0123456789abcdef"})";

// The rows pin the limits: an app id may be one part but not contain "!", tree_gen may be neither
// empty nor 65 characters, a menu path holds one to six non-empty parts without carriage returns,
// the target's id must equal the action's, its fingerprint must be 16 lowercase characters, a
// 201-character title is refused, set_value text runs from empty to 2000 characters without a
// zero-width space, and only set_value takes text, even empty text.
TEST(CheckActShape, RulesInOrder) {
  // Six parts is the longest menu path accepted; the seven-part row is refused.
  const std::string six = R"(["a","b","c","d","e","f"])";
  struct Case {
    ActRequest request;
    std::optional<std::string> message;
  } cases[] = {
      {parse(R"({"verb":"menu","path":["File"]})", {}, "Notes"), std::nullopt},  // a one-part id
      {parse(R"({"verb":"menu","path":["File"]})", {}, "Notes!"), "malformed request"},
      {parse(R"({"verb":"menu","path":["File"]})", {}, "org.example.Notes", ""),
       "malformed request"},
      {parse(R"({"verb":"menu","path":["File"]})", {}, "org.example.Notes", std::string(65, 'a')),
       "malformed request"},
      {parse(R"({"verb":"menu","path":)" + six + "}"), std::nullopt},
      {parse(R"({"verb":"menu"})"), "menu needs a path"},
      {parse(R"({"verb":"menu","path":["File"],"text":""})"), "menu takes only a path"},
      {parse(R"({"verb":"menu","path":["File"],"id":5})"), "menu takes only a path"},
      {parse(R"({"verb":"menu","path":["File"]})", kTarget5), "menu takes only a path"},
      {parse(R"({"verb":"menu","path":["a","b","c","d","e","f","g"]})"), "malformed menu path"},
      {parse(R"({"verb":"menu","path":[]})"), "malformed menu path"},
      {parse(R"({"verb":"menu","path":["File",""]})"), "malformed menu path"},
      {parse(R"({"verb":"menu","path":["File\r"]})"), "malformed menu path"},
      {parse(R"({"verb":"press","id":5})"), "this action needs an element"},
      {parse(R"({"verb":"press"})", kTarget5), "this action needs an element"},
      {parse(R"({"verb":"press","id":5})", kTarget5), std::nullopt},
      {parse(R"({"verb":"press","id":4})", kTarget5), "malformed element"},
      {parse(R"({"verb":"press","id":5})",
             R"({"id":5,"role":"AXButton","title":"Send","fingerprint":"0123456789ABCDEF"})"),
       "malformed element"},
      {parse(R"({"verb":"press","id":5})",
             R"({"id":5,"role":"AXButton","title":"Send","fingerprint":"0123456789abcde"})"),
       "malformed element"},
      {parse(R"({"verb":"press","id":5})",
             R"({"id":5,"role":"AXButton","title":"a\nb","fingerprint":"0123456789abcdef"})"),
       std::nullopt},  // line feed is safe text
      {parse(R"({"verb":"press","id":5})", R"({"id":5,"role":"AXButton","title":")" +
                                               std::string(201, 'x') +
                                               R"(","fingerprint":"0123456789abcdef"})"),
       "malformed element"},
      {parse(R"({"verb":"press","id":5,"path":["x"]})", kTarget5), "malformed element"},
      {parse(R"({"verb":"set_value","id":5,"text":""})", kTarget5), std::nullopt},
      {parse(R"({"verb":"set_value","id":5})", kTarget5), "malformed text"},
      {parse(R"({"verb":"set_value","id":5,"text":")" + std::string(2001, 'x') + "\"}", kTarget5),
       "malformed text"},
      {parse(R"({"verb":"set_value","id":5,"text":")" + std::string(2000, 'x') + "\"}", kTarget5),
       std::nullopt},
      {parse(R"({"verb":"set_value","id":5,"text":"a\u200Bb"})", kTarget5), "malformed text"},
      {parse(R"({"verb":"focus","id":5,"text":""})", kTarget5), "this action takes no text"},
      {parse(R"({"verb":"press","id":5,"text":"x"})", kTarget5), "this action takes no text"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A nullopt message means the request passed; the index names the row that broke.
    EXPECT_EQ(check_act_shape(c.request), c.message) << "case " << i;
    ++i;
  }
}

// ---- the nine request checks ----

struct PreflightInputs {
  LocalAppPrefs prefs;
  ExecPolicyProbe probe;
  // False stands for missing Accessibility access, which gives no_access.
  bool trusted = true;
  // Compared against expiresAtMs; 1000 is before the 5000 used by press_request.
  std::uint64_t now = 1000;
};

// Settings under which every check passes: switched on, not paused, trusted and Run not set to
// Always; each test then breaks one thing.
PreflightInputs passing() {
  PreflightInputs in;
  in.prefs.enabled = true;
  in.prefs.paused = false;
  in.probe.always = false;
  return in;
}

// Formats a finding as its outcome word, a colon and the message, or nullopt when every check
// passes.
std::optional<std::string> finding_text(const PreflightInputs& in, const ActRequest& r) {
  auto f = check_act_request(in.prefs, r, in.now, in.trusted, in.probe);
  if (!f) return std::nullopt;
  return std::string(act_outcome_word(f->outcome)) + ": " + f->message;
}

// A well-formed press on kTarget5 whose app and expiry can vary; the default expiry of 5000 lies
// after the default now of 1000.
ActRequest press_request(const std::string& app = "org.example.Notes",
                         std::uint64_t expires = 5000) {
  ActRequest r = parse(R"({"verb":"press","id":5})", kTarget5, app);
  r.expires_at_ms = expires;
  return r;
}

TEST(CheckActRequest, PassesAndRefusesInOrder) {
  EXPECT_EQ(finding_text(passing(), press_request()), std::nullopt);

  auto in = passing();
  in.now = 5000;  // equal to expiresAtMs is expired
  EXPECT_EQ(finding_text(in, press_request()), "expired: the request expired before it could run");
  // The shape comes before expiry.
  EXPECT_EQ(finding_text(in, press_request("no.dots!")), "blocked: malformed request");

  // Never listed wins over browser.
  EXPECT_EQ(finding_text(passing(), press_request("com.apple.Terminal")),
            "blocked: this app can never be driven by a Bot");
  // Browser ids match regardless of letter case.
  EXPECT_EQ(finding_text(passing(), press_request("COM.APPLE.SAFARI")),
            "blocked: browsers are read-only");

  // Switch off, paused and untrusted at once: the switch answers.
  in = passing();
  in.prefs.enabled = false;
  in.prefs.paused = true;
  in.trusted = false;
  // With all three broken the switch answers first; fixing them one at a time shows paused before
  // no_access.
  EXPECT_EQ(finding_text(in, press_request()), "blocked: this computer does not let Bots use apps");
  in.prefs.enabled = true;
  EXPECT_EQ(finding_text(in, press_request()),
            "paused: app actions are paused; resume them in velmora Settings");
  in.prefs.paused = false;
  EXPECT_EQ(finding_text(in, press_request()),
            "no_access: velmora does not have Accessibility access on this computer");
}

TEST(CheckActRequest, RunAlwaysNeedsTheMatchingAcknowledgement) {
  const std::string always =
      "blocked: Run on this computer is set to Always: confirm in Settings that Bots may use app "
      "control with it, or set it to Ask";
  auto in = passing();
  // Always passes only when the acknowledged mtime in prefs equals the probed one: 777 against 777
  // passes, 778 fails, and both absent still fails instead of counting as equal.
  in.probe.always = true;
  in.probe.mtime_ms = 777;
  EXPECT_EQ(finding_text(in, press_request()), always);
  in.prefs.exec_ack_mtime_ms = 777;
  EXPECT_EQ(finding_text(in, press_request()), std::nullopt);
  in.probe.mtime_ms = 778;  // the file was touched since
  EXPECT_EQ(finding_text(in, press_request()), always);
  in.probe.mtime_ms.reset();
  in.prefs.exec_ack_mtime_ms.reset();
  EXPECT_EQ(finding_text(in, press_request()), always);
}

TEST(CheckActRequest, OnlyANeverPolicyRefuses) {
  auto in = passing();
  // The key is lower case while the request names org.example.Notes, yet the entry applies; Always
  // adds nothing, and only Never refuses.
  in.prefs.apps["org.example.notes"] = Policy::Always;
  EXPECT_EQ(finding_text(in, press_request()), std::nullopt);
  in.prefs.apps["org.example.notes"] = Policy::Never;
  EXPECT_EQ(finding_text(in, press_request()),
            "blocked: this app is set to Never on this computer");
}

// ---- the target ----

std::string failure_text(const TargetCheck& check) {
  // For a failure, prints the outcome derived from it and its reason; otherwise "passed".
  if (auto* f = std::get_if<ActFailure>(&check)) {
    return std::string(act_outcome_word(act_failure_outcome(*f))) + ": " + act_failure_reason(*f);
  }
  return "passed";
}

struct TargetChecks : ::testing::Test {
  ActDesktop d;
};

TEST_F(TargetChecks, APressOnTheSendButtonPassesAndOwnsItsElement) {
  // Handles held before the check, so the count afterwards shows what the result keeps.
  const long before = d.ax.live_handles();
  {
    auto check = check_act_target(d.ax, d.request("press", "Send"), d.last_read);
    ASSERT_EQ(failure_text(check), "passed");
    auto& target = std::get<CheckedTarget>(check);
    EXPECT_EQ(target.bundle_id, "org.example.Notes");
    EXPECT_EQ(target.pid, testing::kPid);
    EXPECT_EQ(fake::FakeAccessibility::node_of(target.element), d.send);
    ASSERT_TRUE(target.snapshot);
    EXPECT_EQ(target.snapshot->tree_gen, d.tree.tree_gen);
    EXPECT_EQ(d.ax.live_handles(), before + 1);  // only the target's element is kept
  }
  // Leaving the scope destroys the CheckedTarget and releases its one handle.
  EXPECT_EQ(d.ax.live_handles(), before);
}

TEST_F(TargetChecks, StaleBeforeTheAppIsTouched) {
  auto r = d.request("press", "Send");
  EXPECT_EQ(failure_text(check_act_target(d.ax, r, std::nullopt)),
            "stale: this computer has not read that window; read it again");
  // A different tree_gen means the window was read again after the request's read.
  auto other = d.last_read;
  other.tree_gen = "ffffffffffffffff";
  EXPECT_EQ(failure_text(check_act_target(d.ax, r, other)),
            "stale: the window was read again since; read it once more");
  EXPECT_EQ(d.send->times_asked("AXRole"), 1);  // only the fixture's own read
}

TEST_F(TargetChecks, TypedTextIsScannedFirst) {
  // The text scan comes before the stale check: with no last read the card-like text is still
  // refused as a secret, while the nearly identical number passes once a last read is given.
  auto r = d.request("set_value", "To", R"(,"text":"4242 4242 4242 4242")");
  EXPECT_EQ(failure_text(check_act_target(d.ax, r, std::nullopt)),
            "refused: that text looks like a secret (card); a Bot never types one into an app");
  auto ok = d.request("set_value", "To", R"(,"text":"4242 4242 4242 4241")");
  EXPECT_EQ(failure_text(check_act_target(d.ax, ok, d.last_read)), "passed");
}

TEST_F(TargetChecks, RefusalsOfTheElement) {
  // Each refusal comes from the element's own state in the fixture, and every handle opened on the
  // way is released.
  EXPECT_EQ(failure_text(check_act_target(d.ax, d.request("focus", "Password"), d.last_read)),
            "refused: password fields cannot be used by a Bot; the owner types those");
  EXPECT_EQ(failure_text(check_act_target(d.ax, d.request("press", "Delete"), d.last_read)),
            "refused: that element is disabled");
  EXPECT_EQ(failure_text(check_act_target(d.ax, d.request("press", "Hello"), d.last_read)),
            "refused: that element cannot be pressed");
  EXPECT_EQ(failure_text(check_act_target(d.ax, d.request("set_value", "Hello", R"(,"text":"x")"),
                                          d.last_read)),
            "refused: that field's text cannot be set");
  EXPECT_EQ(d.ax.live_handles(), 0);
}

TEST_F(TargetChecks, ChangedAndVanishedElements) {
  auto r = d.request("press", "Send");
  // Changing the request's role or title against the same element reports a change, while changing
  // the live title makes the fingerprint lookup miss entirely.
  r.target->role = "AXCheckBox";
  EXPECT_EQ(failure_text(check_act_target(d.ax, r, d.last_read)),
            "stale: that element has changed");
  r = d.request("press", "Send");
  r.target->title = "Sent";
  EXPECT_EQ(failure_text(check_act_target(d.ax, r, d.last_read)),
            "stale: that element has changed");
  // A new title changes the fingerprint: the element is not found at all.
  d.send->set(ax::kTitle, std::string("Send now"));
  EXPECT_EQ(failure_text(check_act_target(d.ax, d.request("press", "Send"), d.last_read)),
            "stale: that element is no longer there");
  EXPECT_EQ(d.ax.live_handles(), 0);
}

TEST_F(TargetChecks, AnEmptyTargetTitleMatchesANodeWithoutTitle) {
  // Removing the label's title and reading again gives a node without a title, which a target with
  // an empty title must match.
  d.label->values.erase("AXTitle");
  d.reread();
  for (const auto& n : d.tree.nodes) {
    if (n.role == "AXStaticText") {
      EXPECT_FALSE(n.title);
      ActRequest r = d.request("focus", "Send");
      r.action.id = n.id;
      r.target = TargetSpec{n.id, n.role, "", n.fingerprint};
      EXPECT_EQ(failure_text(check_act_target(d.ax, r, d.last_read)), "passed");
    }
  }
}

TEST_F(TargetChecks, ReadFailures) {
  auto r = d.request("press", "Send");
  // Emptying elements and lists leaves no window: an element action fails, but a menu request
  // passes with the pid and no snapshot or element.
  d.app->elements.clear();
  d.app->lists.clear();
  EXPECT_EQ(failure_text(check_act_target(d.ax, r, d.last_read)),
            "failed: the app has no open window");
  // The menu bar needs no window.
  auto menu = d.menu_request(R"(["File"])");
  auto check = check_act_target(d.ax, menu, d.last_read);
  ASSERT_EQ(failure_text(check), "passed");
  EXPECT_FALSE(std::get<CheckedTarget>(check).snapshot);
  EXPECT_FALSE(std::get<CheckedTarget>(check).element);
  EXPECT_EQ(std::get<CheckedTarget>(check).pid, testing::kPid);

  // Once the app is gone, both element and menu requests report not_running.
  d.ax.remove_apps(testing::kApp);
  EXPECT_EQ(failure_text(check_act_target(d.ax, r, d.last_read)),
            "not_running: the app is not running");
  EXPECT_EQ(failure_text(check_act_target(d.ax, menu, d.last_read)),
            "not_running: the app is not running");
}

// A Linux app answers to more ids than the one it is found by (its desktop-file id, WM_CLASS
// names): an app that claims a harmless id is still not driven when another of its ids is a
// browser or never-listed.
TEST_F(TargetChecks, EveryIdTheAppAnswersToIsChecked) {
  // Replaces the app with one that also answers to the given ids, keeping the same element and
  // pid, so only the extra ids change between checks.
  const auto answering_to = [this](std::vector<std::string> ids) {
    fake::FakeApp again;
    again.lookup_id = std::string(testing::kApp);
    again.info.bundle_id = std::string(testing::kApp);
    again.info.localized_name = "Notes";
    again.info.pid = testing::kPid;
    again.info.other_ids = std::move(ids);
    again.element = d.app;
    d.ax.remove_apps(testing::kApp);
    d.ax.add_instance(std::move(again));
  };
  const auto press = d.request("press", "Send");
  const auto menu = d.menu_request(R"(["File"])");
  // A harmless extra id passes; a browser id among several refuses both press and menu, and a
  // never-listed id refuses too, even with no last read.
  answering_to({"notes"});
  EXPECT_EQ(failure_text(check_act_target(d.ax, press, d.last_read)), "passed");
  answering_to({"navigator", "firefox-esr"});
  EXPECT_EQ(failure_text(check_act_target(d.ax, press, d.last_read)),
            "refused: browsers are read-only");
  EXPECT_EQ(failure_text(check_act_target(d.ax, menu, d.last_read)),
            "refused: browsers are read-only");
  answering_to({"gnome-control-center"});
  EXPECT_EQ(failure_text(check_act_target(d.ax, press, d.last_read)),
            "refused: this app can never be driven by a Bot");
  // Before any read of it, too: the ask is refused on sight, not sent to read it first.
  answering_to({"gnome-terminal-server"});
  EXPECT_EQ(failure_text(check_act_target(d.ax, press, std::nullopt)),
            "refused: this app can never be driven by a Bot");
  answering_to({"chrome"});
  EXPECT_EQ(failure_text(check_act_target(d.ax, press, std::nullopt)),
            "refused: browsers are read-only");
  // Without a window the menu road asks the workspace itself.
  d.app->elements.clear();
  d.app->lists.clear();
  // With the window gone, the menu check still sees the added browser id and refuses.
  answering_to({"chromium"});
  EXPECT_EQ(failure_text(check_act_target(d.ax, menu, d.last_read)),
            "refused: browsers are read-only");
}

TEST(EqIgnoreAsciiCase, OnlyAsciiLettersFold) {
  // Only ASCII letters fold: the accented pair differs only in case yet is not equal, and a prefix
  // does not match.
  EXPECT_TRUE(eq_ignore_ascii_case("Org.Example", "org.example"));
  EXPECT_FALSE(eq_ignore_ascii_case("org.example", "org.exampl"));
  EXPECT_FALSE(eq_ignore_ascii_case("É", "é"));
}

}  // namespace
}  // namespace velmora
