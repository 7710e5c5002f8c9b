/*
 * Exercises the local-app settings commands (turning the feature on and off, per-app policy,
 * resume and status) through a CommandHarness. The harness queues dialog answers, fakes the
 * accessibility layer and keeps the preferences file in a temporary directory. Each test runs a
 * command on JSON arguments, then checks the returned status JSON, the dialogs the harness
 * recorded, the in-memory prefs and the exact bytes of local-app.json. Fixture helpers write
 * local-exec.json to steer the exec-policy probe, and read its modification time so a stored
 * acknowledgement can be compared with it. Refused or unreadable requests are checked to leave no
 * file written and no dialog shown.
 */
#include "local_app/settings_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fs.hpp"
#include "local_app/state.hpp"
#include "support/command_harness.hpp"

namespace velmora {
namespace {

using platform::DialogChoice;
using testing::CommandHarness;
using testing::parse_json;

// Each test gets a fresh harness, and with it a new directory, so no store or exec file carries
// over between tests.
class SettingsCommands : public ::testing::Test {
 protected:
  // Tests compare this file's full text, so a change to the save format shows up here as well as
  // in the state tests.
  std::filesystem::path store() const { return h.dir / "local-app.json"; }
  std::filesystem::path exec_file() const { return h.dir / "local-exec.json"; }

