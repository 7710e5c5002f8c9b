/*
 * Implements the self-updater: URL vetting, manifest parsing, version comparison, signature-bound
 * downloads and replacement of installed files. check walks the endpoints, fetching each manifest
 * through fetch, which runs check_url before the client sees the URL. It keeps an update only when
 * semver::compare finds it newer. download_and_install re-checks the version and the package
 * manager, and downloads each file through download_verified. It stages each as a flushed
 * temporary file beside its target, and only after all staging succeeds renames them into place,
 * supervisor first. Updater keeps the last check's result under a mutex, so an install uses what
 * that check found.
 */
#include "plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "plugins/minisign.hpp"
#include "plugins/url.hpp"

namespace velmora::updater {
namespace {

// A temporary file and its descriptor: the descriptor closes, and unless kept the file is removed,
// when dropped.
class TempFile {
 public:
  TempFile(Fd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
  // The descriptor is closed before the unlink. keep empties the path, which skips the unlink so a
  // committed file's temporary name is left alone.
  ~TempFile() {
    m_fd.reset();
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return m_fd.get(); }
  const std::string& path() const { return m_path; }
  Result<void> close() {
    // A failed close is reported with its errno, so stage_file stops before a file whose close
    // went wrong can be committed.
    if (m_fd.close_now() != 0) return os_error(errno);
    return {};
  }
  // The file stays when dropped: it is in place.
  void keep() { m_path.clear(); }

 private:
  Fd m_fd;
  std::string m_path;
};

// A new file written out in full beside its target and flushed, not yet in place: removed when
// dropped uncommitted.
struct StagedFile {
  // TempFile cannot be copied or moved, so it is held by unique_ptr. That lets StagedFile be moved
  // through Result and std::optional.
  std::unique_ptr<TempFile> temp;
  std::filesystem::path target;
};

// Writes `bytes` into a temporary file beside `target` (what a symbolic link points to), with the
// mode of the file it will replace (0755 for a new one).
Result<StagedFile> stage_file(const std::filesystem::path& target, std::string_view bytes);
// Renames the staged file over its target.
Result<void> commit_file(StagedFile& staged);

Result<semver::Version> parse_current(const UpdaterConfig& config) {
  // A running version that does not parse makes both check and install fail up front, since no
  // offered version could be compared with it.
  auto v = semver::parse(config.current_version);
  if (!v.ok()) return make_error("the running version is not a semantic version");
  return v;
}

Result<void> require_newer(const UpdaterConfig& config, std::string_view offered) {
  auto current = TRY(parse_current(config));
  auto version = TRY(semver::parse(offered));
  // Equal versions are refused too, so 1.2.3 offered to a running 1.2.3 fails, as does 1.2.3-rc.1.
  // This runs again at install because the Update passed in need not come from a fresh check.
  if (std::is_lteq(semver::compare(version, current)))
    return make_error("the update " + std::string(offered) +
                      " is not newer than the running version " + config.current_version);
  return {};
}

// Plain http is let through only to these hosts, written so, with no user part before them.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets: "[::1]:8080" splits into host "[::1]" and port
  // ":8080". Without a closing bracket the authority is refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Otherwise the first colon splits host from port: "localhost:3000" gives "localhost" and
    // ":3000".
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty() && (port.size() < 2 || port[0] != ':' ||
                        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos))
    return false;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The authority of an absolute URL with "//": up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Every fetch of the updater passes the URL check first; the client never sees a refused URL.
Result<std::string> fetch(const UpdaterConfig& config, std::string_view url, std::size_t max_bytes,
                          std::chrono::milliseconds deadline) {
  TRY(check_url(url, config.allow_loopback_http));
  // A missing client is reported as an error naming the URL rather than being dereferenced.
  if (!config.http) return make_error("could not fetch " + std::string(url) + ": no HTTP client");
  return config.http->get(url,
                          platform::FetchOptions{.max_bytes = max_bytes, .deadline = deadline});
}

Result<std::optional<Update>> check_one(const UpdaterConfig& config, std::string_view endpoint,
                                        const semver::Version& current) {
  // Errors from the fetch, the manifest or the version parse propagate, so check can move on to
  // the next endpoint.
  auto text = TRY(fetch(config, endpoint, config.max_manifest_bytes, config.check_deadline));
  auto update = TRY(parse_manifest(text, config.target));
  auto version = TRY(semver::parse(update.version));
  // An update that is not newer yields an empty optional, which still counts as a successful
  // answer.
  if (std::is_lteq(semver::compare(version, current))) return std::optional<Update>{};
  // The current version in the answer comes from the config, not from the manifest.
  update.current_version = config.current_version;
  return std::optional<Update>{std::move(update)};
}

}  // namespace

Result<void> check_url(std::string_view url, bool allow_loopback_http) {
  const std::string text(url);
  auto scheme = url::scheme_of(text);
  if (!url::is_absolute_url(text) || !scheme)
    return make_error("invalid update URL \"" + text + "\"");
  // Any https URL passes, with no further check of host or port.
  if (*scheme == "https") return {};
  // A backslash or a user part reads differently to different URL parsers: never let through.
  if (*scheme == "http" && allow_loopback_http && text.find('\\') == std::string::npos &&
      is_loopback_authority(authority_of(text, *scheme)))
    return {};
  return make_error("the update URL must use https: \"" + text + "\"");
}

// Chosen at compile time from the compiler's architecture macro, so the key matches the running
// build. Any other architecture gets "linux-unknown", which a manifest would have to name to
// match.
std::string_view this_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<Update> parse_manifest(std::string_view text, std::string_view target) {
  auto doc = json::parse(text);
  if (!doc.ok()) return make_error("the update manifest is not valid JSON: " + doc.error().message);
  Update update;
  bool found = false;
  auto read_build = [&](const json::Value& build) -> Result<void> {
    // Only the build for `target` is read. Its url and signature are required; the supervisor pair
    // is optional and otherwise stays empty.
    return json::read_fields(
        build, {
                   json::field("url", true, update.url, json::read_string),
                   json::field("signature", true, update.signature, json::read_string),
                   json::field("supervisorUrl", false, update.supervisor_url, json::read_string),
                   json::field("supervisorSignature", false, update.supervisor_signature,
                               json::read_string),
               });
  };
  auto read_platforms = [&](const json::Value& v) -> Result<void> {
    if (!v.is_object()) return make_error("`platforms`: expected an object, found " + v.describe());
    // Members are walked in document order, so a second member with the target's key is caught.
    // Builds for other platforms are skipped unread, whatever their shape.
    for (const auto& [key, build] : v.members()) {
      if (key != target) continue;
      if (found) return make_error("`platforms`: duplicate build `" + key + "`");
      found = true;
      auto r = read_build(build);
      if (!r.ok()) return make_error("`" + key + "`: " + r.error().message);
    }
    return {};
  };
  auto fields =
      json::read_fields(*doc, {
                                  json::field("version", true, update.version, json::read_string),
                                  json::field("notes", false, update.notes, json::read_string),
                                  json::field("date", false, update.date, json::read_string),
                                  {"platforms", true, read_platforms},
                              });
  if (!fields.ok()) return make_error("invalid update manifest: " + fields.error().message);
  // A version that is not semantic makes the manifest itself invalid, even for a caller that never
  // compares it.
  TRY(semver::parse(update.version));
  // Reached with found false when platforms was a valid object that lacks the target key.
  if (!found) return make_error("the update manifest has no build for " + std::string(target));
  return update;
}

Result<std::optional<Update>> check(const UpdaterConfig& config) {
  auto current = TRY(parse_current(config));
  if (config.endpoints.empty()) return make_error("no update endpoint is configured");
  // Endpoints are tried in order, and the first that yields a result, an update or none, ends the
  // loop. If all fail, the last endpoint's error is returned. Example: if A times out and B
  // answers with an older version, the result is an empty optional.
  Error last{};
  for (const auto& endpoint : config.endpoints) {
    auto r = check_one(config, endpoint, current);
    if (r.ok()) return r;
    last = std::move(r).error();
  }
  return last;
}

namespace {

// True when the trusted comment names `file` ("file:…" as one of its words).
bool signed_as_file(std::string_view trusted_comment, std::string_view file) {
  // Tokens are split on spaces and tabs; runs of separators give empty tokens, which match
  // nothing. Example: "timestamp:1 file:velmora-run-supervisor" matches kSupervisorFile.
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view token = trusted_comment.substr(i, end - i);
    if (token.starts_with("file:") && token.substr(5) == file) return true;
    i = end + 1;
  }
  return false;
}

// Downloads one file of the update and verifies its signature, and that the signature is for this
// version and platform, and for the supervisor exactly when `supervisor`.
Result<std::string> download_verified(const UpdaterConfig& config, const Update& update,
                                      const minisign::PublicKey& key, std::string_view url,
                                      std::string_view signature, bool supervisor) {
  // The signature is decoded and parsed before the download, so a malformed signature costs no
  // transfer.
  auto sig_text = minisign::decode_base64(signature);
  if (!sig_text.ok()) return make_error("the update's signature is not valid base64");
  auto sig = TRY(minisign::parse_signature_file(*sig_text));
  auto artefact = TRY(fetch(config, url, config.max_artefact_bytes, config.download_deadline));
  // The bytes are checked against the key before anything reads the trusted comment, which is only
  // the signer's word once verify succeeds.
  auto verified = minisign::verify(
      key, sig, std::span(reinterpret_cast<const std::uint8_t*>(artefact.data()), artefact.size()));
  if (!verified.ok()) return make_error("the update was refused: " + verified.error().message);
  // Verified above: the trusted comment is the signer's own word on what this file is.
  auto bound = check_signed_for(sig.trusted_comment, update.version, config.target);
  if (!bound.ok()) return make_error("the update was refused: " + bound.error().message);
  // Equality is required both ways. A program signature cannot be reused for the supervisor, nor a
  // supervisor signature for the program, though both carry the same version and platform.
  if (signed_as_file(sig.trusted_comment, kSupervisorFile) != supervisor) {
    return make_error(supervisor ? "the update was refused: its supervisor's signature is not for "
                                   "the supervisor"
                                 : "the update was refused: its signature is for the supervisor");
  }
  return artefact;
}

}  // namespace

