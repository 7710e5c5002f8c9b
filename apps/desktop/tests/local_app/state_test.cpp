/*
 * Tests the local-app state functions on real files in a temporary directory: loading
 * local-app.json field by field with fallback to defaults, saving its sorted pretty form, and
 * probing local-exec.json for its policy and modification time. It also covers the combo
 * confirmation that compares that time with the stored acknowledgement, app policy lookup against
 * the built-in never list, the capped last-read cache and the status JSON. POSIX calls set exact
 * file times and plant FIFOs and links to check that the probe and the loader return without
 * blocking.
 */
#include "local_app/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// m_tmp is declared before m_dir, so the directory exists when m_dir copies its path.
class StateFiles : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) const { return m_dir / name; }
  // The temporary stream is closed at the end of the statement, so the text is flushed before any
  // load.
  void write(std::string_view name, std::string_view text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  LocalAppPrefs load(std::string_view text) const {
    write("local-app.json", text);
    return load_local_app_prefs(path("local-app.json"));
  }

  testing::TempDir m_tmp{"velmora-state"};
  const fs::path m_dir = m_tmp.path();
};

// Each field that has the wrong type falls back to its default on its own. A non-object or
// non-JSON file gives all defaults. execAckMtimeMs takes only a non-negative integer, up to the
// largest 64-bit value, and not a float, a negative number or a string. With duplicate keys the
// last one wins. App keys are lowercased, and when two spellings collide Never wins in either
// order. Invalid ids, non-string policies and "ask" entries are dropped. The initialisers list
// enabled, paused, apps and then the acknowledgement.
TEST_F(StateFiles, LoadingFallsBackFieldByField) {
  struct Case {
    std::string_view text;
    LocalAppPrefs expected;
  } cases[] = {
      {R"({"enabled":"true","paused":1})", {}},
      {R"([true])", {}},
      {"not json", {}},
      {R"({"enabled":true,"paused":true,"execAckMtimeMs":5})", {true, true, {}, 5u}},
      {R"({"execAckMtimeMs":5.0})", {}},
      {R"({"execAckMtimeMs":-5})", {}},
      {R"({"execAckMtimeMs":"5"})", {}},
      {R"({"execAckMtimeMs":18446744073709551615})", {false, false, {}, 18446744073709551615u}},
      {R"({"enabled":false,"enabled":true})", {true, false, {}, {}}},
      {R"({"apps":{"Com.Example.Mail":"always","com.example.mail":"never"}})",
       {false, false, {{"com.example.mail", Policy::Never}}, {}}},
      {R"({"apps":{"Com.Example.Mail":"never","com.example.mail":"always"}})",
       {false, false, {{"com.example.mail", Policy::Never}}, {}}},
      {R"({"apps":{"com.example.a":"ask","bad id":"never","com.example.b":1,"c.d":"always"}})",
       {false, false, {{"c.d", Policy::Always}}, {}}},
      {R"({"apps":["com.example.a"]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.text), c.expected) << c.text;
  // A missing file gives default prefs.
  EXPECT_EQ(load_local_app_prefs(path("missing.json")), LocalAppPrefs{});
}

// Saving creates the missing "sub" directory. Keys come out sorted at every level, so a.b precedes
// b.c, and loading the saved file gives back the same prefs.
TEST_F(StateFiles, SavesThePrettyFormInKeyOrder) {
  ASSERT_TRUE(save_local_app_file(path("sub/local-app.json"), LocalAppPrefs{}).ok());
  EXPECT_EQ(*read_file(path("sub/local-app.json")),
            "{\n  \"apps\": {},\n  \"enabled\": false,\n  \"execAckMtimeMs\": null,\n"
            "  \"paused\": false\n}");
  LocalAppPrefs prefs{true, true, {{"b.c", Policy::Never}, {"a.b", Policy::Always}}, 42u};
  ASSERT_TRUE(save_local_app_file(path("local-app.json"), prefs).ok());
  EXPECT_EQ(*read_file(path("local-app.json")),
            "{\n  \"apps\": {\n    \"a.b\": \"always\",\n    \"b.c\": \"never\"\n  },\n"
            "  \"enabled\": true,\n  \"execAckMtimeMs\": 42,\n  \"paused\": true\n}");
  EXPECT_EQ(load_local_app_prefs(path("local-app.json")), prefs);
}

// Without a file there is no exec-always risk, so combo_confirmed is true. With "always" it holds
// only when the stored acknowledgement equals the file time. The policy match is case-sensitive,
// and the time is read even when the JSON is invalid.
TEST_F(StateFiles, ProbeAndComboConfirmation) {
  auto missing = probe_exec_policy(path("local-exec.json"));
  EXPECT_FALSE(missing.always);
  EXPECT_FALSE(missing.mtime_ms.has_value());
  // Arguments are the prefs, the trusted flag and the probe.
  auto status = build_app_status({}, false, missing);
  EXPECT_FALSE(status.exec_always);
  EXPECT_TRUE(status.combo_confirmed);

  write("local-exec.json", R"({"deviceId":"dev_1","policy":"always"})");
  auto probe = probe_exec_policy(path("local-exec.json"));
  ASSERT_TRUE(probe.always);
  ASSERT_TRUE(probe.mtime_ms.has_value());
  LocalAppPrefs acked;
  acked.exec_ack_mtime_ms = probe.mtime_ms;
  EXPECT_TRUE(build_app_status(acked, true, probe).combo_confirmed);
  EXPECT_FALSE(build_app_status({}, true, probe).combo_confirmed);

  // A later write of the file (a new modification time) withdraws the confirmation.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890000000}};
  // The access time is left alone and the modification time is set to 1234567 s plus 890000000 ns.
  // The probe reports milliseconds: 1234567 × 1000 + 890 = 1234567890.
  ASSERT_EQ(::utimensat(AT_FDCWD, path("local-exec.json").c_str(), times, 0), 0);
  auto later = probe_exec_policy(path("local-exec.json"));
  EXPECT_EQ(later.mtime_ms, 1234567890u);
  EXPECT_FALSE(build_app_status(acked, true, later).combo_confirmed);

  write("local-exec.json", R"({"policy":"Always"})");
  EXPECT_FALSE(probe_exec_policy(path("local-exec.json")).always);
  write("local-exec.json", "garbage");
  auto garbage = probe_exec_policy(path("local-exec.json"));
  EXPECT_FALSE(garbage.always);
  EXPECT_TRUE(garbage.mtime_ms.has_value());  // the time is taken even without valid JSON
}

// Through a state directory that is a link to a directory of this user, the preferences are saved
// and loaded, and the probe reads local-exec.json with its time.
TEST_F(StateFiles, ALinkedStateDirectorySavesAndProbes) {
  // The state directory is a symlink to a real directory. Saving through the link lands in the
  // target, and the exec path, derived next to the store path, is read through the same link.
  fs::create_directory(path("moved"));
  fs::create_directory_symlink(path("moved"), path("linked"));
  const fs::path store = path("linked") / "local-app.json";
  LocalApp state(store, LocalAppPrefs{});
  LocalAppPrefs prefs;
  prefs.enabled = true;
  auto saved = save_local_app_file(state.store_path, prefs);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(load_local_app_prefs(path("moved") / "local-app.json"), prefs);

  std::ofstream(path("moved") / "local-exec.json") << R"({"deviceId":"dev_1","policy":"always"})";
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (path("moved") / "local-exec.json").c_str(), times, 0), 0);
  auto probe = probe_exec_policy(state.exec_policy_path);
  EXPECT_TRUE(probe.always);
  EXPECT_EQ(probe.mtime_ms, 1234567890u);
}

