/*
 * Validates a Bot's command request, builds the confirmation dialog's text and the approval key,
 * and runs the ask command. The ask takes LocalExec's op_lock, checks the request, shows the
 * dialog, checks expiry again and only then issues a grant keyed by exec_approval_key.
 * local_exec_run redeems that grant with a key rebuilt from the request it is given, so the two
 * commands must agree on every field the key covers.
 */
#include "local_exec/exec_request.hpp"

#include <vector>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "local_app/confirm.hpp"
#include "local_app/text_rules.hpp"
#include "local_exec/device.hpp"
#include "platform/app_context.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTaintNotice =
    "This came up after the Bot read a web page, a message or a file. Make sure you asked for it.";

// Counts the characters Utf8Chars yields rather than bytes, so the limits below are in characters.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (Utf8Char c : Utf8Chars(text)) {
    (void)c;
    ++n;
  }
  return n;
}

// Blank: nothing but white space and invisible characters, so the line shows as empty.
bool is_blank(std::string_view line) {
  return is_blank_text(line);
}

// Line feed, vertical tab, form feed, carriage return, next line, line and paragraph separator:
// any of them would show the working directory on more than one line.
bool is_line_separator(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool has_line_separator(std::string_view text) {
  for (Utf8Char c : Utf8Chars(text)) {
    if (is_line_separator(c.code_point)) return true;
  }
  return false;
}

// Splits on '\n' only. Text without one gives one line, and "" gives one empty line. A trailing
// '\n' adds an empty last line, so "a\nb\n" gives "a", "b", "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// The checks run in order and the first hit decides. Two blank lines in a row are refused:
// "ls\n\n\nrm" splits into "ls", "", "", "rm", and "ls\n\n" into "ls", "", "".
bool command_is_malformed(std::string_view command) {
  if (is_blank(command)) return true;
  if (char_count(command) > kExecCommandMaxChars) return true;
  if (!is_safe_text(command)) return true;
  auto lines = split_lines(command);
  // Only line feeds count toward the 15-line limit here. The working directory instead rejects
  // every separator.
  if (lines.size() > kExecCommandMaxLines) return true;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_blank(lines[i - 1]) && is_blank(lines[i])) return true;
  }
  return false;
}

bool cwd_is_malformed(const std::optional<std::string>& cwd) {
  // An absent cwd passes here. It falls back to home only when the run resolves it.
  if (!cwd) return false;
  return char_count(*cwd) > kExecCwdMaxChars || !is_safe_text(*cwd) || has_line_separator(*cwd);
}

}  // namespace

std::string_view exec_outcome_word(ExecOutcome outcome) {
  switch (outcome) {
    case ExecOutcome::Ran:
      return "ran";
    case ExecOutcome::Denied:
      return "denied";
    case ExecOutcome::Refused:
      return "refused";
    case ExecOutcome::Expired:
      return "expired";
  }
  // Reached only for a value outside the four enumerators.
  return "refused";
}

void write_exec_outcome(json::Writer& writer, ExecOutcome outcome) {
  writer.key("outcome").string(exec_outcome_word(outcome));
}

Result<ExecRequest> deserialize_exec_request(const json::Value& value) {
  if (!value.is_object())
    return make_error("invalid type: " + value.describe() + ", expected an object");
  ExecRequest r;
  // TRY returns on the first failing field, so r is only returned whole.
  TRY(json::read_fields(value,
                        {
                            json::field("requestId", true, r.request_id, json::read_string),
                            json::field("botName", true, r.bot_name, json::read_string),
                            json::field("command", true, r.command, json::read_string),
                            json::nullable_field("cwd", r.cwd, json::read_string),
                            json::nullable_field("timeoutS", r.timeout_s, json::read_u64),
                            json::field("expiresAtMs", true, r.expires_at_ms, json::read_u64),
                            json::field("tainted", false, r.tainted, json::read_bool),
                        }));
  return r;
}

Result<ExecRequest> read_exec_request_argument(std::string_view command, const json::Value& args) {
  return read_argument(args, command, "request", deserialize_exec_request);
}

// The malformed checks come first, so a malformed request that has also expired is Refused, not
// Expired. now_ms equal to expires_at_ms already counts as expired.
std::optional<ExecRefusal> check_exec_request(Policy policy, const ExecRequest& request,
                                              std::uint64_t now_ms) {
  if (command_is_malformed(request.command)) {
    return ExecRefusal{ExecOutcome::Refused, std::string(kMalformedCommand)};
  }
  if (cwd_is_malformed(request.cwd)) {
    return ExecRefusal{ExecOutcome::Refused, std::string(kMalformedCwd)};
  }
  if (now_ms >= request.expires_at_ms) {
    return ExecRefusal{ExecOutcome::Expired, std::string(kRequestExpired)};
  }
  if (policy == Policy::Never) {
    return ExecRefusal{ExecOutcome::Refused, std::string(kExecPolicyNever)};
  }
  return std::nullopt;
}

