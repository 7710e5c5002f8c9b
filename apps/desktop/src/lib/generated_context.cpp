/*
 * Assembles the build's fixed configuration record. It holds the product name, identifier and
 * version, the content-security policy for the deployment's hosts, and the development URL with
 * its parsed parts. It also holds the bundle icon paths, the deep-link and updater plugin settings
 * serialized as JSON text, the package info, the permission table and a window icon drawn at
 * compile time. generated_context(assets) fills a record around a given asset table. The
 * no-argument overload builds one over the embedded table on its first call and returns that same
 * record for the rest of the run.
 */
#include "lib/generated_context.hpp"

#include <charconv>

#include "core/json.hpp"
#include "lib/generated_context_deployment.hpp"

namespace velmora {

namespace {

constexpr std::string_view kProductName = "velmora";
constexpr std::string_view kIdentifier = "ai.velmora.desktop";
constexpr std::string_view kDevUrl = "http://localhost:5173/";
constexpr std::string_view kFrontendDist = "../web-dist";
constexpr std::string_view kDeepLinkScheme = "velmora";

constexpr std::uint32_t kIconSide = 32;

// The application's icon, 32 x 32 RGBA, rows from the top: a white "V" on a rounded violet
// square. Computed at compile time so the record can refer to constant bytes.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> draw_icon() {
  // Value-initialised, so every pixel starts as all zero bytes, and the pixels skipped below stay
  // fully transparent.
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  // Projects the point onto segment AB, with t clamped to [0,1] so that points past an end measure
  // to that end. A point counts as on the stroke within distance 2, compared squared, so no square
  // root is needed.
  const auto near_segment = [](double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    double t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = ax + t * dx - x, ey = ay + t * dy - y;
    return ex * ex + ey * ey <= 2.0 * 2.0;
  };
  constexpr double kRadius = 7;
  for (std::uint32_t row = 0; row < kIconSide; ++row) {
    for (std::uint32_t col = 0; col < kIconSide; ++col) {
      // Pixels are sampled at their centres, e.g. column 0 at x = 0.5.
      const double x = col + 0.5, y = row + 0.5;
      // The point is clamped into the inner square [7,25], and the pixel is inside when it lies
      // within radius 7 of the clamped point. Pixel (0,0) at (0.5,0.5) clamps to (7,7), distance²
      // 84.5 > 49, so it stays transparent. Pixel (31,16) at (31.5,16.5) clamps to (25,16.5),
      // distance² 42.25 ≤ 49, so it is inside.
      const double cx = x < kRadius ? kRadius : (x > 32 - kRadius ? 32 - kRadius : x);
      const double cy = y < kRadius ? kRadius : (y > 32 - kRadius ? 32 - kRadius : y);
      const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
      // Two strokes from (9,9) and (23,9) meet at (16,24); y grows downward because rows run from
      // the top.
      const bool mark = near_segment(x, y, 9, 9, 16, 24) || near_segment(x, y, 23, 9, 16, 24);
      std::uint8_t* p = &px[(row * kIconSide + col) * 4];
      if (!inside) continue;  // transparent corner
      p[0] = mark ? 255 : 91;
      p[1] = mark ? 255 : 75;
      p[2] = mark ? 255 : 219;
      p[3] = 255;
    }
  }
  return px;
}

// As a constexpr variable it forces draw_icon to run at compile time, so the icon's bytes are
// constant data that the record can refer to.
constexpr auto kIconPixels = draw_icon();

// "scheme://host[:port]/path" — enough for the fixed development URL.
ParsedUrl parse_url(std::string_view text) {
  ParsedUrl url;
  const std::size_t colon = text.find("://");
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // With no slash after the authority the path is "/". For the development URL: scheme "http",
  // host "localhost", path "/".
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // rfind takes the last colon, so "localhost:5173" gives port 5173 and host "localhost". If no
  // digits follow, from_chars leaves the port as it was.
  if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
    const std::string_view digits = authority.substr(port + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), url.port);
    authority = authority.substr(0, port);
  }
  url.host = std::string(authority);
  return url;
}

// "MAJOR.MINOR.PATCH": the fixed version text always has this form.
PackageVersion parse_version(std::string_view text) {
  PackageVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Each from_chars reads one number, and one following dot is skipped, so "1.2.3" gives 1, 2, 3.
  // A part with no digits keeps its initial value.
  for (std::uint64_t* part : parts) {
    p = std::from_chars(p, end, *part).ptr;
    if (p < end && *p == '.') ++p;
  }
  return v;
}

void write_strings(json::Writer& out, const std::vector<std::string>& values) {
  out.begin_array();
  for (const std::string& value : values) out.string(value);
  out.end_array();
}

// The plugins' configuration texts: compact, keys in byte order.
std::string deep_link_plugin_text(const DeepLinkConfig& config) {
  // For this build the text is {"desktop":{"schemes":["velmora"]}}.
  json::Writer out;
  out.begin_object().key("desktop").begin_object().key("schemes");
  write_strings(out, config.desktop_schemes);
  out.end_object().end_object();
  return out.take();
}

// "endpoints" is written before "pubkey" so the keys stay in byte order.
std::string updater_plugin_text(const UpdaterConfig& config) {
  json::Writer out;
  out.begin_object().key("endpoints");
  write_strings(out, config.endpoints);
  out.key("pubkey").string(config.pubkey).end_object();
  return out.take();
}

}  // namespace

// The assets record holds spans, so copying it copies the views, not the compressed bytes they
// point to.
GeneratedContext generated_context(EmbeddedAssets assets) {
  GeneratedContext c;
  c.product_name = kProductName;
  c.version = deployment::kVersion;
  c.identifier = kIdentifier;

  // Built from the same host constants that configured_cloud_hosts wraps.
  c.csp = csp_directives(configured_cloud_hosts());

  c.dev_url_text = kDevUrl;
  c.dev_url = parse_url(kDevUrl);
  c.frontend_dist = kFrontendDist;

  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  c.deep_link.desktop_schemes = {std::string(kDeepLinkScheme)};
  c.updater.endpoints = {deployment::kUpdaterEndpoint};
  c.updater.pubkey = deployment::kUpdaterPubkey;
  // The texts are derived from the deep_link and updater fields, so those must be filled before
  // these calls.
  c.plugins.emplace("deep-link", deep_link_plugin_text(c.deep_link));
  c.plugins.emplace("updater", updater_plugin_text(c.updater));

  c.assets = assets;

  c.package = PackageInfo{"velmora", parse_version(deployment::kVersion), "",
                          "velmora desktop shell", "velmora-desktop"};

  c.permissions = permission_table();

  c.default_window_icon = WindowIcon{kIconPixels, kIconSide, kIconSide};
  return c;
}

const GeneratedContext& generated_context() {
  // A function-local static: built once on the first call, even when several first calls race, and
  // the same record is returned from then on.
  static const GeneratedContext kContext = generated_context(embedded_assets());
  return kContext;
}

}  // namespace velmora
