#include "local_app_act/act_rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "rules/rules_data.hpp"

namespace velmora {
namespace {

// ---- the compiled-in rules ---------------------------------------------------------------------

TEST(ActRules, TenSecretShapesInDocumentOrder) {
  std::vector<std::string> kinds;
  for (const SecretShape& shape : act_rules().secret_shapes) kinds.push_back(shape.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"jwt", "aws_key", "bearer_token", "api_key", "api_key",
                                             "vendor_token", "private_key", "ssn",
                                             "credential_assignment", "opaque_token"}));
}

TEST(ActRules, ClassWordsAndBrowsersFromTheDocument) {
  const ActRules& rules = act_rules();
  std::size_t words = 0;
  for (const WordSet& set : rules.class_words) words += set.size();
  EXPECT_EQ(words, 38u);
  EXPECT_TRUE(rules.class_words[0].contains("checkout"));
  EXPECT_TRUE(rules.class_words[1].contains("trash"));
  EXPECT_TRUE(rules.class_words[2].contains("email"));
  EXPECT_TRUE(rules.class_words[3].contains("invite"));
  EXPECT_TRUE(rules.class_words[4].contains("sign"));
  // The document's 22 browsers and the 61 of linux-browsers.json (5 of them are the same ids).
  EXPECT_EQ(rules.browsers.size(), 22u + 61u - 5u);
  EXPECT_TRUE(rules.browsers.contains("company.thebrowser.browser"));  // stored lower-cased
  EXPECT_TRUE(rules.browsers.contains("org.gnome.epiphany"));
}

