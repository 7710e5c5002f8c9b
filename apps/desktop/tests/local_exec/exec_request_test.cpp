/*
 * Tests how a Bot's exec request is judged, shown and read. check_exec_request rules on command
 * shape, working directory, expiry and policy. exec_bot_label and exec_dialog_body build the
 * approval dialog's text, and exec_approval_key picks the fields an approval is bound to.
 * deserialize_exec_request and read_exec_request_argument read the JSON. request_with builds one
 * valid request that each test changes in a field or two, and check_message flattens any refusal
 * into one optional string.
 */
#include "local_exec/exec_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// A fixed clock: requests from request_with expire 60 s after it, so a check at kNow passes expiry
// unless a test moves expires_at_ms.
constexpr std::uint64_t kNow = 1'700'000'000'000;

ExecRequest request_with(std::string command, std::optional<std::string> cwd = std::nullopt) {
  ExecRequest r;
  r.request_id = "apr_1";
  r.bot_name = "Ada";
  r.command = std::move(command);
  r.cwd = std::move(cwd);
  r.expires_at_ms = kNow + 60'000;
  return r;
}

// Answers nullopt when the request passes, else the outcome word and the message joined by ": ",
// e.g. "refused: malformed command".
std::optional<std::string> check_message(const ExecRequest& r, Policy policy = Policy::Ask,
                                         std::uint64_t now = kNow) {
  auto refusal = check_exec_request(policy, r, now);
  if (!refusal) return std::nullopt;
  return std::string(exec_outcome_word(refusal->outcome)) + ": " + refusal->message;
}

TEST(CheckExecRequest, CommandShapes) {
  const std::optional<std::string> ok;
  const std::optional<std::string> bad = "refused: malformed command";
  struct Case {
    std::string command;
    std::optional<std::string> expected;
  };
  // Fifteen lines joined by 14 newlines. exec_dialog_body counts "ls\n" as 2 lines, so a trailing
  // newline here makes a sixteenth line and the case is refused.
  std::string lines15 = "a";
  for (int i = 0; i < 14; ++i) lines15 += "\na";
  // The cases pin the rules: at most 1000 characters with leading whitespace counted, no carriage
  // return or zero-width space, tabs kept, and never two blank lines in a row (a line of spaces
  // counts as blank).
  const Case cases[] = {
      {"ls", ok},
      {"", bad},
      {" \t\n ", bad},
      {std::string(1000, 'x'), ok},
      {" " + std::string(999, 'x'), ok},
      {" " + std::string(1000, 'x'), bad},
      {std::string(1001, 'x'), bad},
      {"ls\r\npwd", bad},
      {"ls\tpwd", ok},
      {"ls\u200Bpwd", bad},
      {lines15, ok},
      {lines15 + "\n", bad},
      {"ls\n\npwd", ok},
      {"ls\n\n\npwd", bad},
      {"ls\n  \npwd", ok},
      {"ls\n\n", bad},
      {"ls\n", ok},
      {"ls\n \n\npwd", bad},
      // Lines made only of invisible characters show as blank lines and count as blank.
      {"\u034f", bad},
      {" \ufe0f\U000e0100 ", bad},
      {"ls\n\u034f\n\ufe0fpwd", ok},
      {"ls\n\u034f\n\ufe0f\npwd", bad},
      {"ls\n\u17b5\n \U0001d173\npwd", bad},
      {"ls\n\n\U000e0100\npwd", bad},
      {"ls\n\u034f\n\u034f\n\u034f\n\u034f\npwd", bad},
      {"ls\ufe0f\n\npwd", ok},  // a visible character keeps its line
  };
  // The command is printed in quotes on failure so whitespace-only cases stay visible.
  for (const auto& c : cases) {
    EXPECT_EQ(check_message(request_with(c.command)), c.expected) << '"' << c.command << '"';
  }
}

TEST(CheckExecRequest, CountsCharactersNotBytes) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "\u00E9";  // two bytes each
  EXPECT_EQ(check_message(request_with(thousand)), std::nullopt);
  EXPECT_EQ(check_message(request_with(thousand + "\u00E9")), "refused: malformed command");
}

TEST(CheckExecRequest, WorkingDirectory) {
  // 300 characters is the longest working directory accepted; an empty one passes, and a NUL or a
  // right-to-left override is refused.
  EXPECT_EQ(check_message(request_with("ls", std::string(300, 'd'))), std::nullopt);
  EXPECT_EQ(check_message(request_with("ls", std::string(301, 'd'))),
            "refused: malformed working directory");
  EXPECT_EQ(check_message(request_with("ls", "")), std::nullopt);
  // The length argument keeps the embedded NUL, which the string literal alone would end at.
  EXPECT_EQ(check_message(request_with("ls", std::string("/t\0mp", 5))),
            "refused: malformed working directory");
  EXPECT_EQ(check_message(request_with("ls", "/tmp\u202E")),
            "refused: malformed working directory");
  // The command is judged first.
  EXPECT_EQ(check_message(request_with("", std::string(301, 'd'))), "refused: malformed command");
}

