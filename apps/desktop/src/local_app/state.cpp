/*
 * Reads and writes the app-access preferences of local-app.json, probes local-exec.json for the
 * shell-command policy, decides one app's policy and keeps a small memory of each app's last read.
 * Preferences come from the file through load_local_app_prefs and go back whole through
 * save_local_app_file. The status command copies the preferences under their lock, then checks
 * accessibility trust and probes local-exec.json with no lock held; build_app_status and
 * write_app_status turn those three into the JSON answer.
 */
#include "local_app/state.hpp"

#include "core/fs.hpp"
#include "local_app/never_list.hpp"
#include "local_app/text_rules.hpp"
#include "platform/ax.hpp"

namespace velmora {

LocalApp::LocalApp(std::filesystem::path store, LocalAppPrefs initial)
    : store_path(std::move(store)),
      // No store (no private state directory): no probe either, never a relative path.
      exec_policy_path(store_path.empty() ? std::filesystem::path()
                                          : store_path.parent_path() / "local-exec.json"),
      stop(std::make_shared<std::atomic<bool>>(false)),
      prefs(std::move(initial)) {}

namespace {

// A key is kept only when its raw text is a bundle id and its value is the string "never" or
// "always"; anything else, and a non-object, is skipped silently. Keys are lower-cased after the
// check, so "Com.A" and "com.a" share one entry. "Com.A" sorts first: with "Com.A": "never",
// emplace then leaves never in place; with "Com.A": "always", insert_never_policy then overwrites
// it.
void load_apps(const json::Value& apps, std::map<std::string, Policy>& out) {
  if (!apps.is_object()) return;
  // A repeated key counts with its last value; members are visited in byte order of their keys.
  std::map<std::string, const json::Value*> members;
  for (const auto& [key, value] : apps.members()) members[key] = &value;
  for (const auto& [key, value] : members) {
    if (!is_bundle_id(key)) continue;
    std::string lower = to_lower(key);
    if (!value->is_string()) continue;
    if (value->text() == "never") {
      insert_never_policy(out, lower);
    } else if (value->text() == "always") {
      out.emplace(lower, Policy::Always);  // never wins over always whatever the order
    }
  }
}

// A missing or non-boolean value reads as false, so a damaged file comes up off and not paused.
bool bool_or_false(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

// A missing file, unparsable text or a non-object root keeps every default; enabled, paused and
// apps otherwise fall back one by one.
LocalAppPrefs load_local_app_prefs(const std::filesystem::path& path) {
  LocalAppPrefs prefs;
  auto text = read_file(path);
  if (!text) return prefs;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return prefs;
  prefs.enabled = bool_or_false(*doc, "enabled");
  prefs.paused = bool_or_false(*doc, "paused");
  if (const json::Value* ack = doc->find("execAckMtimeMs")) prefs.exec_ack_mtime_ms = ack->as_u64();
  if (const json::Value* apps = doc->find("apps")) load_apps(*apps, prefs.apps);
  return prefs;
}

// Apps come out in the map's byte order and the top-level keys are listed alphabetically, so equal
// preferences give equal text; execAckMtimeMs is written even when unset, as a default json value.
std::string local_app_file_text(const LocalAppPrefs& prefs) {
  std::vector<json::Member> apps;
  for (const auto& [key, policy] : prefs.apps) {
    apps.emplace_back(key, json::Value::string(std::string(policy_word(policy))));
  }
  json::Value ack =
      prefs.exec_ack_mtime_ms ? json::Value::number(*prefs.exec_ack_mtime_ms) : json::Value();
  auto doc = json::Value::object({
      {"apps", json::Value::object(std::move(apps))},
      {"enabled", json::Value::boolean(prefs.enabled)},
      {"execAckMtimeMs", std::move(ack)},
      {"paused", json::Value::boolean(prefs.paused)},
  });
  return json::to_pretty(doc);
}

Result<void> save_local_app_file(const std::filesystem::path& store_path,
                                 const LocalAppPrefs& prefs) {
  return save_file_atomically(store_path, local_app_file_text(prefs));
}

// Not on always needs no acknowledgement. Otherwise both times must exist and be equal: an
// acknowledgement of 5000 ms matches a probe of 5000, stops counting once a rewrite makes the
// probe read 6000, and never matches a probe with no time.
bool exec_combo_confirmed(const LocalAppPrefs& prefs, const ExecPolicyProbe& probe) {
  if (!probe.always) return true;
  return prefs.exec_ack_mtime_ms && probe.mtime_ms && *prefs.exec_ack_mtime_ms == *probe.mtime_ms;
}

LocalAppPrefs snapshot_prefs(LocalApp& state) {
  return *state.prefs.lock();
}

// An unreadable file leaves not-always with no time; a readable file that is not a JSON object
// still records its time, with always false.
ExecPolicyProbe probe_exec_policy(const std::filesystem::path& exec_policy_path) {
  ExecPolicyProbe probe;
  // The time comes from the descriptor that was read: the acknowledgement is of this content.
  auto read = read_file_with_time(exec_policy_path);
  if (!read) return probe;
  if (auto doc = json::parse(read->text); doc && doc->is_object()) {
    const json::Value* policy = doc->find("policy");
    probe.always = policy && policy->is_string() && policy->text() == "always";
  }
  probe.mtime_ms = read->mtime_ms;
  return probe;
}

// The never list is asked with the id as given and overrides any stored choice; the map is
// searched with the trimmed, lower-cased id, so " Com.Foo " finds "com.foo".
Policy app_policy(const std::map<std::string, Policy>& apps, std::string_view bundle_id) {
  if (is_never_listed(bundle_id)) return Policy::Never;
  return find_app_policy(apps, to_lower(trim_white_space(bundle_id))).value_or(Policy::Ask);
}

std::optional<Policy> find_app_policy(const std::map<std::string, Policy>& apps,
                                      const std::string& key) {
  auto it = apps.find(key);
  if (it == apps.end()) return std::nullopt;
  return it->second;
}

void insert_never_policy(std::map<std::string, Policy>& apps, const std::string& key) {
  apps[key] = Policy::Never;
}

// Keys are lower-cased so last_read_of matches in any case. At 64 entries the whole map is emptied
// before the store, even when `app` is already there, so this function never grows it past 64.
void remember_read(LocalApp& state, std::string_view app, LastRead read) {
  auto reads = state.last_reads.lock();
  if (reads->size() >= kMaxLastReads) reads->clear();
  (*reads)[to_lower(app)] = std::move(read);
}

std::optional<LastRead> last_read_of(LocalApp& state, std::string_view app) {
  auto reads = state.last_reads.lock();
  auto it = reads->find(to_lower(app));
  if (it == reads->end()) return std::nullopt;
  return it->second;
}

LocalAppStatus build_app_status(const LocalAppPrefs& prefs, bool trusted,
                                const ExecPolicyProbe& probe) {
  LocalAppStatus status;
  status.combo_confirmed = exec_combo_confirmed(prefs, probe);
  for (const auto& entry : prefs.apps) status.apps.emplace_back(entry);
  DenyFile deny = read_deny_file();
  status.deny_list = std::move(deny.exact);
  status.deny_list.insert(status.deny_list.end(), deny.unverified.begin(), deny.unverified.end());
  status.enabled = prefs.enabled;
  status.paused = prefs.paused;
  status.trusted = trusted;
  status.exec_always = probe.always;
  return status;
}

std::string write_app_status(const LocalAppStatus& s) {
  json::Writer w;
  w.begin_object().key("enabled").boolean(s.enabled).key("trusted").boolean(s.trusted);
  w.key("apps").begin_array();
  for (const auto& [bundle_id, policy] : s.apps) {
    w.begin_object().key("bundleId").string(bundle_id).key("policy").string(policy_word(policy));
    w.end_object();
  }
  w.end_array().key("denyList").begin_array();
  for (const auto& id : s.deny_list) w.string(id);
  w.end_array();
  w.key("paused").boolean(s.paused).key("execAlways").boolean(s.exec_always);
  w.key("comboConfirmed").boolean(s.combo_confirmed).end_object();
  return w.take();
}

// The arguments are ignored. A change saved after the snapshot is not in this answer.
Result<std::string> local_app_status(AppContext& ctx, const json::Value&) {
  LocalAppPrefs prefs = snapshot_prefs(ctx.local_app);
  bool trusted = ctx.ax.is_process_trusted();
  ExecPolicyProbe probe = probe_exec_policy(ctx.local_app.exec_policy_path);
  return write_app_status(build_app_status(prefs, trusted, probe));
}

}  // namespace velmora
