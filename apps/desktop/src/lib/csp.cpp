/*
 * Builds the web client's content-security policy in three steps. configured_cloud_hosts wraps the
 * deployment's host constants once. csp_directives turns those hosts into a map of directive names
 * to sources. csp_header_value joins the map into one header text and adds the hashes that admit
 * inline code. Because the map is a std::map, the directives come out sorted by name.
 */
#include "lib/csp.hpp"

#include <optional>

#include "lib/assets.hpp"
#include "lib/generated_context_deployment.hpp"

namespace velmora {

// A function-local static, built on the first call and shared after. The initialisers follow
// CloudHosts' field order, from storage to functions.
const CloudHosts& configured_cloud_hosts() {
  static const CloudHosts kHosts{deployment::kStorageHost,  deployment::kGraphqlHost,
                                 deployment::kRealtimeHost, deployment::kIdentityHost,
                                 deployment::kSignInHost,   deployment::kAgentsHost,
                                 deployment::kFunctionsHost};
  return kHosts;
}

CspDirectives csp_directives(const CloudHosts& hosts) {
  // The page talks to its own origin, the shell's bridge and the deployment's cloud services only.
  std::string connect = "'self' ipc: http://ipc.localhost data:";
  connect.append(" https://*.").append(hosts.storage);
  connect.append(" https://*.").append(hosts.graphql);
  connect.append(" wss://*.").append(hosts.realtime);
  connect.append(" https://").append(hosts.identity);
  connect.append(" https://*.").append(hosts.sign_in);
  connect.append(" https://").append(hosts.agents);
  connect.append(" wss://").append(hosts.agents);
  connect.append(" https://*.").append(hosts.functions);

  CspDirectives policy;
  auto& d = policy.directives;
  // Each name is emplaced once into a fresh map, and the map sorts by name, so the order of these
  // lines does not change the header.
  d.emplace("base-uri", "'none'");
  d.emplace("connect-src", std::move(connect));
  d.emplace("default-src", "'none'");
  d.emplace("font-src", "'self'");
  d.emplace("form-action", "'self'");
  d.emplace("img-src", "'self' data: blob: https:");
  d.emplace("manifest-src", "'self'");
  d.emplace("media-src", "'self' blob:");
  d.emplace("object-src", "'none'");
  d.emplace("script-src", "'self' 'wasm-unsafe-eval'");
  d.emplace("style-src", "'self'");
  d.emplace("worker-src", "'self' blob:");
  return policy;
}

std::string csp_header_value(const CspDirectives& policy, std::span<const CspHash> script_hashes,
                             std::span<const CspHash> page_hashes) {
  std::string out;
  // Only an estimate: a 'sha256-...' source is 53 characters with its 44-character base64 digest,
  // plus the leading space. A longer text still grows.
  out.reserve(1024 + 54 * (script_hashes.size() + page_hashes.size()));
  for (const auto& [name, sources] : policy.directives) {
    // The separator goes before every directive but the first, so the text never ends in "; ".
    if (!out.empty()) out.append("; ");
    out.append(name).append(" ").append(sources);
    // Inline styles need their hashes in style-src; in script-src they would allow nothing.
    std::optional<CspHashKind> kind;
    if (name == "script-src") kind = CspHashKind::Script;
    if (name == "style-src") kind = CspHashKind::Style;
    if (!kind) continue;
    // Both lists are scanned for the matching kind, so a script-kind page hash lands in script-src
    // and a style-kind one in style-src. Empty sources are skipped, so no stray space is added.
    for (const auto* list : {&script_hashes, &page_hashes})
      for (const CspHash& h : *list)
        if (h.kind == *kind && !h.source.empty()) out.append(" ").append(h.source);
  }
  return out;
}

}  // namespace velmora
