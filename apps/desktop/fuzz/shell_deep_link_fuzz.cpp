// The shell's own check of a delivered deep-link payload: whatever arrives, only a JSON array of
// strings passes, and passing it again in the compact form gives the same answer.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "lib/events.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool accepted = is_deep_link_payload(text);
  auto value = json::parse(text);
  if (!value.ok()) {
    FUZZ_CHECK(!accepted);
    return 0;
  }
  if (accepted) {
    FUZZ_CHECK(value->is_array());
    for (const auto& item : value->items()) FUZZ_CHECK(item.is_string());
  }
  FUZZ_CHECK(is_deep_link_payload(json::to_compact(*value)) == accepted);
  return 0;
}
