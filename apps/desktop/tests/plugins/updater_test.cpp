/*
 * Runs the updater end to end against a local HTTP server and real minisign keys in a temporary
 * directory. Each UpdaterTest installs an old build at bin/velmora-desktop with mode 0750 and
 * publishes 0.1.1069 signed with the trusted key. config builds an UpdaterConfig for that
 * manifest, running 0.1.1068, with loopback http allowed. Tests change one thing on the server,
 * run check and download_and_install, and call expect_untouched to confirm that a refused update
 * changed nothing. Free-standing tests cover URL checks, redirects and the package database.
 */
#include "plugins/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "core/json.hpp"
#include "platform/http/soup_http.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::updater {
namespace {

// The running version; an update must be strictly newer than this.
constexpr const char* kRunning = "0.1.1068";
// Old and new contents differ, so reading the installed file shows which build is there.
const std::string kOldBuild = "#!/bin/sh\necho old build\n";
const std::string kNewBuild = "#!/bin/sh\necho new build 0.1.1069\n";
const std::string kOldSupervisor = "#!/bin/sh\necho old supervisor\n";
const std::string kNewSupervisor = "#!/bin/sh\necho new supervisor 0.1.1069\n";

// With `supervisor_url`, the build also names its supervisor.
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature_b64, const std::string& supervisor_url = "",
                     const std::string& supervisor_signature_b64 = "") {
  // The platforms map holds this target's entry and also a linux-other entry, so parsing must pick
  // the entry for its own platform.
  json::Writer w;
  w.begin_object()
      .key("version")
      .string(version)
      .key("notes")
      .string("Fixes")
      .key("date")
      .string("2025-05-01T10:00:00Z")
      .key("platforms")
      .begin_object()
      .key(std::string(this_target()))
      .begin_object()
      .key("url")
      .string(url)
      .key("signature")
      .string(signature_b64);
  // The supervisor keys go inside this target's entry, before that object is closed.
  if (!supervisor_url.empty()) {
    w.key("supervisorUrl")
        .string(supervisor_url)
        .key("supervisorSignature")
        .string(supervisor_signature_b64);
  }
  // The linux-other entry has an empty signature and must be ignored, because it is not for this
  // target.
  w.end_object()
      .key("linux-other")
      .begin_object()
      .key("url")
      .string("https://example.invalid/x")
      .key("signature")
      .string("")
      .end_object()
      .end_object()
      .end_object();
  return w.take();
}

// Counts the fetches it is asked for and answers none.
class CountingClient final : public platform::HttpClient {
 public:
  // Every call is counted and fails, so a nonzero count shows that a fetch reached the client.
  Result<std::string> get(std::string_view, const platform::FetchOptions&) override {
    ++asked;
    return make_error("no network here");
  }
  int asked = 0;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The program is the only file in its directory, which expect_untouched relies on. Mode 0750
  // lets the tests check that an install keeps the mode.
  void SetUp() override {
    key = testing::make_key_pair(dir.path(), "release");
    installed = dir.path() / "bin" / "velmora-desktop";
    std::filesystem::create_directories(installed.parent_path());
    testing::write_text(installed, kOldBuild);
    ::chmod(installed.c_str(), 0750);
    publish("0.1.1069", kNewBuild, key);
  }

  // Signs `build` with `signer` for `version` and this platform and serves it with a manifest
  // offering `offered` (the same version unless given).
  void publish(const std::string& version, const std::string& build, const testing::KeyPair& signer,
               bool legacy = false, const std::string& trusted = "") {
    // Each version gets its own signed file. Its trusted comment names the file, the version and
    // the platform, unless `trusted` gives other text.
    auto file = dir.path() / ("build-" + version);
    testing::write_text(file, build);
    const std::string comment = trusted.empty() ? "timestamp:1 file:build version:" + version +
                                                      " platform:" + std::string(this_target())
                                                : trusted;
    // sign_file returns the text of a signature file; the manifest carries it base64-encoded. It
    // is kept in `signature` so later calls and tests can reuse it.
    signature = testing::to_base64(testing::sign_file(signer, file, comment, legacy));
    server.serve("/desktop/velmora-desktop-" + version, build);
    // Serving latest.json again replaces the earlier manifest, so the last publish call decides
    // what check sees.
    server.serve("/desktop/latest.json",
                 manifest(version, server.url("/desktop/velmora-desktop-" + version), signature));
  }

