// The action request reader: whatever JSON text arrives, a record it accepts is written back
// with the same keys and reads again as the same record; the class-word test runs on it.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "local_app/records.hpp"
#include "local_app_act/act_rules.hpp"
#include "request_round_trip.hpp"

using namespace velmora;

namespace {

// Compares every field `write_back` emits. The two targets match when both are absent, or when
// both are present with equal id, role, title and fingerprint. Absent against present never
// matches.
bool same(const ActRequest& a, const ActRequest& b) {
  const bool same_target =
      a.target.has_value() == b.target.has_value() &&
      (!a.target ||
       (a.target->id == b.target->id && a.target->role == b.target->role &&
        a.target->title == b.target->title && a.target->fingerprint == b.target->fingerprint));
  return a.request_id == b.request_id && a.bot_name == b.bot_name && a.app == b.app &&
         a.tree_gen == b.tree_gen && a.action.verb == b.action.verb && a.action.id == b.action.id &&
         a.action.text == b.action.text && a.action.path == b.action.path && same_target &&
         a.expires_at_ms == b.expires_at_ms && a.tainted == b.tainted;
}

// Writes the record with the keys the reader takes. The action's id, text and path are emitted
// only when set, so an absent optional stays absent on the re-read.
std::string write_back(const ActRequest& r) {
  json::Writer w;
  w.begin_object();
  w.key("requestId").string(r.request_id);
  w.key("botName").string(r.bot_name);
  w.key("app").string(r.app);
  w.key("treeGen").string(r.tree_gen);
  // The verb goes out as its word, so the re-read must map that word back to the same verb for
  // `same` to hold.
  w.key("action").begin_object().key("verb").string(verb_word(r.action.verb));
  if (r.action.id) w.key("id").number(*r.action.id);
  if (r.action.text) w.key("text").string(*r.action.text);
  if (r.action.path) {
    w.key("path").begin_array();
    for (const auto& item : *r.action.path) w.string(item);
    w.end_array();
  }
  w.end_object();
  if (r.target) {
    w.key("target").begin_object();
    w.key("id").number(r.target->id);
    w.key("role").string(r.target->role);
    w.key("title").string(r.target->title);
    w.key("fingerprint").string(r.target->fingerprint);
    w.end_object();
  } else {
    // An absent target is written as an explicit null, which the reader must take back as no
    // target for the round trip to pass.
    w.key("target").null();
  }
  w.key("expiresAtMs").number(r.expires_at_ms);
  w.key("tainted").boolean(r.tainted);
  w.end_object();
  return w.take();
}

}  // namespace

// Text that does not parse as JSON is skipped. Otherwise the shared helper reads, inspects, writes
// back and compares, and any broken property aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value.ok()) return 0;
  fuzz::check_request_round_trip(
      *value, [](const json::Value& v) { return read_act_request(v); }, write_back, same,
      [](const ActRequest& request) { (void)action_has_class_word(request); });
  return 0;
}