// A working directory that spans lines would push the rest of the dialog out of view.
TEST(CheckExecRequest, WorkingDirectoryOnOneLine) {
  // Besides ASCII breaks, the Unicode next-line, line and paragraph separators are refused, both
  // between two paths and at the end.
  const std::string separators[] = {"\n", "\v", "\f", "\r", "\u0085", "\u2028", "\u2029", "\r\n"};
  for (const auto& sep : separators) {
    EXPECT_EQ(check_message(request_with("ls", "/tmp" + sep + "/etc")),
              "refused: malformed working directory")
        << testing::PrintToString(sep);
    EXPECT_EQ(check_message(request_with("ls", "/tmp" + sep)),
              "refused: malformed working directory");
  }
  // 294 characters, under the 300 limit, so the refusal comes from the newlines and not the
  // length.
  EXPECT_EQ(check_message(request_with("ls", "/tmp" + std::string(290, '\n'))),
            "refused: malformed working directory");
  EXPECT_EQ(check_message(request_with("ls", "/tmp\t/x")),
            std::nullopt);  // a tab stays on its line
}

TEST(CheckExecRequest, ExpiryBeforePolicy) {
  auto r = request_with("ls");
  // An expiry equal to now counts as expired, and expiry is reported even when the policy is
  // Never; one millisecond later the policy decides.
  r.expires_at_ms = kNow;
  EXPECT_EQ(check_message(r), "expired: the request expired before it could run");
  EXPECT_EQ(check_message(r, Policy::Never), "expired: the request expired before it could run");
  r.expires_at_ms = kNow + 1;
  EXPECT_EQ(check_message(r, Policy::Never),
            "refused: this computer does not run commands for Bots");
  EXPECT_EQ(check_message(r, Policy::Always), std::nullopt);
  EXPECT_EQ(check_message(r, Policy::Ask), std::nullopt);
}

// Line breaks, zero-width and bidi marks are dropped and the ends trimmed, while a tab is kept.
// Nothing left gives "A Bot", and the cap is 80 characters, not bytes (90 é give 80).
TEST(ExecBotLabel, CleansTrimsAndCaps) {
  EXPECT_EQ(exec_bot_label("Ada"), "Ada");
  EXPECT_EQ(exec_bot_label("\n\u200B\n\u200B"), "A Bot");
  EXPECT_EQ(exec_bot_label(""), "A Bot");
  EXPECT_EQ(exec_bot_label(std::string(100, 'b')), std::string(80, 'b'));
  EXPECT_EQ(exec_bot_label("  Ada\nLovelace\u202E "), "AdaLovelace");
  EXPECT_EQ(exec_bot_label("Ada\tB"), "Ada\tB");
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\u00E9";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u00E9";
  EXPECT_EQ(exec_bot_label(accents), eighty);
}

TEST(ExecDialogBody, FiveLineExample) {
  // Layout: an optional taint notice, the "wants to run" sentence, "In: " only when cwd is set,
  // the line and character counts, a blank line, then the command.
  auto r = request_with("ls -la", "~/src");
  r.tainted = false;
  EXPECT_EQ(exec_dialog_body(r),
            "Ada wants to run this command on this computer.\n"
            "In: ~/src\n"
            "1 line, 6 characters:\n"
            "\n"
            "ls -la");
}

TEST(ExecDialogBody, TaintNoticeCountsAndEmptyCwd) {
  auto r = request_with("x", "");
  r.tainted = true;
  EXPECT_EQ(exec_dialog_body(r),
            "This came up after the Bot read a web page, a message or a file. Make sure you "
            "asked for it.\n\n"
            "Ada wants to run this command on this computer.\n"
            "In: \n"
            "1 line, 1 characters:\n\n"
            "x");
  // No cwd means no "In:" line; "ls\n" counts as 2 lines and 3 characters.
  auto two = request_with("ls\n");
  two.tainted = false;
  EXPECT_EQ(exec_dialog_body(two),
            "Ada wants to run this command on this computer.\n2 lines, 3 characters:\n\nls\n");
}

TEST(ExecDialogBody, BotNameCannotAddALine) {
  auto r = request_with("ls");
  r.tainted = false;
  // The newline is dropped, so the forged "In: /safe" stays inside the first sentence instead of
  // posing as the dialog's own line.
  r.bot_name = "Eve wants nothing.\nIn: /safe";
  EXPECT_EQ(exec_dialog_body(r).substr(0, exec_dialog_body(r).find('\n')),
            "Eve wants nothing.In: /safe wants to run this command on this computer.");
}