  // Installs a supervisor beside the program, and publishes `version` again with `build` as its
  // supervisor, signed with the trusted comment `comment`.
  void publish_supervisor(const std::string& version, const std::string& build,
                          const std::string& comment) {
    // Puts the old supervisor, with mode 0755, in libexec/velmora beside bin. The rewritten
    // manifest reuses the stored program `signature`, so publish must run first.
    supervisor = dir.path() / "libexec" / "velmora" / "velmora-run-supervisor";
    std::filesystem::create_directories(supervisor.parent_path());
    testing::write_text(supervisor, kOldSupervisor);
    ::chmod(supervisor.c_str(), 0755);
    auto file = dir.path() / ("supervisor-" + version);
    testing::write_text(file, build);
    const std::string supervisor_signature =
        testing::to_base64(testing::sign_file(key, file, comment, false));
    server.serve("/desktop/velmora-run-supervisor-" + version, build);
    server.serve(
        "/desktop/latest.json",
        manifest(version, server.url("/desktop/velmora-desktop-" + version), signature,
                 server.url("/desktop/velmora-run-supervisor-" + version), supervisor_signature));
  }

  // A fresh config on each call; tests copy it and change single fields. package_db_dir names a
  // directory that is not created here, so the packaged-program check finds nothing.
  // supervisor_path stays empty unless publish_supervisor set it.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoints = {server.url("/desktop/latest.json")};
    c.pubkey = key.config();
    c.current_version = kRunning;
    c.install_path = installed;
    c.allow_loopback_http = true;
    c.http = platform::http::make_soup_client();
    c.package_db_dir = dir.path() / "dpkg-info";  // no package owns the test's program
    c.supervisor_path = supervisor;
    return c;
  }

  // A check that must find an update, then the install; returns the install's outcome.
  Result<void> check_and_install(const UpdaterConfig& c) {
    // A failed check is recorded and returned. A check that finds nothing is also recorded, but
    // the install still runs and its error is returned.
    Updater updater(c);
    auto found = updater.check();
    EXPECT_TRUE(found.ok()) << found.error().message;
    if (!found.ok()) return std::move(found).error();
    EXPECT_TRUE(found->has_value());
    return updater.download_and_install();
  }

  // Exactly one entry beside the program means no temporary download file was left behind.
  void expect_untouched() {
    EXPECT_EQ(testing::read_text(installed), kOldBuild);
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(installed.parent_path()))
      ++files;
    EXPECT_EQ(files, 1) << "a temporary file was left beside the program";
  }

  testing::TempDir dir;
  testing::HttpServer server;
  testing::KeyPair key;
  std::filesystem::path installed;
  std::filesystem::path supervisor;  // none unless publish_supervisor installed one
  std::string signature;
};

// The check answer has the found version, the running version, the notes and the date. It does not
// include the URL or the signature.
TEST_F(UpdaterTest, InstallsACorrectlySignedNewerBuild) {
  Updater updater(config());
  auto found = updater.check();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.1069");
  EXPECT_EQ(write_check_answer(*found),
            R"({"version":"0.1.1069","currentVersion":"0.1.1068","notes":"Fixes",)"
            R"("date":"2025-05-01T10:00:00Z"})");
  auto installed_ok = updater.download_and_install();
  ASSERT_TRUE(installed_ok.ok()) << installed_ok.error().message;
  EXPECT_EQ(testing::read_text(installed), kNewBuild);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the installed program keeps its mode
}

// Republishes as 0.1.1070 in the legacy signature form.
TEST_F(UpdaterTest, LegacySignatureFormIsAccepted) {
  publish("0.1.1070", kNewBuild, key, /*legacy=*/true);
  auto r = check_and_install(config());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing::read_text(installed), kNewBuild);
}

// The link must stay a link while its target gets the new build.
TEST_F(UpdaterTest, InstallThroughASymbolicLinkReplacesItsTarget) {
  auto link = dir.path() / "velmora-link";
  std::filesystem::create_symlink(installed, link);
  auto c = config();
  c.install_path = link;
  ASSERT_TRUE(check_and_install(c).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_text(installed), kNewBuild);
}

