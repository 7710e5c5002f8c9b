// The policy argument: a word or an object whose only key is the word. What it accepts is one of
// the three words, and the word itself reads back as the same policy.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "local_app/records.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto policy = policy_from_name(text); policy.ok()) FUZZ_CHECK(policy_word(*policy) == text);

  auto value = json::parse(text);
  if (!value.ok()) return 0;
  auto policy = read_policy_argument(*value);
  if (!policy.ok()) {
    FUZZ_CHECK(!policy.error().message.empty());
    return 0;
  }
  const std::string word(policy_word(*policy));
  auto as_string = read_policy_argument(json::Value::string(word));
  FUZZ_CHECK(as_string.ok() && *as_string == *policy);
  auto as_object = read_policy_argument(json::Value::object({{word, json::Value()}}));
  FUZZ_CHECK(as_object.ok() && *as_object == *policy);
  return 0;
}
