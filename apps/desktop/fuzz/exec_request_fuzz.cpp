// The command request reader and what the ask does with an accepted record before any dialog:
// the checks, the dialog body, the Bot's label and the approval key. An accepted record written
// back reads again as the same record.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "local_app/text_rules.hpp"
#include "local_exec/exec_request.hpp"
#include "request_round_trip.hpp"

using namespace velmora;

namespace {

bool same(const ExecRequest& a, const ExecRequest& b) {
  return a.request_id == b.request_id && a.bot_name == b.bot_name && a.command == b.command &&
         a.cwd == b.cwd && a.timeout_s == b.timeout_s && a.expires_at_ms == b.expires_at_ms &&
         a.tainted == b.tainted;
}

std::string write_back(const ExecRequest& r) {
  json::Writer w;
  w.begin_object();
  w.key("requestId").string(r.request_id);
  w.key("botName").string(r.bot_name);
  w.key("command").string(r.command);
  if (r.cwd) w.key("cwd").string(*r.cwd);
  if (r.timeout_s) w.key("timeoutS").number(*r.timeout_s);
  w.key("expiresAtMs").number(r.expires_at_ms);
  w.key("tainted").boolean(r.tainted);
  w.end_object();
  return w.take();
}

// What the ask does with an accepted record before any dialog.
void inspect(const ExecRequest& request) {
  for (Policy policy : {Policy::Ask, Policy::Always, Policy::Never}) {
    (void)check_exec_request(policy, request, 0);
    (void)check_exec_request(policy, request, UINT64_MAX);
  }
  const std::string label = exec_bot_label(request.bot_name);
  FUZZ_CHECK(!label.empty() && is_safe_text(label) && label.find('\n') == std::string::npos);
  FUZZ_CHECK(fuzz::valid_utf8(label));
  (void)exec_dialog_body(request);
  (void)exec_approval_key(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value.ok()) return 0;
  (void)read_exec_request_argument("local_exec_ask", *value);
  fuzz::check_request_round_trip(
      *value, [](const json::Value& v) { return deserialize_exec_request(v); }, write_back, same,
      inspect);
  return 0;
}