// The served file is changed after signing, so verification must fail and nothing may be left in
// place.
TEST_F(UpdaterTest, TamperedArtefactIsRefused) {
  std::string tampered = kNewBuild;
  tampered.back() = ';';
  server.serve("/desktop/velmora-desktop-0.1.1069", tampered);
  auto r = check_and_install(config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the update was refused: the signature does not match the file");
  expect_untouched();
}

TEST_F(UpdaterTest, TamperedManifestIsRefused) {
  // Another build of the same key: a valid signature, but not of the artefact offered.
  auto other_file = dir.path() / "other-build";
  testing::write_text(other_file, "#!/bin/sh\necho something else\n");
  const std::string other_sig = testing::to_base64(testing::sign_file(key, other_file, "c"));
  const std::string artefact = server.url("/desktop/velmora-desktop-0.1.1069");
  server.serve("/desktop/evil", "#!/bin/sh\nrm -rf ~\n");

  // Each manifest keeps the version and target but breaks the URL or the signature. The other path
  // is really served, so a wrong URL would download and only the signature can stop it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signature of another file", manifest("0.1.1069", artefact, other_sig)},
      {"url to another artefact", manifest("0.1.1069", server.url("/desktop/evil"), signature)},
      {"signature not base64", manifest("0.1.1069", artefact, "%%%%")},
      {"signature text garbled",
       manifest("0.1.1069", artefact, testing::to_base64("hello\nworld\n"))},
      {"no signature", manifest("0.1.1069", artefact, "")},
  };
  // Each case replaces latest.json and builds a new config against the same server and installed
  // file, so every case starts from the old build.
  for (const auto& [name, text] : cases) {
    server.serve("/desktop/latest.json", text);
    auto r = check_and_install(config());
    EXPECT_FALSE(r.ok()) << name;
    expect_untouched();
  }
}

// Only check runs here, so a malformed manifest must fail before any download. The base manifest's
// URL and signature are never fetched or verified.
TEST_F(UpdaterTest, MalformedManifestFailsTheCheck) {
  const std::string good = manifest("0.1.1069", "https://h/x", "c2ln");
  // Removes one top-level member and writes the rest back as compact JSON.
  auto without = [&](std::string_view member) {
    auto doc = json::parse(good);
    std::vector<json::Member> kept;
    for (auto& m : doc->members())
      if (m.first != member) kept.push_back(m);
    return json::to_compact(json::Value::object(kept));
  };
  // Duplicate keys are refused, not resolved. A manifest without this target's entry also fails,
  // as does one whose entry lacks a string url.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "<html>"},
      {"array", "[]"},
      {"no version", without("version")},
      {"no platforms", without("platforms")},
      {"version not semantic", manifest("1.0", "https://h/x", "c2ln")},
      {"duplicate version", R"({"version":"9.0.0","version":"9.0.0","platforms":{}})"},
      {"no build here",
       R"({"version":"9.0.0","platforms":{"linux-other":{"url":"u","signature":"s"}}})"},
      {"build without url", "{\"version\":\"9.0.0\",\"platforms\":{\"" +
                                std::string(this_target()) + "\":{\"signature\":\"s\"}}}"},
      {"url not a string", "{\"version\":\"9.0.0\",\"platforms\":{\"" + std::string(this_target()) +
                               "\":{\"url\":1,\"signature\":\"s\"}}}"},
  };
  for (const auto& [name, text] : cases) {
    server.serve("/desktop/latest.json", text);
    auto r = check(config());
    EXPECT_FALSE(r.ok()) << name;
  }
  // The unbroken manifest parses, so each failure above comes from its one change.
  EXPECT_TRUE(parse_manifest(good, this_target()).ok());
}

// A build signed by another pair is refused by key id, before the signature itself is checked.
TEST_F(UpdaterTest, WrongKeyIsRefused) {
  auto other = testing::make_key_pair(dir.path(), "attacker");
  publish("0.1.1069", kNewBuild, other);
  auto r = check_and_install(config());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("another key"), std::string::npos) << r.error().message;
  expect_untouched();
  // A compiled-in key that is not a key at all refuses every update.
  publish("0.1.1069", kNewBuild, key);
  auto c = config();
  c.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(check_and_install(c).ok());
  expect_untouched();
}

