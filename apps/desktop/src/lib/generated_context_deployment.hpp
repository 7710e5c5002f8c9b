// Values that belong to a deployment rather than to the code: the update endpoint and key, and the
// cloud hosts the web client connects to. Set by the build's cache settings (VELMORA_UPDATER_*,
// VELMORA_CLOUD_*).
#pragma once

namespace velmora::deployment {

extern const char* const k_updater_endpoint;
extern const char* const k_updater_pubkey;

extern const char* const k_storage_host;
extern const char* const k_graphql_host;
extern const char* const k_realtime_host;
extern const char* const k_identity_host;
extern const char* const k_sign_in_host;
extern const char* const k_agents_host;
extern const char* const k_functions_host;

}  // namespace velmora::deployment
