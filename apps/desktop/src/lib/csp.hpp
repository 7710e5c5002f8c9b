// The content-security policy of the embedded web client: its 12 directives and the header text
// the asset server sends with every HTML page.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

struct CspHash;

// The deployment's cloud hosts named by `connect-src`. Hosts are bare names; the policy adds the
// scheme and, where noted, the "*." wildcard.
struct CloudHosts {
  std::string storage;    // https://*.<storage>: presigned uploads and downloads
  std::string graphql;    // https://*.<graphql>: the API and the HTTP side of its event channels
  std::string realtime;   // wss://*.<realtime>: the live event channels
  std::string identity;   // https://<identity>: sign-in with e-mail and password
  std::string sign_in;    // https://*.<sign_in>: the hosted sign-in's endpoints
  std::string agents;     // https://<agents> and wss://<agents>
  std::string functions;  // https://*.<functions>: the connectors service
};

// The hosts this build was configured with.
const CloudHosts& configured_cloud_hosts();

// Directive name -> sources (one text, sources separated by single spaces).
struct CspDirectives {
  std::map<std::string, std::string> directives;
};

// The 12 directives, with `connect-src` naming `hosts`.
CspDirectives csp_directives(const CloudHosts& hosts);

// "name sources; name sources; ..." with every script hash, and every script-kind page hash,
// appended to `script-src` and style-kind page hashes to `style-src`.
std::string csp_header_value(const CspDirectives& policy, std::span<const CspHash> script_hashes,
                             std::span<const CspHash> page_hashes);

}  // namespace velmora
