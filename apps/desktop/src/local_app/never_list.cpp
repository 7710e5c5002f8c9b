/*
 * Parses never list documents and answers whether an id is listed. The compiled-in Mac and Linux
 * documents are read into DenyFiles and joined list by list. NeverList lower-cases every entry
 * into a hash set of whole ids and a vector of prefixes, and is_never_listed keeps one such list
 * in a function-local static.
 */
#include "local_app/never_list.hpp"

#include <optional>

#include "core/random.hpp"
#include "local_app/text_rules.hpp"
#include "rules/rules_data.hpp"

namespace velmora {

namespace {

constexpr std::string_view kInvalidDocument = "never-mac-apps.json is valid";
constexpr std::string_view kInvalidLinuxDocument = "never-linux-apps.json is valid";

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Result<std::vector<std::string>> read_string_list(const json::Value& v) {
  if (!v.is_array()) return Error{"invalid type: " + v.describe() + ", expected an array"};
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    auto s = json::read_string(v.items()[i]);
    // The first bad item stops the read, and its zero-based index leads the message.
    if (!s) return Error{"item " + std::to_string(i) + ": " + s.error().message};
    out.push_back(std::move(s).value());
  }
  return out;
}

Result<DenyFile> parse_deny_file(std::string_view document) {
  const json::Value root = TRY(json::parse(document));
  DenyFile file;
  // Each call returns a reader bound to one of the file's three lists, so all three keys are read
  // the same way.
  const auto list_into = [](std::vector<std::string>& out) {
    return [&out](const json::Value& v) -> Result<void> {
      out = TRY(read_string_list(v));
      return {};
    };
  };
  // Each key is passed with true, which read_fields takes as required, so a document missing any
  // of the three keys fails.
  TRY(json::read_fields(root, {
                                  {"exact", true, list_into(file.exact)},
                                  {"unverified", true, list_into(file.unverified)},
                                  {"prefixes", true, list_into(file.prefixes)},
                              }));
  return file;
}

DenyFile read_deny_file() {
  auto file = parse_deny_file(never_apps_document());
  // If either document fails to parse, the process stops; no partial list is ever built.
  if (!file) fatal(kInvalidDocument, file.error());
  auto linux_file = parse_deny_file(never_linux_apps_document());
  if (!linux_file) fatal(kInvalidLinuxDocument, linux_file.error());
  // The Linux entries are appended after the Mac ones, list by list; duplicates stay here, and
  // NeverList's set later collapses duplicate ids.
  append(file->exact, linux_file->exact);
  append(file->unverified, linux_file->unverified);
  append(file->prefixes, linux_file->prefixes);
  return std::move(file).value();
}

Result<NeverList> NeverList::create(std::string_view document) {
  auto file = parse_deny_file(document);
  if (!file) return Error{std::string(kInvalidDocument) + ": " + file.error().message};
  return create(*file);
}

NeverList NeverList::create(const DenyFile& file) {
  NeverList list;
  // exact and unverified both land in the same set, so an unverified id is blocked exactly like an
  // exact one.
  list.m_ids.reserve(file.exact.size() + file.unverified.size());
  for (const std::string& id : file.exact) list.m_ids.insert(to_lower(id));
  for (const std::string& id : file.unverified) list.m_ids.insert(to_lower(id));
  list.m_prefixes.reserve(file.prefixes.size());
  for (const std::string& prefix : file.prefixes) list.m_prefixes.push_back(to_lower(prefix));
  return list;
}

bool NeverList::contains(std::string_view bundle_id) const {
  const std::string key = to_lower(trim_white_space(bundle_id));
  if (m_ids.contains(key)) return true;
  for (const std::string& prefix : m_prefixes) {
    // Both sides are lower-case, so a prefix "org.foo." matches "Org.Foo.Bar"; the first matching
    // prefix ends the scan.
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

bool is_never_listed(std::string_view bundle_id) {
  // A function-local static is initialised once, and concurrent first callers wait for it.
  static const NeverList kList = NeverList::create(read_deny_file());
  return kList.contains(bundle_id);
}

// The primary id is tested first; an empty other_ids leaves just that one test.
bool any_never_listed(std::string_view bundle_id, const std::vector<std::string>& other_ids) {
  if (is_never_listed(bundle_id)) return true;
  for (const std::string& id : other_ids) {
    if (is_never_listed(id)) return true;
  }
  return false;
}

}  // namespace velmora