Result<void> download_and_install(const UpdaterConfig& config, const Update& update) {
  // The key, version, install path, package manager and supervisor presence are all checked before
  // any byte is downloaded.
  auto key = TRY(minisign::parse_public_key_config(config.pubkey));
  TRY(require_newer(config, update.version));
  if (config.install_path.empty()) return make_error("the installed program was not found");
  if (installed_by_package_manager(config.install_path, config.package_db_dir))
    return make_error(std::string(kFromPackageManager));
  // A supervisor is expected exactly when its install path is configured.
  const bool with_supervisor = !config.supervisor_path.empty();
  if (with_supervisor && (update.supervisor_url.empty() || update.supervisor_signature.empty())) {
    return make_error(
        "the update was refused: it does not carry the command runner's supervisor, which must be "
        "replaced together with the program");
  }
  auto program = TRY(download_verified(config, update, key, update.url, update.signature, false));
  // The supervisor is staged before the program. If a later step fails, the staged files go out of
  // scope and their TempFile destructors remove them, leaving the installed files untouched.
  std::optional<StagedFile> supervisor;
  if (with_supervisor) {
    auto bytes = TRY(download_verified(config, update, key, update.supervisor_url,
                                       update.supervisor_signature, true));
    supervisor = TRY(stage_file(config.supervisor_path, bytes));
  }
  auto staged_program = TRY(stage_file(config.install_path, program));
  // Both are written out in full before either replaces what is installed.
  if (supervisor) TRY(commit_file(*supervisor));
  return commit_file(staged_program);
}

