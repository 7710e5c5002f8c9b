/*
 * Converts the app-access records between JSON and their C++ types. Each enum has a word table in
 * the same order as its enumerators, so a word's index is its enum value and an enum value indexes
 * its word. word_to_enum and read_word parse words, and the *_word functions print them. The
 * request readers fill a default record key by key through json::read_fields, and the write_*
 * functions build the answer objects with json::Writer, inserting tree JSON text unchanged.
 */
#include "local_app/records.hpp"

namespace velmora {

namespace {

// Each table's order must match its enum declaration in records.hpp: here index 1 is Always and 2
// is Never, and the other tables follow their enums the same way.
constexpr std::string_view kPolicyWords[] = {"ask", "always", "never"};
constexpr std::string_view kReadWords[] = {"read",    "denied",    "refused",
                                           "expired", "no_access", "not_running"};
constexpr std::string_view kActWords[] = {"ok",          "stale",   "refused", "failed",
                                          "denied",      "blocked", "expired", "no_access",
                                          "not_running", "paused"};
constexpr std::string_view kVerbWords[] = {"press", "focus", "set_value", "menu"};

// A linear search for an exact, case-sensitive match, where the position found becomes the enum
// value. On a miss the error lists every word, e.g. for the policy table it ends with "expected
// `ask`, `always` or `never`".
template <class E, std::size_t N>
Result<E> word_to_enum(std::string_view word, const std::string_view (&words)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    // Puts a separator before every word but the first: ", " between words and " or " before the
    // last, since only there is i + 1 == N.
    if (i) expected += i + 1 == N ? " or " : ", ";
    expected.append("`").append(words[i]).append("`");
  }
  return Error{"unknown variant `" + std::string(word) + "`, expected " + expected};
}

// A word given as a string, or as an object with the word as its only key and null as value.
template <class E, std::size_t N>
Result<E> read_word(const json::Value& v, const std::string_view (&words)[N]) {
  if (v.is_string()) return word_to_enum<E>(v.text(), words);
  if (v.is_object()) {
    // Rejects {} and objects with two or more keys, so {"ask": null} is the only object form a
    // word can take.
    if (v.members().size() != 1) {
      return Error{"invalid value: an object with " + std::to_string(v.members().size()) +
                   " keys, expected an object with exactly one key"};
    }
    const auto& [key, value] = v.members().front();
    if (!value.is_null()) {
      return Error{"invalid type: " + value.describe() + ", expected null as the value of `" + key +
                   "`"};
    }
    return word_to_enum<E>(key, words);
  }
  return Error{"invalid type: " + v.describe() + ", expected a string or a one-key object"};
}

}  // namespace

// The reverse of word_to_enum: the enum's value is used as the index into the matching table.
std::string_view policy_word(Policy p) {
  return kPolicyWords[static_cast<int>(p)];
}
std::string_view read_outcome_word(ReadOutcome o) {
  return kReadWords[static_cast<int>(o)];
}
std::string_view act_outcome_word(ActOutcome o) {
  return kActWords[static_cast<int>(o)];
}
std::string_view verb_word(Verb v) {
  return kVerbWords[static_cast<int>(v)];
}

Result<Policy> policy_from_name(std::string_view word) {
  return word_to_enum<Policy>(word, kPolicyWords);
}

Result<Policy> read_policy_argument(const json::Value& v) {
  return read_word<Policy>(v, kPolicyWords);
}

Result<ReadRequest> read_read_request(const json::Value& v) {
  ReadRequest r;
  // requestId, botName, app, depth, maxNodes and expiresAtMs are required; tainted may be left
  // out, which keeps the struct default of true.
  TRY(json::read_fields(v, {
                               json::field("requestId", true, r.request_id, json::read_string),
                               json::field("botName", true, r.bot_name, json::read_string),
                               json::field("app", true, r.app, json::read_string),
                               json::field("depth", true, r.depth, json::read_u32),
                               json::field("maxNodes", true, r.max_nodes, json::read_u32),
                               json::field("expiresAtMs", true, r.expires_at_ms, json::read_u64),
                               json::field("tainted", false, r.tainted, json::read_bool),
                           }));
  return r;
}

