// One-time grants: issued by an ask command once the user allowed a step, redeemed (and so
// removed) by the matching run command, which must present the same request. The approval key
// binds a grant to the request fields that the user saw.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "local_app/records.hpp"

namespace velmora {

inline constexpr std::chrono::seconds kGrantTtl{120};

struct GrantEntry {
  std::string key;
  MonotonicClock::time_point issued;
};

class GrantMap {
 public:
  explicit GrantMap(std::chrono::nanoseconds ttl = kGrantTtl) : m_ttl(ttl) {}

  // Makes a grant from 16 random bytes (32 lower-case hexadecimal digits), purges entries at least
  // ttl old, and stores the key under it. A failing random source stops the process.
  std::string issue(std::string key, MonotonicClock::time_point now);
  // Removes the entry under `grant` whatever happens next; true when it existed, is younger than
  // ttl and was issued for exactly `key`.
  bool redeem(const std::string& grant, const std::string& key, MonotonicClock::time_point now);

  std::chrono::nanoseconds ttl() const { return m_ttl; }
  std::size_t size() const;

 private:
  std::chrono::nanoseconds m_ttl;
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, GrantEntry> m_entries;
};

// Fields joined by U+0001.
std::string read_approval_key(const ReadRequest& r);
std::string act_approval_key(const ActRequest& r);

class LocalApp;
// Issues a grant of LocalApp's map for an approval key.
std::string issue_app_grant(LocalApp& state, std::string key);

}  // namespace velmora
