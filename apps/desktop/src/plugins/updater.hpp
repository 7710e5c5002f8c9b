// Self-update: fetch the update manifest from the configured endpoint, offer its version when it
// is newer than the running one, and install it only after its minisign signature checks out
// against the compiled-in key. The installed program is replaced in one rename, so a failed or
// refused update leaves it as it was.
//
// The manifest:
//   {"version": "0.1.1069", "notes": "…", "date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of .minisig>"}}}
// The manifest itself is not signed, so the signature's trusted comment binds the file to its
// version and platform: it must carry "version:0.1.1069" and "platform:linux-x86_64" (space
// separated, beside anything else such as a timestamp), equal to the offered version and this
// machine's platform. A program that the package manager installed is never replaced: its
// updates come from the package manager.
//
// The program speaks a protocol of its own build with its command runner's supervisor, a
// program beside it: an update replaces both or neither. The build then also names the
// supervisor, signed the same way with "file:velmora-run-supervisor" in its trusted comment:
//   {"url": …, "signature": …, "supervisorUrl": "https://…", "supervisorSignature": "…"}
// An update without one is refused where a supervisor is installed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/http.hpp"
#include "plugins/semver.hpp"

namespace velmora::updater {

// The manifest's key for builds of this machine: "linux-" and the architecture.
std::string_view this_target();

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public key file
  std::string current_version;
  std::string target{this_target()};
  std::filesystem::path install_path;  // the installed program, replaced by an update
  // The installed supervisor of command runs, replaced together with the program; empty when
  // there is none.
  std::filesystem::path supervisor_path;
  bool allow_loopback_http = false;  // tests only
  // Fetches the manifest and the files; every URL passes check_url first.
  std::shared_ptr<platform::HttpClient> http;
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_artefact_bytes = std::size_t{512} << 20;
  // Overall limits of the manifest fetch and of the download.
  std::chrono::milliseconds check_deadline = std::chrono::seconds(30);
  std::chrono::milliseconds download_deadline = std::chrono::minutes(15);
  // The package manager's lists of installed files.
  std::filesystem::path package_db_dir = "/var/lib/dpkg/info";
};

// The supervisor's name in a signature's trusted comment ("file:…").
inline constexpr std::string_view kSupervisorFile = "velmora-run-supervisor";

inline constexpr std::string_view kFromPackageManager =
    "velmora was installed by the package manager: updates come from the package manager";

// Refuses a URL before anything is sent: https only, or plain http to 127.0.0.1, [::1] or
// localhost when `allow_loopback_http` (tests against a local server).
Result<void> check_url(std::string_view url, bool allow_loopback_http);

// True when a package's file list (a `*.list` in `package_db_dir`) names the program, by the path
// given or by its canonical path, /bin and /usr/bin (and the like) counting as one.
bool installed_by_package_manager(const std::filesystem::path& program,
                                  const std::filesystem::path& package_db_dir);

// The signature's trusted comment must name `version` and `target` ("version:…", "platform:…").
Result<void> check_signed_for(std::string_view trusted_comment, std::string_view version,
                              std::string_view target);

struct Update {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;  // base64 of the .minisig text
  // The supervisor of command runs of the same build; empty when the manifest names none.
  std::string supervisor_url;
  std::string supervisor_signature;
};

// Reads a manifest for `target`. Duplicate or mistyped members, a missing version, a version that
// is not semantic, or no build for the target are errors.
Result<Update> parse_manifest(std::string_view text, std::string_view target);

// Fetches the manifest from the endpoints in order (the first that answers with a valid manifest
// wins) and returns its update when it is newer than the running version, else nullopt.
Result<std::optional<Update>> check(const UpdaterConfig& config);

// Refuses an update that is not newer, or a program that the package manager installed, or one
// that does not carry the supervisor where one is installed; downloads it, verifies the signature
// (key id, signature, trusted comment, and that the trusted comment names this version and
// platform, and the file for the supervisor), the same for the supervisor, and only then replaces
// the installed supervisor and program.
Result<void> download_and_install(const UpdaterConfig& config, const Update& update);

// The answer of the check command: null, or {"version","currentVersion","notes","date"}.
std::string write_check_answer(const std::optional<Update>& update);

// The plugin's state: the update found by the last check, which download_and_install installs.
class Updater {
 public:
  explicit Updater(UpdaterConfig config) : m_config(std::move(config)) {}

  Result<std::optional<Update>> check();
  Result<void> download_and_install();

  const UpdaterConfig& config() const { return m_config; }

 private:
  UpdaterConfig m_config;
  std::mutex m_mutex;
  std::optional<Update> m_pending;
};

}  // namespace velmora::updater
