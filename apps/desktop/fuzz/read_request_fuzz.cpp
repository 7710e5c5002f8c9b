// The read request reader: whatever JSON text arrives, a record it accepts is written back with
// the same keys and reads again as the same record.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "local_app/records.hpp"
#include "request_round_trip.hpp"

using namespace velmora;

namespace {

bool same(const ReadRequest& a, const ReadRequest& b) {
  return a.request_id == b.request_id && a.bot_name == b.bot_name && a.app == b.app &&
         a.depth == b.depth && a.max_nodes == b.max_nodes && a.expires_at_ms == b.expires_at_ms &&
         a.tainted == b.tainted;
}

std::string write_back(const ReadRequest& r) {
  json::Writer w;
  w.begin_object();
  w.key("requestId").string(r.request_id);
  w.key("botName").string(r.bot_name);
  w.key("app").string(r.app);
  w.key("depth").number(r.depth);
  w.key("maxNodes").number(r.max_nodes);
  w.key("expiresAtMs").number(r.expires_at_ms);
  w.key("tainted").boolean(r.tainted);
  w.end_object();
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value.ok()) return 0;
  fuzz::check_request_round_trip(
      *value, [](const json::Value& v) { return read_read_request(v); }, write_back, same,
      [](const ReadRequest&) {});
  return 0;
}
