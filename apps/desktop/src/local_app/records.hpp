// The records that travel between the web client and the app-access commands: the two requests,
// the answers of the ask and run commands, the outcome words and the policy word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_context.hpp"

namespace velmora {

enum class Policy : std::uint8_t { Ask = 0, Always = 1, Never = 2 };

std::string_view policy_word(Policy p);
// Exactly "ask", "always" or "never"; any other word is an error naming the three.
Result<Policy> policy_from_name(std::string_view word);
// A policy argument: a JSON string holding the word, or an object whose only key is the word
// and whose value is null.
Result<Policy> read_policy_argument(const json::Value& v);

enum class ReadOutcome : std::uint8_t { Read, Denied, Refused, Expired, NoAccess, NotRunning };
enum class ActOutcome : std::uint8_t {
  Ok,
  Stale,
  Refused,
  Failed,
  Denied,
  Blocked,
  Expired,
  NoAccess,
  NotRunning,
  Paused,
};
std::string_view read_outcome_word(ReadOutcome o);
std::string_view act_outcome_word(ActOutcome o);

struct ReadRequest {
  std::string request_id;
  std::string bot_name;
  std::string app;
  std::uint32_t depth = 0;
  std::uint32_t max_nodes = 0;
  std::uint64_t expires_at_ms = 0;
  bool tainted = true;  // absent means true
};

enum class Verb : std::uint8_t { Press = 0, Focus = 1, SetValue = 2, Menu = 3 };
std::string_view verb_word(Verb v);

struct ActionSpec {
  Verb verb = Verb::Press;
  std::optional<std::uint32_t> id;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> path;
};

struct TargetSpec {
  std::uint32_t id = 0;
  std::string role;
  std::string title;
  std::string fingerprint;
};

struct ActRequest {
  std::string request_id;
  std::string bot_name;
  std::string app;
  std::string tree_gen;
  ActionSpec action;
  std::optional<TargetSpec> target;  // absent and null both mean no target
  std::uint64_t expires_at_ms = 0;
  bool tainted = true;
};

// Readers: the whole record or an error naming the key and the problem.
Result<ReadRequest> read_read_request(const json::Value& v);
Result<ActRequest> read_act_request(const json::Value& v);
Result<ActionSpec> read_action_spec(const json::Value& v);
Result<TargetSpec> read_target_spec(const json::Value& v);

// Answer of the ask commands: `outcome` is the outcome word; `grant` null when none is given;
// `reason` empty when a grant is given.
struct AskResult {
  std::string outcome;
  std::optional<std::string> grant;
  std::string reason;
};

// Answer of local_app_run. `tree` is the JSON text of the window tree, present only for "read";
// `reason` only otherwise.
struct ReadResult {
  std::string request_id;
  ReadOutcome outcome = ReadOutcome::Read;
  std::optional<std::string> reason;
  std::optional<std::string> tree;
};

// Answer of local_app_act_run. `policy` is present when the action job ran; `bundle_id` and
// `tree` (JSON text of the delta tree) only for "ok".
struct ActResult {
  std::string request_id;
  ActOutcome outcome = ActOutcome::Ok;
  std::optional<std::string> reason;
  std::optional<Policy> policy;
  std::optional<std::string> bundle_id;
  std::optional<std::string> tree;
};

std::string write_ask_result(const AskResult& r);
std::string write_read_result(const ReadResult& r);
std::string write_act_result(const ActResult& r);

}  // namespace velmora
