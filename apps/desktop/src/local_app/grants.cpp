/*
 * Keeps one-time grants in a mutex-guarded map and builds the approval keys they bind. Keys are
 * fields joined by U+0001, and the act key renders its action and target as quoted, bracketed or
 * dash-marked text, so distinct requests give distinct keys. issue purges expired entries on each
 * call; redeem erases the entry before it tests age and key.
 */
#include "local_app/grants.hpp"

#include "core/random.hpp"
#include "local_app/state.hpp"
#include "local_app/text_rules.hpp"

namespace velmora {

namespace {

constexpr char kSep = '\x01';

std::string normalized_app(std::string_view app) {
  return to_lower(trim_white_space(app));
}

// Texts are JSON-quoted and absent fields are "-", so no content can imitate another field, an
// absent value, or the separator (U+0001 is escaped inside quotes).
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += '-';
  }
}

std::string render_action(const ActionSpec& a) {
  std::string out = "action(";
  out += verb_word(a.verb);
  out += ',';
  // An absent id is written as '-' and a present one as its digits, so the two cases never
  // collide.
  out += a.id ? std::to_string(*a.id) : "-";
  out += ',';
  append_optional_text(out, a.text);
  out += ',';
  if (a.path) {
    out += '[';
    // Each path element is quoted and the elements are comma-joined inside brackets, e.g.
    // ["a","b"]; an absent path is '-' and an empty one is [].
    for (std::size_t i = 0; i < a.path->size(); ++i) {
      if (i) out += ',';
      json::append_quoted(out, (*a.path)[i]);
    }
    out += ']';
  } else {
    out += '-';
  }
  out += ')';
  return out;
}

std::string render_target(const std::optional<TargetSpec>& t) {
  if (!t) return "no-target";
  std::string out = "target(" + std::to_string(t->id) + ",";
  json::append_quoted(out, t->role);
  out += ',';
  json::append_quoted(out, t->title);
  out += ',';
  json::append_quoted(out, t->fingerprint);
  out += ')';
  return out;
}

std::string join_fields(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (auto f : fields) {
    // The separator goes only between fields: the fields a, b, c give a U+0001 b U+0001 c, with no
    // trailing separator.
    if (!first) out += kSep;
    first = false;
    out += f;
  }
  return out;
}

}  // namespace

std::string GrantMap::issue(std::string key, MonotonicClock::time_point now) {
  // The random draw happens before the lock is taken, so the mutex is not held while the random
  // source is read.
  auto grant = random_hex(16);
  if (!grant) fatal("random grant", grant.error());
  std::lock_guard lock(m_mutex);
  // Expired entries are purged only here, so size() can still count entries that have already
  // expired.
  std::erase_if(m_entries, [&](const auto& item) { return now - item.second.issued >= m_ttl; });
  m_entries[*grant] = GrantEntry{std::move(key), now};
  return *grant;
}

bool GrantMap::redeem(const std::string& grant, const std::string& key,
                      MonotonicClock::time_point now) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(grant);
  if (it == m_entries.end()) return false;
  // The entry is moved out and erased before the age and key tests, so a late or mismatched redeem
  // still uses up the grant.
  GrantEntry entry = std::move(it->second);
  m_entries.erase(it);
  if (now - entry.issued >= m_ttl) return false;
  return entry.key == key;
}

std::size_t GrantMap::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

std::string read_approval_key(const ReadRequest& r) {
  return join_fields({r.request_id, normalized_app(r.app), std::to_string(r.depth),
                      std::to_string(r.max_nodes), std::to_string(r.expires_at_ms)});
}

std::string act_approval_key(const ActRequest& r) {
  // requestId and treeGen are free texts: quoted, like the texts of the action and target.
  std::string request_id;
  json::append_quoted(request_id, r.request_id);
  std::string tree_gen;
  json::append_quoted(tree_gen, r.tree_gen);
  return join_fields({"act", request_id, normalized_app(r.app), tree_gen, render_action(r.action),
                      render_target(r.target), std::to_string(r.expires_at_ms),
                      r.tainted ? "true" : "false"});
}

// Uses the monotonic clock, so wall-clock changes neither lengthen nor shorten a grant's life.
std::string issue_app_grant(LocalApp& state, std::string key) {
  return state.grants.issue(std::move(key), MonotonicClock::now());
}

}  // namespace velmora
