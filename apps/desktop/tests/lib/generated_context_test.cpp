/*
 * Pins the values generated_context returns: package identity and version, the development URL,
 * the two plugin configurations, the updater key, the default window icon, and the links to the
 * embedded asset, permission and policy tables. base64_decode lets the key test unpack the updater
 * key in two layers.
 */
#include "lib/generated_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace velmora {
namespace {

// Decodes with OpenSSL's block decoder, which yields three bytes per four characters, so a buffer
// the size of the text is always large enough. A negative result marks invalid input and gives an
// empty string. When the text ends in '=', one trailing byte is removed before returning.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=' && !out.empty() && text.ends_with("=")) {
    out.pop_back();  // EVP_DecodeBlock counts padding as zero bytes
    break;
  }
  return out;
}

TEST(GeneratedContext, IdentityAndPackage) {
  const GeneratedContext& c = generated_context();
  EXPECT_EQ(c.product_name, "velmora");
  EXPECT_EQ(c.version, "0.1.1068");
  EXPECT_EQ(c.identifier, "ai.velmora.desktop");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_EQ(c.package.name, "velmora");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.version.patch, 1068u);
  EXPECT_TRUE(c.package.version.pre.empty());
  EXPECT_TRUE(c.package.version.build.empty());
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "velmora desktop shell");
  EXPECT_EQ(c.package.crate_name, "velmora-desktop");
  EXPECT_EQ(c.frontend_dist, "../web-dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
}

// The text form is also split into parts, with the port held as a number.
TEST(GeneratedContext, DevelopmentUrlIsParsed) {
  const GeneratedContext& c = generated_context();
  EXPECT_EQ(c.dev_url_text, "http://localhost:5173/");
  EXPECT_EQ(c.dev_url.scheme, "http");
  EXPECT_EQ(c.dev_url.host, "localhost");
  EXPECT_EQ(c.dev_url.port, 5173);
  EXPECT_EQ(c.dev_url.path, "/");
}

// Only deep-link and updater are configured. The updater text is rebuilt here from its parsed
// endpoint and key, which matches byte for byte only because neither value holds a character that
// JSON must escape.
TEST(GeneratedContext, ExactlyTwoPluginsAreConfigured) {
  const GeneratedContext& c = generated_context();
  ASSERT_EQ(c.plugins.size(), 2u);
  // The texts byte for byte: compact, keys in byte order.
  EXPECT_EQ(c.plugins.at("deep-link"), R"({"desktop":{"schemes":["velmora"]}})");
  EXPECT_EQ(c.deep_link.desktop_schemes, std::vector<std::string>{"velmora"});

  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string& endpoint = c.updater.endpoints[0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json"));
  EXPECT_EQ(endpoint.find('/', 8),
            endpoint.size() - std::string_view("/desktop/latest.json").size());
  // Neither the URL nor the base64 key holds a character that JSON escapes.
  EXPECT_EQ(endpoint.find_first_of("\"\\"), std::string::npos);
  EXPECT_EQ(c.updater.pubkey.find_first_of("\"\\"), std::string::npos);
  EXPECT_EQ(c.plugins.at("updater"),
            R"({"endpoints":[")" + endpoint + R"("],"pubkey":")" + c.updater.pubkey + R"("})");
}

TEST(GeneratedContext, UpdateKeyIsAMinisignKeyFile) {
  const std::string& key = generated_context().updater.pubkey;
  // 152 characters decode to 152 / 4 * 3 = 114 bytes: a 56-byte comment line, a newline at 56, a
  // 56-character base64 line starting at 57, and a final newline at 113.
  ASSERT_EQ(key.size(), 152u);
  const std::string file = base64_decode(key);
  ASSERT_EQ(file.size(), 114u);
  ASSERT_EQ(file[56], '\n');
  ASSERT_EQ(file[113], '\n');
  const std::string comment = file.substr(0, 56);
  EXPECT_TRUE(comment.starts_with("untrusted comment: "));
  // Characters 40 to 55 of the comment line, 16 in all, must be upper-case hex digits.
  const std::string key_id = comment.substr(40);
  EXPECT_EQ(key_id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key_id;
  // The 56-character second line decodes to 56 / 4 * 3 = 42 bytes, which must begin with "Ed".
  const std::string record = base64_decode(file.substr(57, 56));
  ASSERT_EQ(record.size(), 42u);
  EXPECT_EQ(record.substr(0, 2), "Ed");
}

TEST(GeneratedContext, DefaultWindowIconIsThirtyTwoSquareRgba) {
  const WindowIcon& icon = generated_context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes gives 4096. Index 3 is the alpha of the top-left pixel; (16 * 32 + 3)
  // * 4 + 3 = 2063 is the alpha of row 16, column 3.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0);                        // a transparent corner
  EXPECT_EQ(icon.rgba[(16 * 32 + 3) * 4 + 3], 255);  // an opaque body
}

// An equal data pointer shows the context's asset table points at the compiled-in slots rather
// than holding a copy; repeated calls return the same object.
TEST(GeneratedContext, RefersToTheCompiledInTableWithoutCopying) {
  const GeneratedContext& c = generated_context();
  EXPECT_EQ(c.assets.files.slots.data(), embedded_assets().files.slots.data());
  EXPECT_NE(c.assets.files.find("/index.html"), nullptr);
  EXPECT_EQ(&generated_context(), &c);
  EXPECT_EQ(c.permissions.allowed_commands.size(), 26u);
  EXPECT_EQ(c.csp.directives.size(), 12u);
}

}  // namespace
}  // namespace velmora