// A FIFO planted in place of local-exec.json must not block the probe that local_app_status runs
// on the main thread; a link to an endless device is not read either.
TEST_F(StateFiles, ProbeNeverBlocksOnAPlantedFifoOrDevice) {
  // The FIFO has no writer, so a plain blocking open for reading would wait. The probe must still
  // return, with "always" false.
  ASSERT_EQ(::mkfifo(path("local-exec.json").c_str(), 0600), 0);
  EXPECT_FALSE(probe_exec_policy(path("local-exec.json")).always);
  fs::create_symlink("/dev/zero", path("local-app.json"));
  EXPECT_FALSE(load_local_app_prefs(path("local-app.json")).enabled);
}

// The never list overrides a stored Always for the terminal id. Lookup trims white space and
// lowercases before matching the stored key. An unknown id gives Ask.
TEST(AppPolicy, NeverListWinsAndLookupIsNormalized) {
  std::map<std::string, Policy> apps{{"com.apple.terminal", Policy::Always},
                                     {"com.example.mail", Policy::Always}};
  EXPECT_EQ(app_policy(apps, "com.apple.Terminal"), Policy::Never);
  EXPECT_EQ(app_policy(apps, "  COM.Example.Mail\t"), Policy::Always);
  EXPECT_EQ(app_policy(apps, "com.example.notes"), Policy::Ask);
}

