// The core's failover group: for a server-chosen share of installations the
// core runs with a second server and falls over to it by itself while the
// connected one is dead.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace nerio::engine {

inline constexpr const char* kReserveOutbound = "reserve";
inline constexpr const char* kFailoverBalancer = "main-or-reserve";
inline constexpr const char* kMainProbeInbound = "main-probe";

// Whether an installation belongs to the group at a share of `share`
// percent: a stable hash of the install id (over its UTF-16 code units)
// modulo 100 below the share. Never for an empty id or a share below 1;
// always for a share above 99.
bool inFailoverCohort(std::string_view installId, int64_t share);

// The routing rules of the group: every rule bound to "proxy" is sent to the
// balancer instead, the others stay as they are, and a catch-all balancer
// rule for TCP and UDP goes last. `rules` is a JSON array of rule objects.
base::Json failoverRules(const base::Json& rules);

}  // namespace nerio::engine
