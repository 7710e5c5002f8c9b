// The app-access state object: the persisted preferences of local-app.json, the grant map, the
// stop flag, the operation lock and the last read of each app; and the status answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "local_app/grants.hpp"
#include "local_app/records.hpp"
#include "platform/app_context.hpp"

namespace velmora {

struct LocalAppPrefs {
  bool enabled = false;
  bool paused = false;
  // Lower-cased bundle id -> always or never, in byte order.
  std::map<std::string, Policy> apps;
  std::optional<std::uint64_t> exec_ack_mtime_ms;

  bool operator==(const LocalAppPrefs&) const = default;
};

struct LastRead {
  std::string tree_gen;
  std::uint32_t depth = 0;
  std::uint32_t max_nodes = 0;

  bool operator==(const LastRead&) const = default;
};

struct ExecPolicyProbe {
  bool always = false;
  std::optional<std::uint64_t> mtime_ms;
};

struct LocalAppStatus {
  bool enabled = false;
  bool trusted = false;
  std::vector<std::pair<std::string, Policy>> apps;
  std::vector<std::string> deny_list;
  bool paused = false;
  bool exec_always = false;
  bool combo_confirmed = false;
};

class LocalApp {
 public:
  LocalApp(std::filesystem::path store_path, LocalAppPrefs initial);
  LocalApp(const LocalApp&) = delete;
  LocalApp& operator=(const LocalApp&) = delete;

  const std::filesystem::path store_path;
  // local-exec.json beside local-app.json.
  const std::filesystem::path exec_policy_path;
  GrantMap grants;
  const std::chrono::nanoseconds grant_ttl = kGrantTtl;
  const std::shared_ptr<std::atomic<bool>> stop;

  // A change of the preferences is saved before their lock is released.
  Guarded<LocalAppPrefs> prefs;

  AsyncMutex op_lock;

  Guarded<std::unordered_map<std::string, LastRead>> last_reads;
};

// Never fails: whatever cannot be read falls back to its default.
LocalAppPrefs load_local_app_prefs(const std::filesystem::path& path);
// The pretty-printed text of local-app.json.
std::string local_app_file_text(const LocalAppPrefs& prefs);
Result<void> save_local_app_file(const std::filesystem::path& store_path,
                                 const LocalAppPrefs& prefs);
LocalAppPrefs snapshot_prefs(LocalApp& state);
ExecPolicyProbe probe_exec_policy(const std::filesystem::path& exec_policy_path);
// App access may run beside shell commands: they are not on "Always", or the user acknowledged
// "Always" for the local-exec.json the probe read (an acknowledgement holds only for the
// modification time the file had when it was given).
bool exec_combo_confirmed(const LocalAppPrefs& prefs, const ExecPolicyProbe& probe);

// never when the app is never-listed; else the stored choice of its trimmed, lower-cased id; ask
// when there is none.
Policy app_policy(const std::map<std::string, Policy>& apps, std::string_view bundle_id);
std::optional<Policy> find_app_policy(const std::map<std::string, Policy>& apps,
                                      const std::string& key);
void insert_never_policy(std::map<std::string, Policy>& apps, const std::string& key);

inline constexpr std::size_t kMaxLastReads = 64;
void remember_read(LocalApp& state, std::string_view app, LastRead read);
std::optional<LastRead> last_read_of(LocalApp& state, std::string_view app);

LocalAppStatus build_app_status(const LocalAppPrefs& prefs, bool trusted,
                                const ExecPolicyProbe& probe);
std::string write_app_status(const LocalAppStatus& status);

// The immediate command: answers the status; it has no failure answer.
Result<std::string> local_app_status(AppContext& ctx, const json::Value& args);

}  // namespace velmora
