/*
 * Provides JSON values, a strict recursive-descent parser, two writers and field-by-field record
 * reading. Numbers keep their source text, so a parsed number is written back exactly as it was
 * read, and as_u64/as_i64 convert only when asked. The parser takes one value with whitespace
 * around it, checks UTF-8 byte by byte inside strings, joins surrogate escapes and refuses nesting
 * deeper than 128 levels. Writer streams compact JSON and tracks, for each open level, whether a
 * comma is due. read_fields matches an object's members against a table of Fields.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace velmora::json {

// ---- Value ----------------------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.m_kind = Kind::Bool;
  v.m_bool = b;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.m_kind = Kind::String;
  v.m_text = std::move(s);
  return v;
}

// Stores the text as given, with no check; the parser passes only text it has matched against the
// number grammar.
Value Value::number_text(std::string text) {
  Value v;
  v.m_kind = Kind::Number;
  v.m_text = std::move(text);
  return v;
}

Value Value::number(std::uint64_t n) {
  // Integers go through their decimal text, so as_u64 and as_i64 read them back exactly.
  return number_text(std::to_string(n));
}
Value Value::number(std::int64_t n) {
  return number_text(std::to_string(n));
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.m_kind = Kind::Array;
  v.m_items = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.m_kind = Kind::Object;
  v.m_members = std::move(members);
  return v;
}

namespace {

// At most `max` bytes of a UTF-8 text, never ending inside a character.
std::string utf8_prefix(const std::string& text, std::size_t max) {
  // Steps back from the cut over continuation bytes (10xxxxxx), so the prefix ends before a
  // character. Example: "aé" is 61 C3 A9; with max 2, end lands on A9, a continuation byte, so it
  // moves back to 1 and "a" is returned. When max reaches the end of the text, nothing is stepped
  // back.
  std::size_t end = std::min(max, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

bool is_plain_integer_text(std::string_view t) {
  // "12" and "-3" pass; "1.0" and "1e3" do not, even though their values are whole.
  return !t.empty() && t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::optional<std::uint64_t> Value::as_u64() const {
  // Negative text is refused before conversion. from_chars then fails on values above 2^64-1, such
  // as "18446744073709551616", and the end check refuses any text left over.
  if (m_kind != Kind::Number || !is_plain_integer_text(m_text) || m_text[0] == '-') {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(m_text.data(), m_text.data() + m_text.size(), n);
  if (ec != std::errc() || end != m_text.data() + m_text.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> Value::as_i64() const {
  // "-0" gives 0; "9223372036854775808" is out of range and gives nothing.
  if (m_kind != Kind::Number || !is_plain_integer_text(m_text)) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(m_text.data(), m_text.data() + m_text.size(), n);
  if (ec != std::errc() || end != m_text.data() + m_text.size()) return std::nullopt;
  return n;
}

double Value::as_double() const {
  if (m_kind != Kind::Number) return 0;
  // Reads whatever number text is stored; a value beyond the range of a double comes back as
  // HUGE_VAL from strtod, and a value that is not a number gives 0.
  return std::strtod(m_text.c_str(), nullptr);
}

const Value* Value::find(std::string_view key) const {
  // Scans every member and keeps the last match, so with a duplicate key the later value wins; a
  // missing key gives null.
  const Value* found = nullptr;
  for (const auto& [k, v] : m_members) {
    if (k == key) found = &v;
  }
  return found;
}

std::string Value::describe() const {
  switch (m_kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return m_bool ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      // Only text that fits u64 or i64 is called an integer: "1.0", "1e3" and an integer too large
      // for 64 bits are described as numbers.
      if (as_u64() || as_i64()) return "integer `" + m_text + "`";
      return "number `" + m_text + "`";
    case Kind::String: {
      std::string s = "string ";
      // Cut on a character boundary: the text goes to the page as JSON, and half a character
      // would make the whole answer unreadable there.
      append_quoted(s, m_text.size() > 40 ? utf8_prefix(m_text, 40) + "…" : m_text);
      return s;
    }
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

// ---- parser ---------------------------------------------------------------------------------

namespace {

// The outermost array or object is depth 1, so 128 nested levels pass and the 129th fails; this
// bounds the recursion of parse_value.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  Result<Value> parse_document() {
    // Exactly one value is accepted: with "1 2", the parse fails with trailing characters at the
    // position of the 2.
    skip_ws();
    auto v = parse_value(0);
    if (!v) return v;
    skip_ws();
    if (m_pos != m_text.size()) return fail("trailing characters");
    return v;
  }

 private:
  Error fail(std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
      if (m_text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Error{std::string(what) + " at line " + std::to_string(line) + " column " +
                 std::to_string(column)};
  }

  bool at_end() const { return m_pos >= m_text.size(); }
  // Gives '\0' at the end, so the digit and punctuation tests that follow fail there without a
  // bounds check of their own.
  char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

  void skip_ws() {
    while (!at_end()) {
      char c = m_text[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++m_pos;
    }
  }

  bool consume_literal(std::string_view lit) {
    // substr stops at the end of the text, so a short tail such as "nul" fails the comparison
    // instead of being read past.
    if (m_text.substr(m_pos, lit.size()) != lit) return false;
    m_pos += lit.size();
    return true;
  }

  Result<Value> parse_value(int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        if (consume_literal("null")) return Value();
        return fail("expected value");
      case 't':
        if (consume_literal("true")) return Value::boolean(true);
        return fail("expected value");
      case 'f':
        if (consume_literal("false")) return Value::boolean(false);
        return fail("expected value");
      case '"': {
        auto s = parse_string();
        if (!s) return std::move(s).error();
        return Value::string(std::move(s).value());
      }
      case '[':
        // Only an array or object adds a level of depth; scalars do not.
        return parse_array(depth + 1);
      case '{':
        return parse_object(depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return fail("expected value");
    }
  }

  Result<Value> parse_number() {
    // Follows the JSON number grammar: an optional minus, then a lone 0 or a digit run that does
    // not begin with 0, an optional fraction and an optional exponent. "01" stops after the 0 and
    // leaves the 1 for the caller, which then fails; "1.", "1e" and "-" fail here.
    std::size_t start = m_pos;
    if (peek() == '-') ++m_pos;
    if (peek() == '0') {
      ++m_pos;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++m_pos;
    } else {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++m_pos;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++m_pos;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++m_pos;
      if (peek() == '+' || peek() == '-') ++m_pos;
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (peek() >= '0' && peek() <= '9') ++m_pos;
    }
    return Value::number_text(std::string(m_text.substr(start, m_pos - start)));
  }

  static void append_utf8(std::string& out, char32_t cp) {
    // Writes one to four UTF-8 bytes; callers pass at most 0x10FFFF and no lone surrogate.
    // Example: 0xE9 is below 0x800, so it becomes C3 A9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Result<char32_t> parse_hex4() {
    // Needs four characters left, each a hex digit in either case: "00e9" gives 0xE9. m_pos moves
    // before each test, so a failure is reported just after the bad character.
    if (m_text.size() - m_pos < 4) return fail("EOF while parsing a string");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = m_text[m_pos++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
    }
    return v;
  }

  // Length of a valid UTF-8 sequence starting at m_pos, or 0.
  std::size_t utf8_sequence_length() const {
    // Refuses what strict UTF-8 refuses: lead bytes C0, C1 and F5 to FF, stray continuation bytes,
    // overlong three- and four-byte forms, encoded surrogates (ED A0 to BF) and anything above
    // U+10FFFF (F4 90 and up). Example: E2 82 AC gives 3, ED A0 80 gives 0.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(m_text[m_pos + i]); };
    std::size_t left = m_text.size() - m_pos;
    unsigned char c = b(0);
    // Tests the length before reading, so a sequence cut off by the end of the text gives 0
    // without reading past it.
    auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  Result<std::string> parse_string() {
    // Expects m_pos on the opening quote and returns with m_pos after the closing one.
    ++m_pos;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
      if (c == '"') {
        ++m_pos;
        return out;
      }
      // Raw bytes below 0x20 are refused; inside a string they must be escaped.
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        ++m_pos;
        if (at_end()) return fail("EOF while parsing a string");
        char e = m_text[m_pos++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto hi = parse_hex4();
            if (!hi) return std::move(hi).error();
            char32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!consume_literal("\\u")) return fail("lone leading surrogate");
              auto lo = parse_hex4();
              if (!lo) return std::move(lo).error();
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      // ASCII is copied byte by byte; a byte of 0x80 or above must begin a valid sequence, which
      // is then copied whole.
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++m_pos;
        continue;
      }
      std::size_t n = utf8_sequence_length();
      if (n == 0) return fail("invalid UTF-8");
      out.append(m_text.substr(m_pos, n));
      m_pos += n;
    }
  }

  Result<Value> parse_array(int depth) {
    // The depth is checked before the bracket is consumed, so the error points at the bracket.
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++m_pos;
    std::vector<Value> items;
    skip_ws();
    // The empty array is handled before the loop, so "[]" passes while "[,]" and "[1,]" fail,
    // because parse_value meets ']' where a value must be.
    if (peek() == ']') {
      ++m_pos;
      return Value::array(std::move(items));
    }
    while (true) {
      skip_ws();
      auto v = parse_value(depth);
      if (!v) return v;
      items.push_back(std::move(v).value());
      skip_ws();
      if (peek() == ',') {
        ++m_pos;
        continue;
      }
      if (peek() == ']') {
        ++m_pos;
        return Value::array(std::move(items));
      }
      return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  Result<Value> parse_object(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++m_pos;
    std::vector<Member> members;
    skip_ws();
    if (peek() == '}') {
      ++m_pos;
      return Value::object(std::move(members));
    }
    while (true) {
      skip_ws();
      // Keys must be strings; members with the same key are all kept, in order.
      if (peek() != '"')
        return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
      auto key = parse_string();
      if (!key) return std::move(key).error();
      skip_ws();
      if (peek() != ':') return fail("expected `:`");
      ++m_pos;
      skip_ws();
      auto v = parse_value(depth);
      if (!v) return v;
      members.emplace_back(std::move(key).value(), std::move(v).value());
      skip_ws();
      if (peek() == ',') {
        ++m_pos;
        continue;
      }
      if (peek() == '}') {
        ++m_pos;
        return Value::object(std::move(members));
      }
      return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  return Parser(text).parse_document();
}

// ---- writing --------------------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

namespace {

void write_value(std::string& out, const Value& v, int indent, bool pretty) {
  // The pretty form puts each element on its own line, indented two spaces per level, with ": "
  // after each key; the compact form writes no whitespace. Empty containers stay on one line as []
  // or {}. Example: [1] in pretty form is "[\n  1\n]".
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::Number:
      // Written from the stored text, so a parsed "1.50" or "1E2" comes out unchanged.
      out += v.text();
      return;
    case Kind::String:
      append_quoted(out, v.text());
      return;
    case Kind::Array: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_value(out, item, indent + 1, pretty);
      }
      newline(indent);
      out += ']';
      return;
    }
    case Kind::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.members()) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        append_quoted(out, k);
        out += pretty ? ": " : ":";
        write_value(out, item, indent + 1, pretty);
      }
      newline(indent);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_compact(const Value& v) {
  std::string out;
  write_value(out, v, 0, false);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  write_value(out, v, 0, true);
  return out;
}

void Writer::before_value() {
  // m_first holds one flag per open container, true until that container's first element. Example:
  // begin_object, key "a", number 1, key "b" gives {"a":1,"b": — the first key clears the flag,
  // the number follows a key and so gets no comma, and the second key finds the flag false and
  // writes the comma.
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (!m_first.empty()) {
    if (!m_first.back()) m_out += ',';
    m_first.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  m_out += '{';
  m_first.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  // Pops the level that begin_object opened; each end must pair with a begin, because the pop
  // assumes a level is open.
  m_out += '}';
  m_first.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  m_out += '[';
  m_first.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  m_out += ']';
  m_first.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(m_out, k);
  m_out += ':';
  m_after_key = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(m_out, s);
  return *this;
}

namespace {

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(buf, end);
}

}  // namespace

Writer& Writer::number(std::uint64_t n) {
  before_value();
  append_integer(m_out, n);
  return *this;
}

Writer& Writer::number_signed(std::int64_t n) {
  before_value();
  append_integer(m_out, n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  m_out += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  m_out += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  // Appended as given; the text must already be one complete JSON value.
  m_out += json_text;
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  write_value(m_out, v, 0, false);
  return *this;
}

// ---- strict record reading ------------------------------------------------------------------

Result<void> read_fields(const Value& v, std::span<const Field> fields) {
  // Each member is compared by key with the field table. Members with no matching field are
  // ignored, a matching key seen twice fails, and a reader's error is prefixed with its key. Once
  // every member is seen, the first required field that never appeared is reported. Example:
  // {"a":1,"a":2} with field a reads the first value, then fails with duplicate field `a`.
  if (!v.is_object()) return Error{"invalid type: " + v.describe() + ", expected an object"};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return Error{"duplicate field `" + key + "`"};
      seen[i] = true;
      auto r = fields[i].read(value);
      if (!r) return Error{"`" + key + "`: " + r.error().message};
      // A key is matched to at most one field, the first in table order.
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return Error{"missing field `" + std::string(fields[i].key) + "`"};
    }
  }
  return {};
}

Result<void> read_fields(const Value& v, std::initializer_list<Field> fields) {
  return read_fields(v, std::span<const Field>(fields.begin(), fields.size()));
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return Error{"invalid type: " + v.describe() + ", expected a string"};
  return v.text();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return Error{"invalid type: " + v.describe() + ", expected a boolean"};
  return v.as_bool();
}

namespace {

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view width) {
  // A value that is not a number is an invalid type. A number that is negative, has a fraction or
  // an exponent, or exceeds max is an invalid value. Example: 4294967296 fails against the 32-bit
  // max, and 1e3 fails even though it is whole.
  auto expected = std::string("expected an unsigned ") + std::string(width) + "-bit integer";
  if (!v.is_number()) return Error{"invalid type: " + v.describe() + ", " + expected};
  auto n = v.as_u64();
  if (!n || *n > max) return Error{"invalid value: " + v.describe() + ", " + expected};
  return *n;
}

}  // namespace

Result<std::uint32_t> read_u32(const Value& v) {
  auto n = TRY(read_unsigned(v, 0xFFFFFFFFull, "32"));
  // The cast is exact, since read_unsigned has already capped the value at 0xFFFFFFFF.
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, ~std::uint64_t{0}, "64");
}

}  // namespace velmora::json
