// Values that belong to a build rather than to the code: the version (the CMake project's), the
// update endpoint and key, and the cloud hosts the web client connects to. Set by the build's
// cache settings (VELMORA_UPDATER_*, VELMORA_CLOUD_*).
#pragma once

namespace velmora::deployment {

extern const char* const kVersion;
extern const char* const kUpdaterEndpoint;
extern const char* const kUpdaterPubkey;

extern const char* const kStorageHost;
extern const char* const kGraphqlHost;
extern const char* const kRealtimeHost;
extern const char* const kIdentityHost;
extern const char* const kSignInHost;
extern const char* const kAgentsHost;
extern const char* const kFunctionsHost;

}  // namespace velmora::deployment