  // Returns nullopt when the file does not exist, which lets a test tell "never saved" apart from
  // "saved". Reading in binary keeps the bytes exact for comparison.
  std::optional<std::string> stored_text() const {
    std::ifstream in(store(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Truncates and rewrites the whole file, so each call gives it a new modification time. Callers
  // sleep 20 ms first so that time differs at millisecond resolution.
  void write_exec_policy(std::string_view policy) {
    std::ofstream out(exec_file(), std::ios::binary | std::ios::trunc);
    out << R"({"deviceId":"dev_00000000000000000000000000000000","policy":")" << policy << R"("})";
  }
  // A missing file gives 0, which never equals a stored acknowledgement in these tests.
  std::uint64_t exec_mtime_ms() const {
    return probe_exec_policy(exec_file()).mtime_ms.value_or(0);
  }
  // Returns a copy, so it must be called again after each command to see the newer state.
  LocalAppPrefs prefs() { return snapshot_prefs(*h.local_app); }
  // Changes the in-memory prefs directly, without a command, so no dialog is shown.
  void set_prefs(const std::function<void(LocalAppPrefs&)>& change) {
    h.local_app->prefs.with(change);
  }

  // The streamed error is only evaluated when the check fails, so r.error() is read only for a
  // failed result. On failure an empty Value is returned so the rest of the test still runs.
  json::Value ok_status(const Result<std::string>& r) {
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? parse_json(*r) : json::Value();
  }

  CommandHarness h;
};

// The exact saved form of default prefs: keys sorted, two-space indent and no trailing newline.
constexpr std::string_view kDefaultsFile =
    "{\n  \"apps\": {},\n  \"enabled\": false,\n  \"execAckMtimeMs\": null,\n  \"paused\": "
    "false\n}";

// A stored acknowledgement of 77 is seeded, yet the saved file shows execAckMtimeMs as null, so
// turning off drops it. No dialog is shown and no accessibility prompt is made.
TEST_F(SettingsCommands, TurningOffShowsNoDialogAndSaves) {
  set_prefs([](LocalAppPrefs& p) { p.exec_ack_mtime_ms = 77; });
  auto status = ok_status(h.run(local_app_set_enabled, parse_json(R"({"enabled":false})")));
  EXPECT_FALSE(status.find("enabled")->as_bool());
  EXPECT_TRUE(h.services.dialogs().empty());
  EXPECT_EQ(h.ax.prompt_count(), 0);
  EXPECT_EQ(stored_text(), std::string(kDefaultsFile));
}

// A refusal leaves the feature off and the file unwritten. Acceptance turns it on and prompts for
// accessibility once. A third request while already on still shows the dialog.
TEST_F(SettingsCommands, TurningOnAsksEveryTimeAndRefusalChangesNothing) {
  // Queues the answer the next dialog will receive.
  h.services.push_answer(DialogChoice::Deny);
  auto refused = ok_status(h.run(local_app_set_enabled, parse_json(R"({"enabled":true})")));
  EXPECT_FALSE(refused.find("enabled")->as_bool());
  EXPECT_FALSE(stored_text().has_value());  // nothing written
  EXPECT_EQ(h.ax.prompt_count(), 0);
  ASSERT_EQ(h.services.dialogs().size(), 1u);
  const auto dialog = h.services.dialogs()[0];
  EXPECT_EQ(dialog.title, "Let Bots read and use apps on this computer?");
  EXPECT_EQ(dialog.body, kTurnOnBody);  // Run on this computer is not Always
  EXPECT_EQ(dialog.ok_label, "Turn on");
  EXPECT_EQ(dialog.deny_label, "Keep off");

  // The fake reports untrusted until its prompt runs, then trusted, so the status right after
  // acceptance and the status on the next call differ.
  h.ax.set_trusted(false);
  h.ax.set_trusted_after_prompt(true);
  h.services.push_answer(DialogChoice::Ok);
  auto on = ok_status(h.run(local_app_set_enabled, parse_json(R"({"enabled":true})")));
  EXPECT_TRUE(on.find("enabled")->as_bool());
  EXPECT_FALSE(on.find("trusted")->as_bool());  // the prompt's own answer
  // The single prompt comes from the accepted request; the refused one did not prompt.
  EXPECT_EQ(h.ax.prompt_count(), 1);
  EXPECT_TRUE(prefs().enabled);
  // No local-exec.json exists, so there is no file time to record.
  EXPECT_FALSE(prefs().exec_ack_mtime_ms.has_value());

  // Already on: the dialog still shows.
  h.services.push_answer(DialogChoice::Cancel);
  // Cancel on a feature that is already on leaves it on, and the fake is now trusted after the
  // earlier prompt.
  auto again = ok_status(h.run(local_app_set_enabled, parse_json(R"({"enabled":true})")));
  EXPECT_TRUE(again.find("enabled")->as_bool());
  EXPECT_TRUE(again.find("trusted")->as_bool());
  // One dialog per request: the refused, the accepted and the cancelled one.
  EXPECT_EQ(h.services.dialogs().size(), 3u);
}

// With policy "always" present before the dialog, the body gains the exec paragraph. Accepting
// stores that file's modification time as the acknowledgement, and the status reports both
// execAlways and comboConfirmed.
TEST_F(SettingsCommands, AcceptingWithExecAlwaysRecordsTheFileTime) {
  write_exec_policy("always");
  h.services.push_answer(DialogChoice::Ok);
  auto status = ok_status(h.run(local_app_set_enabled, parse_json(R"({"enabled":true})")));
  const auto dialog = h.services.dialogs().at(0);
  EXPECT_EQ(dialog.body, std::string(kTurnOnBody) + std::string(kTurnOnExecAlways));
  EXPECT_EQ(prefs().exec_ack_mtime_ms, exec_mtime_ms());
  EXPECT_TRUE(status.find("execAlways")->as_bool());
  EXPECT_TRUE(status.find("comboConfirmed")->as_bool());

  // A later write of local-exec.json withdraws the acknowledgement.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_exec_policy("always");
  // Status is computed directly from the context and returns its Result at once, without going
  // through the harness.
  auto later = local_app_status(*h.ctx, parse_json("{}"));
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(parse_json(*later).find("comboConfirmed")->as_bool());
}

// The dialog body follows the policy read before the dialog, but the acknowledgement follows a
// second probe made after the answer. So "always, then ask" shows the paragraph yet records
// nothing, while "ask, then always" records the new file's time.
TEST_F(SettingsCommands, SecondProbeDecidesTheAcknowledgement) {
  struct Case {
    const char* label;
    const char* before;  // policy before the dialog ("" = no file)
    const char* during;  // policy written while the dialog is open
    bool extra_paragraph;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"ask, then always", "ask", "always", false, true},
      {"always, then ask", "always", "ask", true, false},
      {"no file, then always", "", "always", false, true},
  };
  for (const auto& c : cases) {
    // Prefs carry over between cases, so the second case, which follows an acknowledged one, also
    // checks that a non-always second probe clears the earlier acknowledgement.
    std::filesystem::remove(exec_file());
    // An empty before string means no file is written; *c.before tests only its first character.
    if (*c.before) write_exec_policy(c.before);
    // Makes the write during the dialog get a later time than the write before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Dialogs accumulate across cases; this index picks the dialog shown for the current case.
    const auto shown_before = h.services.dialogs().size();
    // The callback rewrites local-exec.json while the dialog is open, before the Ok answer is
    // returned.
    h.services.push_answer(DialogChoice::Ok, [&] { write_exec_policy(c.during); });
    auto status = ok_status(h.run(local_app_set_enabled, parse_json(R"({"enabled":true})")));
    const auto dialog = h.services.dialogs().at(shown_before);
    EXPECT_EQ(dialog.body.ends_with(kTurnOnExecAlways), c.extra_paragraph) << c.label;
    if (c.acknowledged) {
      EXPECT_EQ(prefs().exec_ack_mtime_ms, exec_mtime_ms()) << c.label;
      EXPECT_TRUE(status.find("comboConfirmed")->as_bool()) << c.label;
    } else {
      EXPECT_FALSE(prefs().exec_ack_mtime_ms.has_value()) << c.label;
    }
  }
}

// Checks the order in which set_policy refuses. A malformed id is refused before the policy is
// looked at, and a never-listed id before "always" is refused. Ids are not trimmed, so a leading
// space is malformed. A policy may be a string or an object with one key and a null value.
TEST_F(SettingsCommands, SetPolicyRefusals) {
  struct Case {
    const char* label;
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"always for a valid app", R"({"bundleId":"com.example.mail","policy":"always"})",
       std::string(kMsgAlwaysUnavailable)},
      {"malformed id comes first", R"({"bundleId":"mail!","policy":"always"})", "not a bundle id"},
      {"leading space", R"({"bundleId":" com.example.mail","policy":"never"})", "not a bundle id"},
      {"never-listed comes before always",
       R"({"bundleId":"ai.velmora.desktop","policy":{"always":null}})",
       "this app can never be read by a Bot"},
  };
  for (const auto& c : cases) {
    auto r = h.run(local_app_set_policy, parse_json(c.args));
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().message, c.error) << c.label;
  }
  // No refusal writes the store or opens a dialog.
  EXPECT_FALSE(stored_text().has_value());
  EXPECT_TRUE(h.services.dialogs().empty());
}

// The app running under a harmless id is refused by any other id it answers to, or by the
// program it runs, for every policy.
TEST_F(SettingsCommands, SetPolicyRefusesAnAppThatRunsAListedProgram) {
  // A fake running instance is looked up by a harmless id but reports another id in other_ids.
  // Setting any policy on the harmless id is refused as never readable.
  fake::FakeApp terminal;
  terminal.lookup_id = "org.example.notes";
  terminal.info.bundle_id = "org.example.notes";
  terminal.info.pid = 4242;
  terminal.info.other_ids = {"gnome-terminal-server"};
  terminal.element = fake::make_node("AXApplication");
  h.ax.add_instance(terminal);
  // Only the non-always policies are tried, since "always" is refused for every app anyway.
  for (const char* policy : {"ask", "never"}) {
    auto r = h.run(local_app_set_policy,
                   parse_json(std::string(R"({"bundleId":"org.example.notes","policy":")") +
                              policy + R"("})"));
    ASSERT_FALSE(r.ok()) << policy;
    EXPECT_EQ(r.error().message, "this app can never be read by a Bot") << policy;
  }
  EXPECT_FALSE(stored_text().has_value());
  EXPECT_TRUE(h.services.dialogs().empty());
  // Another app is not touched by it.
  EXPECT_TRUE(
      h.run(local_app_set_policy, parse_json(R"({"bundleId":"org.example.mail","policy":"never"})"))
          .ok());
}

// Ids are stored lowercased. Repeating Never shows no dialog. Moving a Never app to Ask asks to
// unblock and keeps everything on Deny. On Ok the entry is removed, not stored as ask.
TEST_F(SettingsCommands, SetPolicyStoresLowerCasedKeysAndUnblocksWithConsent) {
  // The mixed-case id is reported back and saved in lowercase.
  auto never = ok_status(h.run(local_app_set_policy,
                               parse_json(R"({"bundleId":"com.Example.App","policy":"never"})")));
  ASSERT_EQ(never.find("apps")->items().size(), 1u);
  EXPECT_EQ(never.find("apps")->items()[0].find("bundleId")->text(), "com.example.app");
  EXPECT_EQ(never.find("apps")->items()[0].find("policy")->text(), "never");
  EXPECT_NE(stored_text()->find("\"com.example.app\": \"never\""), std::string::npos);

  // Never again: no dialog.
  ok_status(h.run(local_app_set_policy,
                  parse_json(R"({"bundleId":"com.example.app","policy":{"never":null}})")));
  EXPECT_TRUE(h.services.dialogs().empty());

  // Ask on a never app: the unblock dialog; refused changes nothing.
  const auto file_before = stored_text();
  // The uppercase id still matches the stored entry, and the dialog names the lowercased id.
  h.services.push_answer(DialogChoice::Deny);
  auto kept = ok_status(
      h.run(local_app_set_policy, parse_json(R"({"bundleId":"COM.EXAMPLE.APP","policy":"ask"})")));
  EXPECT_EQ(kept.find("apps")->items().size(), 1u);
  EXPECT_EQ(stored_text(), file_before);
  ASSERT_EQ(h.services.dialogs().size(), 1u);
  EXPECT_EQ(h.services.dialogs()[0].title, "Stop blocking com.example.app for Bots?");
  EXPECT_EQ(h.services.dialogs()[0].body,
            "You set com.example.app to Never. Changing it lets your Bots ask to read and use "
            "that app again; you still choose whether to allow each read and each action.");
  EXPECT_EQ(h.services.dialogs()[0].ok_label, "Stop blocking");
  EXPECT_EQ(h.services.dialogs()[0].deny_label, "Keep blocking");

  // After acceptance, Ask is represented by having no entry at all.
  h.services.push_answer(DialogChoice::Ok);
  auto unblocked = ok_status(
      h.run(local_app_set_policy, parse_json(R"({"bundleId":"com.example.app","policy":"ask"})")));
  EXPECT_TRUE(unblocked.find("apps")->items().empty());
  EXPECT_TRUE(prefs().apps.empty());

  // Ask on an app without an entry: no dialog, the file is written anyway.
  std::filesystem::remove(store());
  // No Never entry means no unblock dialog, so the count stays at the two earlier ones; the
  // removed file is written again in its default form.
  ok_status(
      h.run(local_app_set_policy, parse_json(R"({"bundleId":"com.example.app","policy":"ask"})")));
  EXPECT_EQ(h.services.dialogs().size(), 2u);
  EXPECT_EQ(stored_text(), std::string(kDefaultsFile));
}

// While the unblock dialog is open, another command turns the feature off. After Ok, both changes
// must be present: enabled false from the inner command and the entry removed by the unblock.
TEST_F(SettingsCommands, AChangeMadeWhileTheUnblockDialogIsOpenSurvives) {
  set_prefs([](LocalAppPrefs& p) { p.apps["com.example.app"] = Policy::Never; });
  // start launches the inner command and wait blocks until it finishes, so it completes before the
  // Ok answer reaches the unblock.
  h.services.push_answer(DialogChoice::Ok, [this] {
    auto r = h.start(local_app_set_enabled, parse_json(R"({"enabled":false})"));
    r.wait();
  });
  // Turning on first makes the inner turn-off observable. Turning off shows no dialog, so the
  // queued Ok goes to the unblock dialog.
  set_prefs([](LocalAppPrefs& p) { p.enabled = true; });
  ok_status(
      h.run(local_app_set_policy, parse_json(R"({"bundleId":"com.example.app","policy":"ask"})")));
  EXPECT_FALSE(prefs().enabled);
  EXPECT_TRUE(prefs().apps.empty());
}

// Resume clears only the pause. Enabled stays false and the stop flag stays set, and the saved
// file equals the defaults.
TEST_F(SettingsCommands, ResumeClearsOnlyThePause) {
  set_prefs([](LocalAppPrefs& p) {
    p.paused = true;
    p.enabled = false;
  });
  // Setting the stop flag shows that resume does not reset it.
  h.local_app->stop->store(true);
  auto status = ok_status(h.run(local_app_resume, parse_json("{}")));
  EXPECT_FALSE(status.find("paused")->as_bool());
  EXPECT_FALSE(prefs().paused);
  EXPECT_TRUE(h.local_app->stop->load());
  EXPECT_EQ(stored_text(), std::string(kDefaultsFile));

  // Nothing paused: still saved and answered.
  std::filesystem::remove(store());
  // Even with nothing paused, resume still writes the file.
  ok_status(h.run(local_app_resume, parse_json("{}")));
  EXPECT_TRUE(stored_text().has_value());
}

// Putting a directory where the temporary save file goes makes the write fail. The command then
// returns an error naming the store path and carrying the OS error, while the in-memory pause is
// still cleared.
TEST_F(SettingsCommands, FailedSaveIsAnErrorAndTheChangeStaysInMemory) {
  // A directory where the temporary file should be written: the save cannot write it.
  std::filesystem::create_directories(h.dir / "local-app.json.tmp");
  set_prefs([](LocalAppPrefs& p) { p.paused = true; });
  auto r = h.run(local_app_resume, parse_json("{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
  // The text names the file that could not be written, for the user to fix.
  EXPECT_EQ(
      r.error().message.rfind("could not write " + (h.dir / "local-app.json").string() + ": ", 0),
      0u)
      << r.error().message;
  // The in-memory change is kept even though the save failed.
  EXPECT_FALSE(prefs().paused);
}

// Each unreadable argument fails with a prefix naming the field and the command, followed by
// details that are not compared. Covered are a missing field, a wrong JSON type, a capitalised
// policy, a policy object with two keys and a numeric id.
TEST_F(SettingsCommands, UnreadableArgumentsChangeNothing) {
  struct Case {
    const char* label;
    // Both commands share this coroutine signature, so they fit in one table.
    std::function<asio::awaitable<Result<std::string>>(AppContext&, json::Value)> command;
    std::string args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"enabled missing", local_app_set_enabled, "{}",
       "invalid args `enabled` for command `local_app_set_enabled`: "},
      {"enabled a string", local_app_set_enabled, R"({"enabled":"true"})",
       "invalid args `enabled` for command `local_app_set_enabled`: "},
      {"policy capitalised", local_app_set_policy, R"({"bundleId":"com.a.b","policy":"Never"})",
       "invalid args `policy` for command `local_app_set_policy`: "},
      {"policy object with two keys", local_app_set_policy,
       R"({"bundleId":"com.a.b","policy":{"ask":null,"never":null}})",
       "invalid args `policy` for command `local_app_set_policy`: "},
      {"bundleId a number", local_app_set_policy, R"({"bundleId":5,"policy":"never"})",
       "invalid args `bundleId` for command `local_app_set_policy`: "},
  };
  for (const auto& c : cases) {
    auto r = h.run(c.command, parse_json(c.args));
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.label << ": " << r.error().message;
  }
  // Argument errors are raised before any dialog or save.
  EXPECT_TRUE(h.services.dialogs().empty());
  EXPECT_FALSE(stored_text().has_value());
}

}  // namespace
}  // namespace velmora
