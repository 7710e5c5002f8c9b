/*
 * Reads the driver's case lines and walks parsed JSON answers by path. read_cases turns each
 * non-blank, non-comment line into a Case that holds both the parsed object and its raw text.
 * follow steps through keys, dots and bracketed parts, handing each bracket's contents to
 * select_item. select_item picks an item by index, or by matching scalar fields rendered through
 * scalar_text.
 */
#include "case_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <utility>

namespace velmora::e2e {
std::string scalar_text(const json::Value& v) {
  if (v.is_string() || v.is_number()) return v.text();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  // Arrays and objects render as empty text, and null renders as the word null, so "[k=null]"
  // matches a null field.
  return v.is_null() ? "null" : "";
}

// "[N]" picks item N; "[k=v,k2=v2]" the first object item whose fields have these texts.
const json::Value* select_item(const json::Value& array, std::string_view selector) {
  if (!array.is_array() || selector.empty()) return nullptr;
  if (selector.find('=') == std::string_view::npos) {
    std::size_t index = 0;
    for (char c : selector) {
      // Any non-digit, a sign included, fails the whole selector rather than ending the number;
      // "12" gives 1*10+2 = 12.
      if (c < '0' || c > '9') return nullptr;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index < array.items().size() ? &array.items()[index] : nullptr;
  }
  std::vector<std::pair<std::string_view, std::string_view>> wanted;
  for (std::string_view rest = selector; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t eq = pair.find('=');
    // A pair without '=' (as in "[a=1,b]") fails the whole selector.
    if (eq == std::string_view::npos) return nullptr;
    wanted.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  for (const json::Value& item : array.items()) {
    // A non-object item fails at once; otherwise each wanted pair must match, and a missing field
    // keeps all false for the remaining pairs.
    bool all = item.is_object();
    for (const auto& [key, text] : wanted) {
      const json::Value* field = all ? item.find(key) : nullptr;
      all = field && scalar_text(*field) == text;
    }
    if (all) return &item;
  }
  return nullptr;
}

// Follows a path of keys ("a.b"), indexes ("[2]") and selectors ("[k=v]"); none when a step
// leads nowhere.
const json::Value* follow(const json::Value& root, std::string_view path) {
  const json::Value* at = &root;
  while (at && !path.empty()) {
    if (path.front() == '.') {
      path.remove_prefix(1);
      continue;
    }
    if (path.front() == '[') {
      std::size_t close = path.find(']');
      // An unclosed bracket ends the walk with none.
      if (close == std::string_view::npos) return nullptr;
      at = select_item(*at, path.substr(1, close - 1));
      path.remove_prefix(close + 1);
      continue;
    }
    // The key runs to the next '.' or '[', whichever comes first, or to the end when neither is
    // found; "a.b[0]" yields "a", then "b", then the index step.
    std::size_t end = std::min(path.find('.'), path.find('['));
    std::string_view key = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    at = at->is_object() ? at->find(key) : nullptr;
  }
  return at;
}

std::vector<Case> read_cases(const char* path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Each case must fit on one line, since lines are parsed whole.
    if (line.empty() || line[0] == '#') continue;
    auto spec = json::parse(line);
    if (!spec.ok() || !spec->is_object()) {
      std::cerr << "bad case line: " << line << "\n";
      std::exit(2);
    }
    cases.push_back(Case{std::move(spec).value(), line});
  }
  return cases;
}

}  // namespace velmora::e2e
