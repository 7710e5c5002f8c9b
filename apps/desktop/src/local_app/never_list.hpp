// The never list: apps that a Bot may never read or drive. It comes from the never list
// documents compiled into the shell, never-mac-apps.json and never-linux-apps.json (the ids
// under which the Linux backend reports apps), both enforced, and is built once, on the first
// never test, into a read-only `NeverList` that lives until the process ends.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace velmora {

// The never list document as written (entries keep their letter case).
struct DenyFile {
  std::vector<std::string> exact;
  std::vector<std::string> unverified;
  std::vector<std::string> prefixes;
};

// A JSON array of strings. Errors name the offending item: "item 2: invalid type: …".
Result<std::vector<std::string>> read_string_list(const json::Value& v);

// Reads a never list document. Other keys are ignored; a missing required key, a repeated key or
// a value of another type fails.
Result<DenyFile> parse_deny_file(std::string_view document);

// The never lists this shell enforces, parsed afresh on every call (the status lists them as
// written): the Mac document's entries, then the Linux document's, list by list. The documents
// are part of the build, so a parse failure stops the process.
DenyFile read_deny_file();

// Ids in lower case: whole ids, and prefixes tried in document order.
class NeverList {
 public:
  // Builds the list from a document; the error reads "never-mac-apps.json is valid: <why>".
  static Result<NeverList> create(std::string_view document);
  // Builds the list from a parsed document (or several, joined).
  static NeverList create(const DenyFile& file);

  // Trims white space, lower-cases, then tests whole ids and the prefixes.
  bool contains(std::string_view bundle_id) const;

 private:
  NeverList() = default;
  std::unordered_set<std::string> m_ids;
  std::vector<std::string> m_prefixes;
};

// True when the app with this bundle id may never be read or driven. Builds the compiled-in list
// on first use (any thread; concurrent first uses see one build) and stops the process if the
// document does not parse.
bool is_never_listed(std::string_view bundle_id);

// True when any of the ids is never-listed: an app that answers to several ids (Linux apps have
// a GTK application id, a desktop-file id and WM_CLASS names) is never-listed by any of them.
bool any_never_listed(std::string_view bundle_id, const std::vector<std::string>& other_ids);

}  // namespace velmora
