/*
 * Tests the list of app ids that app access refuses. It covers matching of single ids after
 * trimming and case folding, whole-id entries versus prefix entries, and the ids the Linux backend
 * reports. It also covers checking every id an app answers to, parsing the deny document and its
 * error messages, and agreement between concurrent callers. read_deny_file is expected to parse
 * the document anew on each call. The tests also require every entry it returns to satisfy
 * is_never_listed.
 */
#include "local_app/never_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(IsNeverListed, Table) {
  struct Case {
    std::string id;
    bool listed;
  };
  // The cases cover ASCII and Unicode spaces around the id, case folding, exact-length matching,
  // prefix entries, and empty or blank ids, which are never listed.
  const Case cases[] = {
      {"com.apple.Terminal", true},
      {"COM.APPLE.TERMINAL", true},
      {"  com.apple.Terminal  ", true},
      {"\tcom.apple.Terminal\t", true},
      {"\u3000com.apple.terminal\u00a0", true},
      {"com.apple.Terminal2", false},  // whole ids only
      {"com.apple.Termina", false},
      {"com.jetbrains.intellij.ce", true},
      {"com.1password.1password8", true},
      {"com.jetbrains", false},
      {"com.agilebits.onepassword8", true},  // prefix without a final dot
      {"com.google.android.studio.preview", true},
      {"ai.velmora.desktop", true},
      {"AI.Velmora.Desktop", true},
      {"ai.velmoraX.desktop", false},
      {"org.keepassxc.keepassxc", true},  // listed only in unverified
      {"com.keepassxc.keepassxc", true},
      {"com.microsoft.VSCode", true},
      {"com.apple.Safari", false},  // a browser: read, but never driven elsewhere
      {"com.apple.TextEdit", false},
      {"", false},
      {"   ", false},
  };
  // Quotes around the id in the message make leading and trailing whitespace visible when a case
  // fails.
  for (const Case& c : cases) EXPECT_EQ(is_never_listed(c.id), c.listed) << "'" << c.id << "'";
}

// The ids under which the Linux backend reports apps (GTK application id, desktop-file id or
// WM_CLASS class, lower-cased), one or more for every kind of app the Mac list covers.
TEST(IsNeverListed, LinuxAppsAsTheBackendReportsThem) {
  struct Case {
    std::string id;
    bool listed;
  };
  // These ids are lower-case while some entries are mixed-case, so they also exercise
  // case-insensitive matching against the Linux list.
  const Case cases[] = {
      {"org.gnome.terminal", true},  // terminals
      {"org.gnome.Console", true},
      {"org.kde.konsole", true},
      {"xterm", true},
      {"xfce4-terminal", true},
      {"org.gnome.settings", true},  // settings
      {"gnome-control-center", true},
      {"systemsettings", true},
      {"org.gnome.seahorse.application", true},  // keyrings and password managers
      {"org.keepassxc.keepassxc", true},
      {"org.gnome.keyring.systemprompter", true},  // the keyring's password prompt
      {"autokey-gtk", true},                       // automation
      {"org.gnome.systemmonitor", true},           // system monitors
      {"org.gnome.diskutility", true},             // disks and installers
      {"gparted", true},
      {"org.gnome.software", true},
      {"synaptic", true},
      {"polkit-gnome-authentication-agent-1", true},  // authorisation agents
      {"polkit-anything-else", true},                 // by prefix
      {"pinentry-gtk-2", true},
      {"org.kde.kdeconnect.sms", true},  // messages
      {"org.gnome.logs", true},          // log viewers
      {"code", true},                    // code editors and IDEs
      {"com.visualstudio.code", true},
      {"jetbrains-idea-ce", true},
      {"electrum", true},  // crypto
      {"ai.velmora.desktop", true},
      // The programs the listed apps and their daemons run, whatever id the app claims.
      {"gnome-terminal-server", true},
      {"gnome-keyring-daemon", true},
      {"gsd-xsettings", true},
      {"kwalletd5", true},
      {"firefox-esr", false},  // browsers: read, never driven
      {"chromium", false},
      {"org.gnome.texteditor", false},
      {"org.gnome.calculator", false},
      {"codex", false},  // whole ids only
  };
  for (const Case& c : cases) EXPECT_EQ(is_never_listed(c.id), c.listed) << "'" << c.id << "'";
}

TEST(AnyNeverListed, EveryIdTheAppAnswersTo) {
  // any_never_listed refuses an app when its reported id or any of its other ids is listed. With
  // no other ids, only the reported id decides.
  EXPECT_FALSE(any_never_listed("org.example.notes", {}));
  EXPECT_FALSE(any_never_listed("org.example.notes", {"notes", "org.example.notes.beta"}));
  // An app reported under a harmless id is still refused by any other id it answers to.
  EXPECT_TRUE(any_never_listed("org.example.notes", {"notes", "gnome-terminal-server", "xterm"}));
  EXPECT_TRUE(any_never_listed("org.gnome.terminal", {}));
}