// A version equal to the running one, lower than it, or a pre-release of it is not offered: check
// succeeds with an empty result.
TEST_F(UpdaterTest, OlderOrSameVersionIsNotOfferedNorInstalled) {
  for (const char* version : {"0.1.1068", "0.1.1067", "0.0.9999", "0.1.1068-rc.1"}) {
    publish(version, kNewBuild, key);
    auto found = check(config());
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->has_value()) << version;
    // Forced through anyway, the install refuses it before downloading.
    Update stale;
    stale.version = version;
    stale.url = server.url("/desktop/velmora-desktop-" + std::string(version));
    stale.signature = signature;
    auto r = download_and_install(config(), stale);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the update " + std::string(version) +
                                     " is not newer than the running version 0.1.1068");
    // No request reached the artefact path, so the version comparison comes before any download.
    EXPECT_EQ(server.request_count("/desktop/velmora-desktop-" + std::string(version)), 0);
    expect_untouched();
  }
  // With no check done first, there is nothing to install.
  Updater updater(config());
  auto r = updater.download_and_install();
  ASSERT_FALSE(r.ok());  // nothing found yet
}

// A 404 on the artefact is reported with its status. An endpoint that does not answer fails the
// check, but a later endpoint in the list is still tried.
TEST_F(UpdaterTest, MissingArtefactOrServerIsAnError) {
  server.serve("/desktop/latest.json",
               manifest("0.1.1069", server.url("/desktop/missing"), signature));
  auto r = check_and_install(config());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("HTTP 404"), std::string::npos) << r.error().message;
  expect_untouched();
  auto c = config();
  c.endpoints = {server.url("/nothing-here.json")};
  EXPECT_FALSE(check(c).ok());
  // The first endpoint that answers wins.
  c.endpoints = {server.url("/nothing-here.json"), server.url("/desktop/latest.json")};
  EXPECT_TRUE(check(c).ok());
}

// With a cap of 8 bytes, the 34-byte build is refused by size.
TEST_F(UpdaterTest, OversizedArtefactIsRefused) {
  auto c = config();
  c.max_artefact_bytes = 8;
  auto r = check_and_install(c);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("larger than 8 bytes"), std::string::npos) << r.error().message;
  expect_untouched();
}

// The manifest is not signed: a signed file relabelled with another version, another platform's
// signed file, or a signature that names neither is refused before anything is installed.
TEST_F(UpdaterTest, SignatureBindsVersionAndPlatform) {
  // Each case publishes with its own trusted comment. The version must match a whole token, so
  // 0.1.1070 does not cover 0.1.10700. A version or platform named twice is refused outright.
  const std::string target(this_target());
  const std::string relabelled = "timestamp:1 file:build version:0.1.1069 platform:" + target;
  struct Case {
    const char* name;
    std::string offered;
    std::string trusted;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an old build relabelled", "9.9.9", relabelled,
       "the update was refused: its signature is not for version 9.9.9"},
      {"another platform's build", "0.1.1070", "version:0.1.1070 platform:linux-other",
       "the update was refused: its signature is not for linux-x86_64"},
      {"nothing named", "0.1.1070", "timestamp:1 file:build",
       "the update was refused: its signature is not for version 0.1.1070"},
      {"a prefix of the version", "0.1.10700", "version:0.1.1070 platform:" + target,
       "the update was refused: its signature is not for version 0.1.10700"},
      {"named twice", "0.1.1070", "version:0.1.1070 version:0.1.1071 platform:" + target,
       "the update was refused: its signature names a version or platform twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.offered, kNewBuild, key, false, c.trusted);
    auto r = check_and_install(config());
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    // The expected messages are written for linux-x86_64; on another target its name, which is 12
    // characters long, is replaced.
    if (target != "linux-x86_64") want.replace(want.find("linux-x86_64"), 12, target);
    EXPECT_EQ(r.error().message, want);
    expect_untouched();
  }
}