// Sixty-four entries fill the cache. Adding another empties the map even though the key is already
// present, so app0 is gone and only app5 remains. Lookup lowercases but does not trim.
TEST(LastReads, CapAndCaseButNoTrim) {
  // The path is never touched; it only shows that the exec path is derived as a sibling file.
  LocalApp state("/nonexistent/local-app.json", {});
  for (int i = 0; i < 64; ++i) {
    remember_read(state, "com.example.app" + std::to_string(i), {"g", 1, 1});
  }
  EXPECT_TRUE(last_read_of(state, "com.example.app0").has_value());
  EXPECT_TRUE(last_read_of(state, "com.example.app63").has_value());
  remember_read(state, "com.example.app5", {"g2", 2, 2});  // a full map is emptied first
  EXPECT_FALSE(last_read_of(state, "com.example.app0").has_value());
  EXPECT_EQ(last_read_of(state, "COM.EXAMPLE.APP5"), (LastRead{"g2", 2, 2}));
  EXPECT_FALSE(last_read_of(state, " com.example.app5").has_value());
  EXPECT_EQ(state.exec_policy_path, fs::path("/nonexistent/local-exec.json"));
}

// Beyond the total of the two built-in lists, a few fixed positions are checked, to catch
// reordering. The written JSON is compact, with keys in the order enabled, trusted, apps,
// denyList, paused, execAlways, comboConfirmed. With no exec probe, comboConfirmed is true.
TEST(AppStatus, WrittenInKeyOrderWithTheDenyList) {
  LocalAppPrefs prefs{true, false, {{"com.example.mail", Policy::Always}}, {}};
  auto status = build_app_status(prefs, true, {});
  // The lists enforced here, the Mac list's 54 ids and the Linux list's 154: the exact ids of
  // both, then the unverified ones.
  EXPECT_EQ(status.deny_list.size(), 54u + 154u);
  EXPECT_EQ(status.deny_list.front(), "com.apple.Terminal");
  EXPECT_EQ(status.deny_list[31], "org.gnome.Terminal");
  EXPECT_EQ(status.deny_list[144], "com.dashlane.dashlanephonefinal");
  auto text = write_app_status(status);
  // rfind at position 0 returning 0 is a starts-with check.
  EXPECT_EQ(
      text.rfind(
          R"({"enabled":true,"trusted":true,"apps":[{"bundleId":"com.example.mail","policy":"always"}],"denyList":["com.apple.Terminal",)",
          0),
      0u)
      << text;
  EXPECT_NE(text.find(R"(],"paused":false,"execAlways":false,"comboConfirmed":true})"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora
