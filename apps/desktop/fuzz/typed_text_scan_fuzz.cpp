// The scan of text a Bot wants to type: invisible characters never change its verdict, and a
// verdict is always one of the known kinds.
#include <cstdint>
#include <string>

#include "char_count.hpp"
#include "fuzz_check.hpp"
#include "local_app/text_rules.hpp"
#include "local_app_act/act_rules.hpp"
#include "local_app_act/typed_text_scan.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string stripped = strip_invisible_chars(text);
  FUZZ_CHECK(fuzz::char_count(stripped) <= fuzz::char_count(text));
  FUZZ_CHECK(strip_invisible_chars(stripped) == stripped);
  if (fuzz::valid_utf8(text)) FUZZ_CHECK(fuzz::valid_utf8(stripped));

  const auto kind = typed_text_secret_kind(text);
  FUZZ_CHECK(typed_text_secret_kind(stripped) == kind);
  if (kind) {
    bool known = *kind == "card";
    for (const auto& shape : act_rules().secret_shapes) known = known || shape.kind == *kind;
    FUZZ_CHECK(known);
    FUZZ_CHECK(!secret_refusal_message(*kind).empty());
  }

  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  (void)luhn_passes(digits);
  return 0;
}