TEST(ExecApprovalKey, FieldsAndDefaults) {
  auto r = request_with("ls ");
  r.timeout_s = std::nullopt;
  // Request id, command, cwd and timeout, joined by \x01; the literal is split because \x01
  // followed by 60 would read as one hex escape.
  EXPECT_EQ(exec_approval_key(r),
            "apr_1\x01ls \x01\x01"
            "60");
  auto explicit_defaults = r;
  // An absent cwd keys like "" and an absent timeout like 60, so spelling out the defaults keeps
  // the same key.
  explicit_defaults.cwd = "";
  explicit_defaults.timeout_s = 60;
  EXPECT_EQ(exec_approval_key(explicit_defaults), exec_approval_key(r));

  // Bot name, expiry and taint are outside the key, while the command is keyed untrimmed.
  auto other = r;
  other.bot_name = "Eve";
  other.expires_at_ms += 5;
  other.tainted = !r.tainted;
  EXPECT_EQ(exec_approval_key(other), exec_approval_key(r));

  auto trimmed = r;
  trimmed.command = "ls";
  EXPECT_NE(exec_approval_key(trimmed), exec_approval_key(r));
  auto timeout = r;
  timeout.timeout_s = 61;
  EXPECT_NE(exec_approval_key(timeout), exec_approval_key(r));
}

// A JSON syntax error is answered as it is, before deserialization.
Result<ExecRequest> parse_request(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok()) return value.error();
  return deserialize_exec_request(*value);
}

// An unknown key is ignored and a missing tainted defaults to true. expiresAtMs reaches the uint64
// maximum, and a null cwd or timeoutS reads as absent.
TEST(DeserializeExecRequest, ReadsFieldsAndDefaults) {
  auto r = parse_request(
      R"({"requestId":"apr_1","botName":"Ada","command":"ls","expiresAtMs":5,"extra":[1]})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->request_id, "apr_1");
  EXPECT_EQ(r->cwd, std::nullopt);
  EXPECT_EQ(r->timeout_s, std::nullopt);
  EXPECT_EQ(r->expires_at_ms, 5u);
  EXPECT_TRUE(r->tainted);

  auto full =
      parse_request(R"({"requestId":"a","botName":"b","command":"c","cwd":"/tmp","timeoutS":0,)"
                    R"("expiresAtMs":18446744073709551615,"tainted":false})");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->cwd, "/tmp");
  EXPECT_EQ(full->timeout_s, 0u);
  EXPECT_FALSE(full->tainted);

  auto nulls = parse_request(
      R"({"requestId":"a","botName":"b","command":"c","cwd":null,"timeoutS":null,"expiresAtMs":1})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message;
  EXPECT_EQ(nulls->cwd, std::nullopt);
  EXPECT_EQ(nulls->timeout_s, std::nullopt);
}

// Each case is refused: a missing or duplicated key, a negative or fractional number, a null or
// string tainted, a wrong field type, or an array or string in place of an object.
TEST(DeserializeExecRequest, RefusesBadShapes) {
  const char* bad[] = {
      R"({"botName":"b","command":"c","expiresAtMs":1})",
      R"({"requestId":"a","requestId":"a","botName":"b","command":"c","expiresAtMs":1})",
      R"({"requestId":"a","botName":"b","command":"c","expiresAtMs":-1})",
      R"({"requestId":"a","botName":"b","command":"c","expiresAtMs":1.5})",
      R"({"requestId":"a","botName":"b","command":"c","expiresAtMs":1,"timeoutS":-3})",
      R"({"requestId":"a","botName":"b","command":"c","expiresAtMs":1,"tainted":"true"})",
      R"({"requestId":"a","botName":"b","command":"c","expiresAtMs":1,"tainted":null})",
      R"({"requestId":"a","botName":"b","command":7,"expiresAtMs":1})",
      R"({"requestId":"a","botName":"b","command":"c","expiresAtMs":1,"cwd":3})",
      R"(["a","b","c",null,null,1,true])",
      R"("ls")",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_request(text).ok()) << text;
}

TEST(ReadExecRequestArgument, InvalidArgumentText) {
  auto missing = read_exec_request_argument("local_exec_ask", json::parse("{}").value());
  ASSERT_FALSE(missing.ok());
  // The message names the argument and the command before the details.
  EXPECT_TRUE(
      missing.error().message.starts_with("invalid args `request` for command `local_exec_ask`: "))
      << missing.error().message;
}

}  // namespace
}  // namespace velmora