Result<TargetSpec> read_target_spec(const json::Value& v) {
  TargetSpec t;
  TRY(json::read_fields(v, {
                               json::field("id", true, t.id, json::read_u32),
                               json::field("role", true, t.role, json::read_string),
                               json::field("title", true, t.title, json::read_string),
                               json::field("fingerprint", true, t.fingerprint, json::read_string),
                           }));
  return t;
}

Result<ActionSpec> read_action_spec(const json::Value& v) {
  ActionSpec a;
  TRY(json::read_fields(v, {
                               {"verb", true,
                                [&](const json::Value& x) -> Result<void> {
                                  // The verb accepts the same two shapes as a policy argument:
                                  // "press" or {"press": null}.
                                  a.verb = TRY(read_word<Verb>(x, kVerbWords));
                                  return {};
                                }},
                               json::nullable_field("id", a.id, json::read_u32),
                               json::nullable_field("text", a.text, json::read_string),
                               {"path", false,
                                [&](const json::Value& x) -> Result<void> {
                                  // Null or a missing key leaves path empty. Items are collected
                                  // into a local vector, so a non-string item returns its error
                                  // before a.path is touched.
                                  if (x.is_null()) return {};
                                  if (!x.is_array()) {
                                    return Error{"invalid type: " + x.describe() +
                                                 ", expected a list of strings"};
                                  }
                                  std::vector<std::string> items;
                                  items.reserve(x.items().size());
                                  for (const auto& item : x.items())
                                    items.push_back(TRY(json::read_string(item)));
                                  a.path = std::move(items);
                                  return {};
                                }},
                           }));
  return a;
}

Result<ActRequest> read_act_request(const json::Value& v) {
  ActRequest r;
  // action is required; target may be absent or null, and both leave it empty; tainted again
  // defaults to true.
  TRY(json::read_fields(v, {
                               json::field("requestId", true, r.request_id, json::read_string),
                               json::field("botName", true, r.bot_name, json::read_string),
                               json::field("app", true, r.app, json::read_string),
                               json::field("treeGen", true, r.tree_gen, json::read_string),
                               json::field("action", true, r.action, read_action_spec),
                               json::nullable_field("target", r.target, read_target_spec),
                               json::field("expiresAtMs", true, r.expires_at_ms, json::read_u64),
                               json::field("tainted", false, r.tainted, json::read_bool),
                           }));
  return r;
}

std::string write_ask_result(const AskResult& r) {
  json::Writer w;
  // grant is always written, as null when none is given, so the key is present in every answer.
  w.begin_object().key("outcome").string(r.outcome).key("grant");
  if (r.grant) {
    w.string(*r.grant);
  } else {
    w.null();
  }
  w.key("reason").string(r.reason).end_object();
  return w.take();
}

std::string write_read_result(const ReadResult& r) {
  json::Writer w;
  w.begin_object().key("requestId").string(r.request_id);
  w.key("outcome").string(read_outcome_word(r.outcome));
  // A non-read outcome carries reason ("" if unset) and no tree. A read carries policy "ask" and
  // the tree, inserted as raw JSON text rather than as a quoted string.
  if (r.outcome != ReadOutcome::Read) {
    w.key("reason").string(r.reason.value_or(""));
  } else {
    w.key("policy").string(policy_word(Policy::Ask));
    if (r.tree) w.key("tree").raw(*r.tree);
  }
  w.end_object();
  return w.take();
}

std::string write_act_result(const ActResult& r) {
  json::Writer w;
  w.begin_object().key("requestId").string(r.request_id);
  w.key("outcome").string(act_outcome_word(r.outcome));
  // reason appears for every outcome but ok, policy whenever it is set, and bundleId and tree only
  // for ok, each only when present.
  if (r.outcome != ActOutcome::Ok) w.key("reason").string(r.reason.value_or(""));
  if (r.policy) w.key("policy").string(policy_word(*r.policy));
  if (r.outcome == ActOutcome::Ok) {
    if (r.bundle_id) w.key("bundleId").string(*r.bundle_id);
    if (r.tree) w.key("tree").raw(*r.tree);
  }
  w.end_object();
  return w.take();
}

}  // namespace velmora