// A server that drips its answer never holds a check or a download past its deadline.
TEST_F(UpdaterTest, ADrippingServerGivesUp) {
  // The download deadline is set before the copy to `slow`, so both configs have it. Only `slow`
  // gets the short check deadline and the dripping manifest.
  auto c = config();
  c.download_deadline = std::chrono::seconds(2);
  const std::string slow_manifest =
      manifest("0.1.1069", server.url("/desktop/velmora-desktop-0.1.1069"), signature);
  server.drip("/desktop/slow.json", slow_manifest);
  auto slow = c;
  slow.check_deadline = std::chrono::seconds(2);
  slow.endpoints = {server.url("/desktop/slow.json")};
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(check(slow).ok());
  // The 20-second bound is loose over the 2-second deadline; it fails only if the fetch goes on
  // well past the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // The check uses the normal manifest. Only the artefact drips, so only the download deadline can
  // end this call.
  Updater updater(c);
  ASSERT_TRUE(updater.check().ok());
  server.drip("/desktop/velmora-desktop-0.1.1069", kNewBuild);
  started = std::chrono::steady_clock::now();
  auto r = updater.download_and_install();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  expect_untouched();
}

// The program and its supervisor of runs speak a protocol of their build: an update replaces both,
// or neither.
TEST_F(UpdaterTest, TheSupervisorIsReplacedTogetherWithTheProgram) {
  // Both trusted comments carry the version and platform; the supervisor's comment names its own
  // file.
  const std::string platform = " platform:" + std::string(this_target());
  publish_supervisor("0.1.1069", kNewSupervisor,
                     "timestamp:1 file:velmora-run-supervisor version:0.1.1069" + platform);
  auto r = check_and_install(config());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing::read_text(installed), kNewBuild);
  EXPECT_EQ(testing::read_text(supervisor), kNewSupervisor);
  struct stat st {};
  ASSERT_EQ(::stat(supervisor.c_str(), &st), 0);
  // The replaced supervisor keeps its 0755 mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdaterTest, AnUpdateThatCannotReplaceTheSupervisorIsRefused) {
  const std::string platform = " platform:" + std::string(this_target());
  struct Case {
    const char* name;
    std::string supervisor_comment;  // empty: the manifest names no supervisor
    std::string program_comment;     // empty: the program's usual signature
    std::string error;
  };
  // Each case is refused before either file changes. The cases are: no supervisor at all, the
  // supervisor signed under the program's file name or for another version, and the program signed
  // under the supervisor's name.
  const Case cases[] = {
      {"no supervisor in the update", "", "",
       "the update was refused: it does not carry the command runner's supervisor, which must be "
       "replaced together with the program"},
      {"the supervisor signed as another file", "file:build version:0.1.1069" + platform, "",
       "the update was refused: its supervisor's signature is not for the supervisor"},
      {"the supervisor of another version",
       "file:velmora-run-supervisor version:0.1.1070" + platform, "",
       "the update was refused: its signature is not for version 0.1.1069"},
      {"the program signed as the supervisor",
       "file:velmora-run-supervisor version:0.1.1069" + platform,
       "file:velmora-run-supervisor version:0.1.1069" + platform,
       "the update was refused: its signature is for the supervisor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program is published first so that publish_supervisor reuses its signature. With an
    // empty supervisor comment, the supervisor is still installed, but the manifest is then
    // rewritten without it.
    publish("0.1.1069", kNewBuild, key, false, c.program_comment);
    publish_supervisor("0.1.1069", kNewSupervisor, c.supervisor_comment);
    if (c.supervisor_comment.empty()) publish("0.1.1069", kNewBuild, key);  // the plain manifest
    auto r = check_and_install(config());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    expect_untouched();
    // The old supervisor must stay in place, with no temporary file beside it.
    EXPECT_EQ(testing::read_text(supervisor), kOldSupervisor);
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(supervisor.parent_path()))
      ++files;
    EXPECT_EQ(files, 1) << "a temporary file was left beside the supervisor";
  }
}

// A program that the package manager installed is never overwritten, and nothing is downloaded.
TEST_F(UpdaterTest, APackagedProgramIsLeftToThePackageManager) {
  // A .list and .md5sums pair in the package database names the installed path. Installing through
  // that path, or through a symbolic link to it, is refused with kFromPackageManager.
  auto c = config();
  std::filesystem::create_directories(c.package_db_dir);
  testing::write_text(c.package_db_dir / "velmora-desktop.list",
                      "/.\n/usr\n" + installed.string() + "\n");
  testing::write_text(c.package_db_dir / "velmora-desktop.md5sums", installed.string() + "\n");
  auto link = dir.path() / "velmora-link";
  std::filesystem::create_symlink(installed, link);
  for (const auto& program : {installed, link}) {
    c.install_path = program;
    auto r = check_and_install(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kFromPackageManager);
    expect_untouched();
  }
  // Neither refusal downloaded the artefact.
  EXPECT_EQ(server.request_count("/desktop/velmora-desktop-0.1.1069"), 0);
}

