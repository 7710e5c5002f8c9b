// json::parse on arbitrary bytes: never crashes, accepts only well-formed UTF-8, and what it
// accepts survives the compact and pretty writers unchanged.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_check.hpp"

using namespace velmora;

namespace {

void touch(const json::Value& v) {
  (void)v.describe();
  switch (v.kind()) {
    case json::Kind::Number:
      (void)v.as_u64();
      (void)v.as_i64();
      (void)v.as_double();
      (void)json::read_u32(v);
      break;
    case json::Kind::Array:
      for (const auto& item : v.items()) touch(item);
      break;
    case json::Kind::Object:
      for (const auto& [key, value] : v.members()) {
        FUZZ_CHECK(v.find(key) != nullptr);
        touch(value);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // Any valid text written as a JSON string reads back as itself.
  if (fuzz::valid_utf8(text)) {
    auto back = json::parse(json::quoted(text));
    FUZZ_CHECK(back.ok() && back->is_string() && back->text() == text);
  }

  auto parsed = json::parse(text);
  if (!parsed.ok()) return 0;
  FUZZ_CHECK(fuzz::valid_utf8(text));
  touch(*parsed);

  const std::string compact = json::to_compact(*parsed);
  auto again = json::parse(compact);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(json::to_compact(*again) == compact);

  auto from_pretty = json::parse(json::to_pretty(*parsed));
  FUZZ_CHECK(from_pretty.ok());
  FUZZ_CHECK(json::to_compact(*from_pretty) == compact);

  json::Writer writer;
  writer.value(*parsed);
  FUZZ_CHECK(writer.str() == compact);
  return 0;
}
