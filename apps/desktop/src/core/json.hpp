// JSON for the shell: a strict reader that keeps members in document order (repeated keys
// included) and remembers how each number was written, so that record readers can refuse a
// repeated key, a fraction, an exponent, a sign or an out-of-width integer; a compact writer
// whose key order is the caller's; and the two-space pretty form of the state files.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace velmora::json {

class Value;
using Member = std::pair<std::string, Value>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;  // null
  static Value boolean(bool b);
  static Value string(std::string s);
  // A number from its JSON text, which must be valid JSON number syntax.
  static Value number_text(std::string text);
  static Value number(std::uint64_t n);
  static Value number(std::int64_t n);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return m_kind; }
  bool is_null() const { return m_kind == Kind::Null; }
  bool is_bool() const { return m_kind == Kind::Bool; }
  bool is_number() const { return m_kind == Kind::Number; }
  bool is_string() const { return m_kind == Kind::String; }
  bool is_array() const { return m_kind == Kind::Array; }
  bool is_object() const { return m_kind == Kind::Object; }

  bool as_bool() const { return m_bool; }
  // The content of a string, or the text of a number as written.
  const std::string& text() const { return m_text; }
  // An integer written without sign, fraction or exponent that fits in 64 bits.
  std::optional<std::uint64_t> as_u64() const;
  // An integer written without fraction or exponent that fits in a signed 64-bit integer.
  std::optional<std::int64_t> as_i64() const;
  double as_double() const;

  const std::vector<Value>& items() const { return m_items; }
  // Members in document order; a repeated key appears as often as it was written.
  const std::vector<Member>& members() const { return m_members; }
  std::vector<Member>& members() { return m_members; }
  // The last member with this key, or null when there is none.
  const Value* find(std::string_view key) const;

  // A short description for error texts: `string "abc"`, `integer 5`, `null`, `an object`…
  std::string describe() const;

 private:
  Kind m_kind = Kind::Null;
  bool m_bool = false;
  std::string m_text;
  std::vector<Value> m_items;
  std::vector<Member> m_members;
};

// Parses one JSON value; white space may surround it, anything else after it is an error.
// Nesting deeper than 128 levels and invalid UTF-8 are errors. Never throws.
Result<Value> parse(std::string_view text);

// Appends `s` as a JSON string: quotes, backslash and control characters escaped (\b \t \n \f \r
// or \u00XX), everything else as UTF-8.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

std::string to_compact(const Value& v);
// Two spaces a level, "key": value, "{}" and "[]" for empty containers, no final line feed.
std::string to_pretty(const Value& v);

// Compact writer for answers; commas are placed automatically, keys come in the caller's order.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(std::uint64_t n);
  Writer& number_signed(std::int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // A value that is already JSON text.
  Writer& raw(std::string_view json_text);
  Writer& value(const Value& v);

  const std::string& str() const { return m_out; }
  std::string take() { return std::move(m_out); }

 private:
  void before_value();
  std::string m_out;
  std::vector<bool> m_first;
  bool m_after_key = false;
};

// ---- strict record reading ------------------------------------------------------------------

// One known key of a record. The reader is called once with the key's value; a second
// occurrence of the key, or a required key that never appears, fails the whole record. Keys that
// no field names are skipped whatever they hold.
struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(const Value&)> read;
};

// Walks the members of `v` in document order against `fields`. Error texts name the key and the
// problem: "missing field `app`", "duplicate field `requestId`", "`depth`: invalid value: …".
Result<void> read_fields(const Value& v, std::span<const Field> fields);
Result<void> read_fields(const Value& v, std::initializer_list<Field> fields);

// Typed readers for one value; their errors say what was expected and what was found.
Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);

// A field read by one of the typed readers straight into `out`.
template <class T, class Reader>
Field field(std::string_view key, bool required, T& out, Reader reader) {
  return {key, required, [&out, reader](const Value& v) -> Result<void> {
            auto r = reader(v);
            if (!r) return std::move(r).error();
            out = std::move(r).value();
            return {};
          }};
}

// An optional field for which null counts as absent.
template <class T, class Reader>
Field nullable_field(std::string_view key, std::optional<T>& out, Reader reader) {
  return {key, false, [&out, reader](const Value& v) -> Result<void> {
            if (v.is_null()) return {};
            auto r = reader(v);
            if (!r) return std::move(r).error();
            out = std::move(r).value();
            return {};
          }};
}

}  // namespace velmora::json
