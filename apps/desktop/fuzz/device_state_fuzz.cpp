// Reading local-exec.json's text: a state it accepts is written and read again unchanged.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "local_exec/device.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = parse_device_state(fuzz::as_text(data, size));
  if (!state.ok()) {
    FUZZ_CHECK(!state.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(fuzz::valid_utf8(state->device_id));
  auto again = parse_device_state(device_state_text(*state));
  FUZZ_CHECK(again.ok() && *again == *state);
  return 0;
}
