#include "lib/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "lib/plugins/http.hpp"
#include "support.hpp"

namespace velmora::updater {
namespace {

constexpr const char* kRunning = "0.1.1068";
const std::string kOldBuild = "#!/bin/sh\necho old build\n";
const std::string kNewBuild = "#!/bin/sh\necho new build 0.1.1069\n";

std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature_b64) {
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
      .string(signature_b64)
      .end_object()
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

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = test::make_key_pair(dir.path(), "release");
    installed = dir.path() / "bin" / "velmora-desktop";
    std::filesystem::create_directories(installed.parent_path());
    test::write_text(installed, kOldBuild);
    ::chmod(installed.c_str(), 0750);
    publish("0.1.1069", kNewBuild, key);
  }

  // Signs `build` with `signer` and serves it with a manifest offering `version`.
  void publish(const std::string& version, const std::string& build, const test::KeyPair& signer,
               bool legacy = false) {
    auto file = dir.path() / ("build-" + version);
    test::write_text(file, build);
    signature = test::to_base64(test::sign_file(signer, file, "timestamp:1 file:build", legacy));
    server.serve("/desktop/velmora-desktop-" + version, build);
    server.serve("/desktop/latest.json",
                 manifest(version, server.url("/desktop/velmora-desktop-" + version), signature));
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoints = {server.url("/desktop/latest.json")};
    c.pubkey = key.config();
    c.current_version = kRunning;
    c.install_path = installed;
    c.allow_loopback_http = true;
    return c;
  }

  // A check that must find an update, then the install; returns the install's outcome.
  Result<void> check_and_install(const UpdaterConfig& c) {
    Updater updater(c);
    auto found = updater.check();
    EXPECT_TRUE(found.ok()) << found.error().message;
    if (!found.ok()) return std::move(found).error();
    EXPECT_TRUE(found->has_value());
    return updater.download_and_install();
  }

  void expect_untouched() {
    EXPECT_EQ(test::read_text(installed), kOldBuild);
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(installed.parent_path()))
      ++files;
    EXPECT_EQ(files, 1) << "a temporary file was left beside the program";
  }

  test::TempDir dir;
  test::HttpServer server;
  test::KeyPair key;
  std::filesystem::path installed;
  std::string signature;
};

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
  EXPECT_EQ(test::read_text(installed), kNewBuild);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the installed program keeps its mode
}

TEST_F(UpdaterTest, LegacySignatureFormIsAccepted) {
  publish("0.1.1070", kNewBuild, key, /*legacy=*/true);
  auto r = check_and_install(config());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(test::read_text(installed), kNewBuild);
}

TEST_F(UpdaterTest, InstallThroughASymbolicLinkReplacesItsTarget) {
  auto link = dir.path() / "velmora-link";
  std::filesystem::create_symlink(installed, link);
  auto c = config();
  c.install_path = link;
  ASSERT_TRUE(check_and_install(c).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::read_text(installed), kNewBuild);
}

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
  test::write_text(other_file, "#!/bin/sh\necho something else\n");
  const std::string other_sig = test::to_base64(test::sign_file(key, other_file, "c"));
  const std::string artefact = server.url("/desktop/velmora-desktop-0.1.1069");
  server.serve("/desktop/evil", "#!/bin/sh\nrm -rf ~\n");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signature of another file", manifest("0.1.1069", artefact, other_sig)},
      {"url to another artefact", manifest("0.1.1069", server.url("/desktop/evil"), signature)},
      {"signature not base64", manifest("0.1.1069", artefact, "%%%%")},
      {"signature text garbled", manifest("0.1.1069", artefact, test::to_base64("hello\nworld\n"))},
      {"no signature", manifest("0.1.1069", artefact, "")},
  };
  for (const auto& [name, text] : cases) {
    server.serve("/desktop/latest.json", text);
    auto r = check_and_install(config());
    EXPECT_FALSE(r.ok()) << name;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, MalformedManifestFailsTheCheck) {
  const std::string good = manifest("0.1.1069", "https://h/x", "c2ln");
  auto without = [&](std::string_view member) {
    auto doc = json::parse(good);
    std::vector<json::Member> kept;
    for (auto& m : doc->members())
      if (m.first != member) kept.push_back(m);
    return json::to_compact(json::Value::object(kept));
  };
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
  EXPECT_TRUE(parse_manifest(good, this_target()).ok());
}

TEST_F(UpdaterTest, WrongKeyIsRefused) {
  auto other = test::make_key_pair(dir.path(), "attacker");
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
    EXPECT_EQ(server.request_count("/desktop/velmora-desktop-" + std::string(version)), 0);
    expect_untouched();
  }
  Updater updater(config());
  auto r = updater.download_and_install();
  ASSERT_FALSE(r.ok());  // nothing found yet
}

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

TEST_F(UpdaterTest, OversizedArtefactIsRefused) {
  auto c = config();
  c.max_artefact_bytes = 8;
  auto r = check_and_install(c);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("larger than 8 bytes"), std::string::npos) << r.error().message;
  expect_untouched();
}

TEST(UpdateUrlTest, OnlyHttpsOrLoopbackHttpInTests) {
  const http::FetchOptions release{};
  const http::FetchOptions tests{.allow_loopback_http = true};
  EXPECT_TRUE(http::check_url("https://updates.example.com/desktop/latest.json", release).ok());
  EXPECT_FALSE(http::check_url("http://127.0.0.1:8080/desktop/latest.json", release).ok());
  EXPECT_TRUE(http::check_url("http://127.0.0.1:8080/desktop/latest.json", tests).ok());
  EXPECT_TRUE(http::check_url("http://localhost/desktop/latest.json", tests).ok());
  EXPECT_TRUE(http::check_url("http://[::1]:9/x", tests).ok());
  for (const char* bad :
       {"http://example.com/x", "http://127.0.0.1.example.com/x", "http://localhost@example.com/x",
        "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"})
    EXPECT_FALSE(http::check_url(bad, tests).ok()) << bad;
  // The real fetch refuses plain http outside the tests before connecting.
  EXPECT_FALSE(http::get("http://127.0.0.1:1/x", release).ok());
}

}  // namespace
}  // namespace velmora::updater