// Against this machine's own package database: its shell is a packaged file, under the name the
// package lists and under the merged /usr name; a file of no package is not.
TEST(PackageManager, KnowsPackagedFilesByEitherName) {
  // The test is skipped where there is no dpkg database.
  if (!std::filesystem::exists("/var/lib/dpkg/info/dash.list")) GTEST_SKIP() << "no dpkg here";
  const std::filesystem::path db = "/var/lib/dpkg/info";
  EXPECT_TRUE(installed_by_package_manager("/bin/dash", db));
  EXPECT_TRUE(installed_by_package_manager("/usr/bin/dash", db));
  testing::TempDir dir;
  testing::write_text(dir.path() / "program", "x");
  EXPECT_FALSE(installed_by_package_manager(dir.path() / "program", db));
}

TEST(UpdateUrlTest, OnlyHttpsOrLoopbackHttpInTests) {
  const bool release = false;
  const bool tests = true;
  EXPECT_TRUE(check_url("https://updates.example.com/desktop/latest.json", release).ok());
  EXPECT_FALSE(check_url("http://127.0.0.1:8080/desktop/latest.json", release).ok());
  EXPECT_TRUE(check_url("http://127.0.0.1:8080/desktop/latest.json", tests).ok());
  EXPECT_TRUE(check_url("http://localhost/desktop/latest.json", tests).ok());
  EXPECT_TRUE(check_url("http://[::1]:9/x", tests).ok());
  for (const char* bad :
       {"http://example.com/x", "http://127.0.0.1.example.com/x", "http://localhost@example.com/x",
        "http://127.0.0.1:80@example.com/x", "http://127.0.0.1\\@example.com/x", "http://[::1]x/",
        "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"})
    EXPECT_FALSE(check_url(bad, tests).ok()) << bad;
}

// A refused URL never reaches the HTTP client: not the manifest's, nor a file's that a manifest
// names, nor a loopback one in a build that does not allow it.
TEST_F(UpdaterTest, ARefusedUrlIsNeverFetched) {
  // The counting client replaces the real one, so asked shows whether any fetch happened.
  auto client = std::make_shared<CountingClient>();
  auto c = config();
  c.http = client;
  c.endpoints = {"http://example.com/desktop/latest.json"};
  auto r = check(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "the update URL must use https: \"http://example.com/desktop/latest.json\"");
  Update update;
  update.version = "0.1.1069";
  update.url = "http://example.com/velmora-desktop";
  update.signature = signature;
  auto installed_r = download_and_install(c, update);
  ASSERT_FALSE(installed_r.ok());
  EXPECT_EQ(installed_r.error().message,
            "the update URL must use https: \"http://example.com/velmora-desktop\"");
  // With loopback http off, even the test server's own URL is refused before any fetch.
  auto release = config();
  release.http = client;
  release.allow_loopback_http = false;
  EXPECT_FALSE(check(release).ok());
  // None of the three refused calls reached the client.
  EXPECT_EQ(client->asked, 0);
  expect_untouched();
}

// A fetch follows redirects to https only: a server that sends it back to plain http, even to
// the loopback host the first URL was allowed on, gets no second request.
TEST(UpdateUrlTest, RedirectsLeadOnlyToHttps) {
  // Uses the soup client directly. A plain loopback fetch works, but a redirect to an absolute
  // http URL, to a relative path or to an empty location fails.
  testing::HttpServer server;
  auto client = platform::http::make_soup_client();
  server.serve("/plain", "answer");
  server.redirect("/absolute", server.url("/plain"));
  server.redirect("/relative", "/plain");
  server.redirect("/nowhere", "");
  ASSERT_TRUE(client->get(server.url("/plain"), {}).ok());
  for (const char* path : {"/absolute", "/relative", "/nowhere"}) {
    auto r = client->get(server.url(path), {});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(r.error().message.find("could not fetch " + server.url(path)), std::string::npos)
        << r.error().message;
  }
  // The only request to /plain came from the direct fetch; no redirect was followed.
  EXPECT_EQ(server.request_count("/plain"), 1);
}

}  // namespace
}  // namespace velmora::updater