Result<void> check_signed_for(std::string_view trusted_comment, std::string_view version,
                              std::string_view target) {
  std::optional<std::string_view> signed_version;
  std::optional<std::string_view> signed_platform;
  // Each token is tested for both prefixes. A prefix seen a second time makes the comment
  // ambiguous and refused, even when both values agree.
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view token = trusted_comment.substr(i, end - i);
    i = end + 1;
    auto claim = [&](std::string_view name, std::optional<std::string_view>& into) -> bool {
      if (!token.starts_with(name)) return true;
      if (into) return false;  // named twice: ambiguous
      into = token.substr(name.size());
      return true;
    };
    if (!claim("version:", signed_version) || !claim("platform:", signed_platform))
      return make_error("its signature names a version or platform twice");
  }
  // An absent claim stays nullopt, which never equals the expected value, so a comment lacking
  // version: or platform: is refused. The match is textual: "timestamp:1 version:0.1.1069
  // platform:linux-x86_64" passes for 0.1.1069 on linux-x86_64.
  if (signed_version != version)
    return make_error("its signature is not for version " + std::string(version));
  if (signed_platform != target)
    return make_error("its signature is not for " + std::string(target));
  return {};
}

namespace {

// The names under which a package may list `path`: /bin and /usr/bin (and the like) are one
// directory on a merged system, while the lists keep the name the package shipped.
void add_package_names(const std::string& path, std::set<std::string>& names) {
  names.insert(path);
  // Example: "/bin/velmora" also adds "/usr/bin/velmora", and "/usr/sbin/x" also adds "/sbin/x".
  // Each prefix is tested in both directions.
  for (std::string_view dir : {"/bin/", "/sbin/", "/lib/", "/lib64/"}) {
    if (path.starts_with(dir)) names.insert("/usr" + path);
    if (path.starts_with("/usr") && std::string_view(path).substr(4).starts_with(dir))
      names.insert(path.substr(4));
  }
}

}  // namespace