// Filters characters first, then trims, then cuts. Leading spaces therefore use none of the 80
// characters. A dropped line feed joins its neighbours: "  Ada\nBot " gives "AdaBot".
std::string exec_bot_label(std::string_view bot_name) {
  std::string kept;
  for (Utf8Char c : Utf8Chars(bot_name)) {
    std::string_view bytes = bot_name.substr(c.offset, c.size);
    if (c.code_point == U'\n' || !is_safe_text(bytes)) continue;
    kept.append(bytes);
  }
  std::string_view trimmed = trim_white_space(kept);
  std::string label;
  std::size_t n = 0;
  for (Utf8Char c : Utf8Chars(trimmed)) {
    // n counts characters appended so far. The break comes on the 81st, so at most 80 are kept.
    if (n++ == kExecBotLabelChars) break;
    label.append(trimmed.substr(c.offset, c.size));
  }
  if (label.empty()) return "A Bot";
  return label;
}

std::string exec_dialog_body(const ExecRequest& request) {
  std::string body;
  if (request.tainted) body.append(kTaintNotice).append("\n\n");
  body.append(exec_bot_label(request.bot_name));
  body.append(" wants to run this command on this computer.\n");
  // The cwd is shown as requested, not resolved: "~" stays "~".
  if (request.cwd) body.append("In: ").append(*request.cwd).append("\n");
  // Uses split_lines, so "ls\n" reads "2 lines, 3 characters", with the newline counted as a
  // character.
  std::size_t lines = split_lines(request.command).size();
  body.append(std::to_string(lines)).append(" line");
  if (lines != 1) body.append("s");
  body.append(", ").append(std::to_string(char_count(request.command))).append(" characters:\n\n");
  body.append(request.command);
  return body;
}

// Any change to the id, command, cwd or timeout yields another key, so the grant will not redeem.
// An absent cwd keys like "", and an absent timeout like 60. The bot name, the taint flag and the
// expiry are not part of the key.
std::string exec_approval_key(const ExecRequest& request) {
  constexpr std::string_view kSep = "\x01";
  std::string key = request.request_id;
  key.append(kSep).append(request.command);
  key.append(kSep).append(request.cwd.value_or(""));
  key.append(kSep).append(std::to_string(request.timeout_s.value_or(kExecDefaultTimeoutS)));
  return key;
}

std::string issue_exec_grant(LocalExec& local_exec, const ExecRequest& request) {
  return local_exec.grants.issue(exec_approval_key(request), MonotonicClock::now());
}

namespace {

// A grant is passed only on the approved path. Every refusal passes nullopt and a reason.
std::string write_exec_ask_result(ExecOutcome outcome, std::optional<std::string> grant,
                                  std::string_view reason) {
  return write_ask_result(
      AskResult{std::string(exec_outcome_word(outcome)), std::move(grant), std::string(reason)});
}

}  // namespace

asio::awaitable<Result<std::string>> local_exec_ask(AppContext& app, json::Value args) {
  auto request_arg = read_exec_request_argument("local_exec_ask", args);
  if (!request_arg.ok()) co_return std::move(request_arg).error();
  const ExecRequest& request = *request_arg;
  LocalExec& local_exec = app.local_exec;
  // The lock is held through the dialog, so any other operation taking op_lock waits until the
  // user answers.
  AsyncMutex::Guard op = co_await local_exec.op_lock.lock();

  Policy policy = exec_status(local_exec).policy;
  if (auto refusal = check_exec_request(policy, request, now_ms())) {
    co_return write_exec_ask_result(refusal->outcome, std::nullopt, refusal->message);
  }

  std::string body = exec_dialog_body(request);
  // The body ends with the command, unchanged.
  std::size_t command_from = body.size() - request.command.size();
  // The run's supervisor starts while the user reads the dialog. (The pool's threads are joined
  // before the state they work on goes away.)
  spawn::SupervisorSlot& supervisors = local_exec.supervisors;
  asio::post(app.runtime.pool(), [&supervisors] { supervisors.prepare(); });
  platform::MessageDialog dialog{std::string(kExecDialogTitle), std::move(body),
                                 std::string(kExecOkLabel), std::string(kExecDenyLabel),
                                 command_from};
  const bool approved = co_await confirm_dialog(app.services, std::move(dialog));
  if (!approved) {
    co_return write_exec_ask_result(ExecOutcome::Denied, std::nullopt, kUserDenied);
  }
  // The user may answer after the request has expired. An approval given too late issues no grant.
  if (now_ms() >= request.expires_at_ms) {
    co_return write_exec_ask_result(ExecOutcome::Expired, std::nullopt, kRequestExpired);
  }
  // "Ran" here means approved with a grant. The command itself runs later, when local_exec_run
  // redeems the grant.
  std::string grant = issue_exec_grant(local_exec, request);
  co_return write_exec_ask_result(ExecOutcome::Ran, grant, "");
}

}  // namespace velmora