TEST(IsBrowser, Table) {
  struct Case {
    std::string id;
    bool browser;
  };
  const Case cases[] = {
      {"com.apple.Safari", true},
      {"COM.APPLE.SAFARI", true},
      {"  com.apple.Safari\t", true},
      {"com.google.Chrome.canary", true},
      {"app.zen-browser.zen", true},
      {"com.google.Chrome.app.abc", false},  // browsers have no prefix rule
      {"com.apple.Safari2", false},
      {"com.apple.Terminal", false},
      {"", false},
      // Linux ids as the backend reports them (desktop-file id or WM_CLASS, lower-cased).
      {"firefox-esr", true},
      {"Firefox-esr", true},
      {"org.mozilla.firefox", true},
      {"chromium", true},
      {"org.chromium.Chromium", true},
      {"google-chrome", true},
      {"com.google.Chrome", true},
      {"org.gnome.Epiphany", true},
      {"brave-browser", true},
      {"vivaldi-stable", true},
      {"torbrowser", true},
      // The programs they run, which the app cannot choose.
      {"chrome", true},
      {"msedge", true},
      {"chromium-extra", false},
      {"org.gnome.terminal", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_browser(c.id), c.browser) << "'" << c.id << "'";
}

TEST(AnyBrowser, EveryIdTheAppAnswersTo) {
  EXPECT_FALSE(any_browser("org.example.notes", {"notes"}));
  // A browser reported under a harmless id (a GTK id of its own) is a browser all the same.
  EXPECT_TRUE(any_browser("org.example.notes", {"notes", "navigator", "firefox-esr"}));
}

// ---- words -------------------------------------------------------------------------------------

TEST(SplitWords, Table) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {"\u2014", {}},
      {"  ,;  ", {}},
      {"Sign in", {"Sign", "in"}},
      {"send_now", {"send", "now"}},
      {"e-mail", {"e", "mail"}},
      {"Don't send", {"Don", "t", "send"}},
      {"step2send", {"step2send"}},
      {"Delete\u2026", {"Delete"}},
      {"Caf\u00e9 cr\u00e8me", {"Caf\u00e9", "cr\u00e8me"}},
      {"\u4e2d\u6587 \u0627\u0644\u0639\u0631\u0628\u064a\u0629",
       {"\u4e2d\u6587", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629"}},
      {"x\u00b2+\u2167", {"x\u00b2", "\u2167"}},  // other and letter numbers are word characters
      {"\u0663\u0664 items", {"\u0663\u0664", "items"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"pay$now\U0001F600ok", {"pay", "now", "ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(TextHasClassWord, Table) {
  struct Case {
    std::string text;
    bool has;
  };
  const Case cases[] = {
      {"Send", true},
      {"SEND", true},
      {"Resend", false},
      {"Sending", false},
      {"Sign in", true},
      {"Place order", true},
      {"Move to Trash", true},
      {"Don't send", true},
      {"e-mail", false},
      {"Email", true},
      {"", false},
      {"\u2014", false},
      {"payment", true},
      {"paying", false},
      {"pay now", true},
      {"send_now", true},
      {"step2send", false},
      {"Delete\u2026", true},
      {"Copy", false},
      {"File Share AirDrop", true},
      {"Edit Copy", false},
      {"APPROVE", true},
      {"\u00bfConfirm?", true},
  };
  for (const Case& c : cases) EXPECT_EQ(text_has_class_word(c.text), c.has) << c.text;
}

TEST(ActionHasClassWord, Table) {
  const auto request = [](Verb verb, std::optional<std::string> title,
                          std::optional<std::vector<std::string>> path) {
    ActRequest r;
    r.app = "com.example.App";
    r.action.verb = verb;
    r.action.path = std::move(path);
    if (title) r.target = TargetSpec{4, "AXButton", *title, "0123456789abcdef"};
    return r;
  };
  using Path = std::vector<std::string>;
  struct Case {
    const char* name;
    ActRequest request;
    bool has;
  };
  const Case cases[] = {
      {"press Delete…", request(Verb::Press, "Delete\u2026", std::nullopt), true},
      {"press Copy", request(Verb::Press, "Copy", std::nullopt), false},
      {"press without target", request(Verb::Press, std::nullopt, std::nullopt), false},
      {"focus Delete…", request(Verb::Focus, "Delete\u2026", std::nullopt), false},
      {"set_value on Delete…", request(Verb::SetValue, "Delete\u2026", std::nullopt), false},
      {"menu File Share AirDrop",
       request(Verb::Menu, std::nullopt, Path{"File", "Share", "AirDrop"}), true},
      {"menu Edit Copy", request(Verb::Menu, std::nullopt, Path{"Edit", "Copy"}), false},
      {"menu title holds the word", request(Verb::Menu, std::nullopt, Path{"Send", "Copy"}), true},
      {"menu items joined with a space",
       request(Verb::Menu, std::nullopt, Path{"Move to", "Trash"}), true},
      {"menu items are not glued", request(Verb::Menu, std::nullopt, Path{"Re", "send"}), true},
      {"menu without path", request(Verb::Menu, "Delete", std::nullopt), false},
      {"menu with empty path", request(Verb::Menu, std::nullopt, Path{}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(action_has_class_word(c.request), c.has) << c.name;
}

// ---- the example lists of the document ---------------------------------------------------------

std::vector<std::string> example_list(std::string_view key) {
  auto root = json::parse(act_rules_document());
  EXPECT_TRUE(root.ok());
  std::vector<std::string> out;
  if (!root.ok()) return out;
  const json::Value* list = root->find(key);
  EXPECT_NE(list, nullptr) << key;
  if (list == nullptr) return out;
  for (const json::Value& item : list->items()) out.push_back(item.text());
  return out;
}

std::vector<std::string> matching_kinds(std::string_view text) {
  std::vector<std::string> kinds;
  for (const SecretShape& shape : act_rules().secret_shapes) {
    auto found = shape.regex.find_checked(text);
    EXPECT_TRUE(found.ok()) << shape.kind;
    if (found.ok() && found->has_value()) kinds.push_back(shape.kind);
  }
  return kinds;
}

bool luhn(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
    int d = *it - '0';
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

// The ASCII digits of every card-pattern match, searching on from where each match ended.
std::vector<std::string> card_digit_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::size_t offset = 0;
  while (auto match = act_rules().card_pattern.find(text, offset)) {
    std::string digits;
    for (std::size_t i = match->begin; i < match->end; ++i) {
      if (text[i] >= '0' && text[i] <= '9') digits.push_back(text[i]);
    }
    runs.push_back(digits);
    offset = match->end;
  }
  return runs;
}

TEST(ActDocumentExamples, EachSecretExampleMatchesExactlyOneShapeAndEveryKindIsCovered) {
  const auto examples = example_list("secretExamples");
  ASSERT_EQ(examples.size(), 9u);
  std::set<std::string> covered;
  for (const std::string& example : examples) {
    const auto kinds = matching_kinds(example);
    ASSERT_EQ(kinds.size(), 1u) << example;
    covered.insert(kinds.front());
  }
  std::set<std::string> all;
  for (const SecretShape& shape : act_rules().secret_shapes) all.insert(shape.kind);
  EXPECT_EQ(covered, all);
}

TEST(ActDocumentExamples, TwoSecretExamplesAreWrittenWithAnEscapedFirstCharacter) {
  const std::string_view doc = act_rules_document();
  const auto begin = doc.find("\"secretExamples\"");
  const auto end = doc.find(']', begin);
  ASSERT_NE(begin, std::string_view::npos);
  const std::string_view list = doc.substr(begin, end - begin);
  std::size_t escaped = 0;
  for (std::size_t at = list.find("\"\\u"); at != std::string_view::npos;
       at = list.find("\"\\u", at + 1)) {
    ++escaped;
  }
  EXPECT_EQ(escaped, 2u);
}

TEST(ActDocumentExamples, CardExamplesHoldALuhnValidNumberAndNoSecretShape) {
  const auto examples = example_list("cardExamples");
  ASSERT_EQ(examples.size(), 3u);
  for (const std::string& example : examples) {
    EXPECT_TRUE(matching_kinds(example).empty()) << example;
    const auto runs = card_digit_runs(example);
    ASSERT_EQ(runs.size(), 1u) << example;
    EXPECT_GE(runs.front().size(), 13u);
    EXPECT_LE(runs.front().size(), 19u);
    EXPECT_TRUE(luhn(runs.front())) << example;
  }
}

TEST(ActDocumentExamples, PlainExamplesMatchNothing) {
  const auto examples = example_list("plainExamples");
  ASSERT_EQ(examples.size(), 5u);
  bool saw_order_number = false;
  for (const std::string& example : examples) {
    EXPECT_TRUE(matching_kinds(example).empty()) << example;
    for (const std::string& run : card_digit_runs(example)) {
      EXPECT_FALSE(luhn(run)) << example;
      saw_order_number = saw_order_number || run.size() == 13;
    }
  }
  EXPECT_TRUE(saw_order_number);
}

// ---- the card pattern and the shapes' Unicode classes ------------------------------------------

TEST(CardPattern, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"4242 4242 4242 4242", {"4242424242424242"}},
      {"4242-4242-4242-4242", {"4242424242424242"}},
      {"card 4111111111111111.", {"4111111111111111"}},
      {"123456789012", {}},          // 12 digits never count
      {"12345678901234567890", {}},  // 20 unbroken digits are no match at all
      {"1234567890123456789", {"1234567890123456789"}},
      {"4242  4242 4242 4242", {}},  // one separator at most between digits
      {"4000 0000 0000 0001 and 4242 4242 4242 4242",
       {"4000000000000001", "4242424242424242"}},  // non-overlapping, left to right
      {"\u0664\u0662\u0664\u0662\u0664\u0662\u0664\u0662\u0664\u0662\u0664\u0662\u0664", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(card_digit_runs(c.text), c.runs) << c.text;
}

TEST(SecretShapes, SsnUsesUnicodeWordBoundaries) {
  const Regex& ssn = act_rules().secret_shapes[7].regex;
  EXPECT_TRUE(ssn.search("id 123-45-6789"));
  EXPECT_FALSE(ssn.search("\u00e9123-45-6789"));          // é is a word character: no boundary
  EXPECT_TRUE(ssn.search("\u0661\u0662\u0663-45-6789"));  // \d admits every decimal digit
}

TEST(SecretShapes, CaseFlagFollowsTheDocument) {
  const auto& shapes = act_rules().secret_shapes;
  EXPECT_TRUE(shapes[2].regex.search("bearer abcdefghijklmnop0123"));
  EXPECT_TRUE(shapes[8].regex.search("PASSWORD: hunter22"));
  EXPECT_TRUE(shapes[8].regex.search("Api-Key\u3000=\u3000abcdef"));  // \s is Unicode
  EXPECT_FALSE(shapes[1].regex.search("akiafakeexample00000"));       // case-sensitive shape
}

TEST(SecretShapes, PublishedPrefixes) {
  struct Case {
    std::string text;
    std::string kind;
  };
  const Case cases[] = {
      {"ASIAFAKEEXAMPLE00000", "aws_key"},
      {"AIDAFAKEEXAMPLE00000", "aws_key"},
      {"AROAFAKEEXAMPLE00000", "aws_key"},
      {std::string("s") + "k-proj-FAKEexample0000", "api_key"},
      {std::string("s") + "k-ant-api03-FAKEexample", "api_key"},
      {std::string("r") + "k_live_FAKEexample0000", "api_key"},
      {std::string("s") + "k-FAKEexample000000000000", "api_key"},
      {std::string("g") + "ho_FAKEexample00", "vendor_token"},
      {std::string("github") + "_pat_FAKEexample00", "vendor_token"},
      {std::string("gl") + "pat-FAKEexample00", "vendor_token"},
      {std::string("xo") + "xb-FAKE-example-00", "vendor_token"},
      {std::string("wh") + "sec_FAKEexample00", "vendor_token"},
      {std::string("sh") + "pat_FAKEexample00", "vendor_token"},
      {std::string("AI") + "zaFAKEexample00", "vendor_token"},
      {"-----BEGIN PRIVATE KEY-----", "private_key"},
      {"-----BEGIN RSA PRIVATE KEY-----", "private_key"},
      {"x -----BEGIN PGP PRIVATE KEY BLOCK----- y", "private_key"},
  };
  for (const Case& c : cases) {
    const auto kinds = matching_kinds(c.text);
    ASSERT_FALSE(kinds.empty()) << c.text;
    EXPECT_EQ(kinds.front(), c.kind) << c.text;
  }
  EXPECT_TRUE(matching_kinds("-----BEGIN PUBLIC KEY-----").empty());
  EXPECT_TRUE(matching_kinds("-----BEGIN PGP PUBLIC KEY BLOCK-----").empty());
}

TEST(SecretShapes, LargeInputsNeverMakeTheEngineGiveUp) {
  const std::string inputs[] = {
      std::string(200000, '7'),
      std::string(200000, 'a'),
      [] {
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "4 2-";
        return s;
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "token = ";
        return s;
      }(),
  };
  for (const std::string& input : inputs) {
    for (const SecretShape& shape : act_rules().secret_shapes) {
      EXPECT_TRUE(shape.regex.find_checked(input).ok()) << shape.kind;
    }
    std::size_t offset = 0;
    while (true) {
      auto found = act_rules().card_pattern.find_checked(input, offset);
      ASSERT_TRUE(found.ok()) << found.error().message;
      if (!found->has_value()) break;
      offset = (*found)->end;
    }
  }
}

// ---- Regex -------------------------------------------------------------------------------------

TEST(Regex, CompileErrorGivesTheEngineMessage) {
  auto bad = Regex::compile("(unclosed", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("missing closing parenthesis"), std::string::npos)
      << bad.error().message;
}

TEST(Regex, FindFromAnOffsetSeesTheTextBefore) {
  auto word = Regex::compile(R"(\bab)", false);
  ASSERT_TRUE(word.ok());
  // From offset 4 the "ab" follows "x": no boundary there, so the next match is the one at 7.
  auto match = word->find("ab xab ab", 4);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->begin, 7u);
  EXPECT_EQ(match->end, 9u);
  EXPECT_FALSE(word->find("ab", 3).has_value());  // past the end
  EXPECT_TRUE(word->find("ab", 0).has_value());
}

TEST(Regex, OffsetsAreBytesAndAnOffsetInsideACharacterMovesOn) {
  auto re = Regex::compile("b", false);
  ASSERT_TRUE(re.ok());
  const std::string text = "\u00e9b\u00e9b";  // é is two bytes
  auto first = re->find(text, 1);             // inside the first é
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->begin, 2u);
  auto second = re->find(text, first->end);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->begin, 5u);
}

TEST(Regex, IllFormedSubjectsAndEmptyTextsAreNotErrors) {
  auto re = Regex::compile(R"(\d+)", false);
  ASSERT_TRUE(re.ok());
  auto bad = re->find_checked("\xFF\xC3 12 \xE2\x82");
  ASSERT_TRUE(bad.ok()) << bad.error().message;
  ASSERT_TRUE(bad->has_value());
  EXPECT_EQ((*bad)->begin, 3u);
  EXPECT_EQ((*bad)->end, 5u);
  EXPECT_FALSE(re->search(std::string_view{}));
  EXPECT_FALSE(re->search(""));
}

TEST(Regex, CaseInsensitiveSwitch) {
  auto strict = Regex::compile("secret", false);
  auto loose = Regex::compile("secret", true);
  ASSERT_TRUE(strict.ok() && loose.ok());
  EXPECT_FALSE(strict->search("SeCrEt"));
  EXPECT_TRUE(loose->search("SeCrEt"));
}

TEST(Regex, SharedAcrossThreads) {
  const Regex& card = act_rules().card_pattern;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto m = card.find("pay 4242 4242 4242 4242 now");
        if (!m || m->begin != 4 || m->end != 23) ++wrong;
        if (!text_has_class_word("Pay now") || is_browser("com.apple.TextEdit")) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- reading and building from other documents -------------------------------------------------

constexpr std::string_view kMinimalClasses =
    R"("pay": ["Pay"], "delete": ["delete"], "send": ["send"], "share": ["share"],
       "submit": ["submit"])";

std::string document(std::string_view classes, std::string_view shapes,
                     std::string_view browsers = R"(["Com.Example.Browser"])") {
  return std::string(R"({"browsers": )") + std::string(browsers) + R"(, "classWords": {)" +
         std::string(classes) + R"(}, "secretShapes": )" + std::string(shapes) + "}";
}

TEST(ParseActFile, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    std::string document;
    const char* error;
  };
  const Case cases[] = {
      {"missing browsers", R"({"classWords": {}, "secretShapes": []})", "missing field `browsers`"},
      {"repeated secretShapes",
       R"({"browsers": [], "classWords": {}, "secretShapes": [], "secretShapes": []})",
       "duplicate field `secretShapes`"},
      {"classWords is a list", R"({"browsers": [], "classWords": [], "secretShapes": []})",
       "`classWords`: invalid type"},
      {"class is not a list", document(R"("pay": "pay")", "[]"),
       "`classWords`: `pay`: invalid type"},
      {"word is a number", document(R"("pay": ["pay", 3])", "[]"),
       "`classWords`: `pay`: item 1: invalid type"},
      {"shape without re", document("", R"([{"kind": "x"}])"),
       "`secretShapes`: item 0: missing field `re`"},
      {"i is a string", document("", R"([{"kind": "x", "re": "x", "i": "true"}])"),
       "`secretShapes`: item 0: `i`: invalid type"},
      {"repeated kind", document("", R"([{"kind": "x", "kind": "y", "re": "x"}])"),
       "duplicate field `kind`"},
      {"browser is null", document("", "[]", "[null]"), "`browsers`: item 0: invalid type"},
  };
  for (const Case& c : cases) {
    auto file = parse_act_file(c.document);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_NE(file.error().message.find(c.error), std::string::npos)
        << c.name << ": " << file.error().message;
  }
}

TEST(ParseActFile, ShapeDefaultsAndIgnoredKeys) {
  auto file = parse_act_file(
      document(kMinimalClasses,
               R"([{"kind": "a", "re": "x", "note": 1}, {"kind": "b", "re": "y", "i": true}])"));
  ASSERT_TRUE(file.ok()) << file.error().message;
  ASSERT_EQ(file->secret_shapes.size(), 2u);
  EXPECT_FALSE(file->secret_shapes[0].i);
  EXPECT_TRUE(file->secret_shapes[1].i);
  EXPECT_EQ(file->browsers, std::vector<std::string>{"Com.Example.Browser"});
}

TEST(ActRulesCreate, AClassGivenTwiceKeepsItsLastList) {
  auto rules = ActRules::create(
      document(std::string(kMinimalClasses) + R"(, "pay": ["Buy"], "extra": ["ignored"])", "[]"));
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  EXPECT_EQ(rules->class_words[0], (WordSet{"buy"}));
  EXPECT_TRUE(rules->browsers.contains("com.example.browser"));
  EXPECT_TRUE(rules->secret_shapes.empty());
}

TEST(ActRulesCreate, ABrowserListDocumentAddsItsBrowsers) {
  auto rules = ActRules::create(document(kMinimalClasses, "[]"),
                                R"({"_doc": "x", "browsers": ["Web-Browser", "other"]})");
  ASSERT_TRUE(rules.ok()) << rules.error().message;
  EXPECT_TRUE(rules->browsers.contains("com.example.browser"));
  EXPECT_TRUE(rules->browsers.contains("web-browser"));
  auto broken = ActRules::create(document(kMinimalClasses, "[]"), R"({"browser": []})");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "linux-browsers.json is valid: missing field `browsers`");
}

TEST(ActRulesCreate, BuildErrors) {
  struct Case {
    const char* name;
    std::string document;
    std::string error;  // a prefix of the message
  };
  const Case cases[] = {
      {"not JSON", "{", "local-app-act.json is valid: "},
      {"missing key", R"({"browsers": [], "classWords": {}})",
       "local-app-act.json is valid: missing field `secretShapes`"},
      {"missing class",
       document(R"("pay": ["pay"], "delete": ["delete"], "send": ["send"], "submit": ["ok"])",
                "[]"),
       "classWords.share"},
      {"bad expression",
       document(kMinimalClasses, R"([{"kind": "broken", "re": "a{2"}, {"kind": "x", "re": "[z"}])"),
       "secret shape x: "},
  };
  for (const Case& c : cases) {
    auto rules = ActRules::create(c.document);
    ASSERT_FALSE(rules.ok()) << c.name;
    EXPECT_EQ(rules.error().message.substr(0, c.error.size()), c.error)
        << c.name << ": " << rules.error().message;
  }
}

}  // namespace
}  // namespace velmora