bool installed_by_package_manager(const std::filesystem::path& program,
                                  const std::filesystem::path& package_db_dir) {
  std::set<std::string> names;
  add_package_names(program.string(), names);
  std::error_code ec;
  // canonical resolves symbolic links, so a program run through a link is also found under its
  // real path. If it fails, only the given name is looked for.
  auto canonical = std::filesystem::canonical(program, ec);
  if (!ec) add_package_names(canonical.string(), names);
  // Any error opening or walking the directory ends the search with false, so a system without
  // this package database counts as not package-managed.
  for (auto it = std::filesystem::directory_iterator(package_db_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    std::ifstream list(it->path());
    for (std::string line; std::getline(list, line);) {
      // Each line of a list is one path, compared exactly, with no trimming.
      if (names.count(line)) return true;
    }
  }
  return false;
}

namespace {

Result<StagedFile> stage_file(const std::filesystem::path& target_in, std::string_view bytes) {
  std::error_code ec;
  // Replace what a symbolic link points to, not the link.
  std::filesystem::path target = std::filesystem::weakly_canonical(target_in, ec);
  // If weakly_canonical fails, the given path is used as it stands.
  if (ec) target = target_in;
  mode_t mode = 0755;
  struct stat st {};
  // Copies the replaced file's permission bits, including setuid, setgid and sticky. A target that
  // cannot be stat'ed, such as on a first install, gets 0755.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // The hidden temporary sits in the target's own directory, so the later rename stays within one
  // filesystem and replaces the target in one step. Example: /opt/velmora/velmora is staged as
  // /opt/velmora/.velmora.update-XXXXXX, the X's filled in by mkstemp.
  std::string temp_name = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkstemp(temp_name.data()));
  if (!fd.valid()) return os_error(errno);
  StagedFile staged;
  // From here the TempFile owns the file, so any failing step below removes it on return.
  staged.temp = std::make_unique<TempFile>(std::move(fd), temp_name);
  staged.target = target;
  TempFile& temp = *staged.temp;
  TRY(write_all(temp.fd(), bytes));
  // mkstemp creates the file with mode 0600, so the intended mode has to be set explicitly.
  if (::fchmod(temp.fd(), mode) != 0) return os_error(errno);
  // Flushed before the rename, so the target's name never points at data not yet on disk.
  if (::fsync(temp.fd()) != 0) return os_error(errno);
  TRY(temp.close());
  return staged;
}

Result<void> commit_file(StagedFile& staged) {
  TempFile& temp = *staged.temp;
  // rename replaces the target in one step: a reader sees either the old file or the new one,
  // never a partial one.
  if (::rename(temp.path().c_str(), staged.target.c_str()) != 0) return os_error(errno);
  // The temporary name no longer exists, so the destructor must not unlink it.
  temp.keep();
  const auto dir = staged.target.parent_path().empty() ? std::filesystem::path(".")
                                                       : staged.target.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the directory makes the rename itself durable. A directory that cannot be opened is
  // skipped, since the new file is already in place.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

std::string write_check_answer(const std::optional<Update>& update) {
  // No update is answered with the JSON literal null, not an empty object.
  if (!update) return "null";
  json::Writer w;
  w.begin_object()
      .key("version")
      .string(update->version)
      .key("currentVersion")
      .string(update->current_version)
      .key("notes")
      .string(update->notes)
      .key("date")
      .string(update->date)
      .end_object();
  return w.take();
}

Result<std::optional<Update>> Updater::check() {
  // A failed check leaves the pending update as it was. A successful one replaces it, and an
  // answer of no update clears it.
  auto found = updater::check(m_config);
  if (!found.ok()) return found;
  std::lock_guard lock(m_mutex);
  m_pending = *found;
  return found;
}

Result<void> Updater::download_and_install() {
  // The pending update is copied under the lock and the long download runs unlocked, so a check
  // during an install does not change what that install uses.
  std::optional<Update> pending;
  {
    std::lock_guard lock(m_mutex);
    pending = m_pending;
  }
  if (!pending) return make_error("no update has been found: check for one first");
  return updater::download_and_install(m_config, *pending);
}

}  // namespace velmora::updater