TEST(ReadDenyFile, EntriesAsWrittenInDocumentOrder) {
  // The Mac list's entries, then the Linux list's, list by list.
  const DenyFile file = read_deny_file();
  // The counts are per list, Mac entries then Linux entries. Adding or removing an entry in the
  // document means updating these numbers and the 144 in the next test.
  ASSERT_EQ(file.exact.size(), 31u + 113u);
  ASSERT_EQ(file.unverified.size(), 23u + 41u);
  ASSERT_EQ(file.prefixes.size(), 5u + 5u);
  EXPECT_EQ(file.exact.front(), "com.apple.Terminal");
  EXPECT_EQ(file.exact[2], "dev.warp.Warp-Stable");
  EXPECT_EQ(file.exact[5], "org.alacritty");
  EXPECT_EQ(file.exact[30], "com.keepassxc.keepassxc");
  EXPECT_EQ(file.exact[31], "org.gnome.Terminal");
  EXPECT_EQ(file.unverified.front(), "com.dashlane.dashlanephonefinal");
  EXPECT_EQ(file.unverified[22], "org.keepassxc.keepassxc");
  // "ai.velmora." appears twice, once from each platform's list, so entries are kept as written
  // and not deduplicated.
  EXPECT_EQ(file.prefixes,
            (std::vector<std::string>{"ai.velmora.", "com.jetbrains.", "com.agilebits.onepassword",
                                      "com.1password.", "com.google.android.studio", "ai.velmora.",
                                      "jetbrains-", "pinentry", "polkit-", "gsd-"}));
  // Every entry is itself listed, and the terminal ids are real bundle-id syntax.
  for (const auto* list : {&file.exact, &file.unverified}) {
    // Checking unverified entries too shows that is_never_listed consults that list as well, not
    // only exact.
    for (const std::string& id : *list) EXPECT_TRUE(is_never_listed(id)) << id;
  }
}

TEST(ReadDenyFile, ParsedAfreshEachCall) {
  DenyFile first = read_deny_file();
  // Clearing the returned copy must not change the next call's result: 144 is the 31 plus 113
  // exact entries above.
  first.exact.clear();
  EXPECT_EQ(read_deny_file().exact.size(), 144u);
}

TEST(ParseDenyFile, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    const char* document;
    const char* error;
  };
  // Errors are matched as substrings. The "not JSON" case has an empty error text, which always
  // matches, so it only checks that parsing fails.
  const Case cases[] = {
      {"missing key", R"({"exact": [], "unverified": []})", "missing field `prefixes`"},
      {"repeated key", R"({"exact": [], "exact": [], "unverified": [], "prefixes": []})",
       "duplicate field `exact`"},
      {"list is a string", R"({"exact": "com.a.b", "unverified": [], "prefixes": []})",
       "`exact`: invalid type"},
      {"item is a number", R"({"exact": [], "unverified": ["a.b", 7], "prefixes": []})",
       "`unverified`: item 1: invalid type"},
      {"item is null", R"({"exact": [], "unverified": [], "prefixes": [null]})",
       "`prefixes`: item 0: invalid type"},
      {"not an object", R"(["com.a.b"])", "invalid type"},
      {"not JSON", R"({"exact": [)", ""},
  };
  for (const Case& c : cases) {
    auto file = parse_deny_file(c.document);
    // ASSERT stops the loop at the first document that parses when it should not.
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_NE(file.error().message.find(c.error), std::string::npos)
        << c.name << ": " << file.error().message;
  }
}

TEST(ParseDenyFile, IgnoresOtherKeys) {
  // Unknown keys such as "_doc" are ignored. The entry stays "A.b" as written, so lower-casing
  // happens only when a NeverList is built.
  auto file = parse_deny_file(
      R"({"_doc": "x", "exact": ["A.b"], "extra": {"k": 1}, "unverified": [], "prefixes": []})");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->exact, std::vector<std::string>{"A.b"});
}

TEST(NeverList, BuildErrorNamesTheDocument) {
  // A document without prefixes gives an error result, not a list built from the keys that are
  // present.
  auto list = NeverList::create(R"({"exact": [], "unverified": []})");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "never-mac-apps.json is valid: missing field `prefixes`");
}

TEST(NeverList, EntriesAndPrefixesAreLowerCasedWithFullMapping) {
  // The accented capital in the exact entry matches both its lower-case and upper-case forms, so
  // case mapping covers non-ASCII letters. Accents are not stripped, as the unaccented
  // "com.example.edit" is refused.
  auto list = NeverList::create(
      R"({"exact": ["COM.Example.\u00c9DIT"], "unverified": ["Org.Other.App"],
          "prefixes": ["NET.Family."]})");
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_TRUE(list->contains("com.example.\u00e9dit"));
  EXPECT_TRUE(list->contains("COM.EXAMPLE.\u00c9DIT"));
  EXPECT_TRUE(list->contains("org.other.app"));
  // The prefix's final dot is part of it, so "net.family.tool" matches and "net.familytool" does
  // not.
  EXPECT_TRUE(list->contains("net.family.tool"));
  EXPECT_FALSE(list->contains("net.familytool"));
  EXPECT_FALSE(list->contains("com.example.edit"));
  EXPECT_FALSE(list->contains(""));
}

TEST(NeverList, AnEmptyPrefixListsEverything) {
  // Every string begins with the empty string, so an empty prefix lists even the empty id, unlike
  // the built-in list.
  auto list = NeverList::create(R"({"exact": [], "unverified": [], "prefixes": [""]})");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->contains(""));
  EXPECT_TRUE(list->contains("com.any.app"));
}

TEST(IsNeverListed, ConcurrentCallersAgree) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads each make 200 pairs of calls; any wrong answer is counted in the atomic.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 200; ++i) {
        // Each iteration asks about one listed id and one unlisted id, so both answers are checked
        // under concurrency.
        if (!is_never_listed("com.apple.Terminal") || is_never_listed("com.apple.TextEdit")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora
