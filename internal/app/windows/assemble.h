// Fleet mode's settings (`windows.*`) and the parts built from them: the windows' Redis
// client, RedisWindows and the Fleet (docs/fleet.md).
//
// The settings are checked once, at start, before anything is built; every refusal names
// the key and the value. `windows.store` absent, empty or "memory" (any letter case) keeps
// each instance's windows in its own memory and the other fleet keys are not read; "redis"
// turns fleet mode on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/windows/fleet.h"
#include "internal/app/windows/redis_windows.h"
#include "internal/app/windows/time_rules.h"
#include "service/config/config.h"
#include "service/init/redisdb/client.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::app::windows {

inline constexpr std::string_view kDefaultGroup = "morvath";
inline constexpr std::chrono::milliseconds kDefaultClaim{10000};
inline constexpr std::chrono::milliseconds kDefaultHeartbeat{1000};
inline constexpr std::chrono::seconds kDefaultTTL{86400};
// How long a clean stop waits for the fleet to take this instance's member out.
inline constexpr std::chrono::milliseconds kLeaveDeadline{300};

// True for fleet mode ("redis"), false for memory mode; fails on any other store.
Result<bool> FleetMode(const ::morvath::config::Windows& cfg);

// The fleet keys with their defaults applied.
struct FleetSettings {
  std::string prefix;
  std::optional<::morvath::config::Redis> redis;  // nullopt: the windows share the service's Redis
  std::optional<TimeUnit> time_unit;              // nullopt: judged by magnitude
  std::chrono::milliseconds claim{kDefaultClaim};
  std::chrono::milliseconds heartbeat{kDefaultHeartbeat};
  std::chrono::seconds ttl{kDefaultTTL};  // 0: asset hashes never expire (dedicated Redis only)
  std::string group;
  // The one warning start-up logs (windows.max set, which only memory mode reads); empty
  // when there is none.
  std::string warning;
};

// Reads and checks the fleet keys of `cfg` (whatever its store says): a claim or heartbeat
// that is not a positive number of milliseconds, a negative ttl, a ttl of 0 while the
// windows share the service's Redis, a `windows.redis` without addresses and an unknown
// time unit are refused.
Result<FleetSettings> ReadFleetSettings(const ::morvath::config::Windows& cfg);

// Where the windows live, for log lines and the configuration check: `redis at <addrs>,
// prefix "<prefix>"`, the addresses of windows.redis or else of the service's `redis`.
std::string Describe(const FleetSettings& settings, const ::morvath::config::Redis& service_redis);

struct FleetParts {
  FleetSettings settings;
  // The windows' client: a client of its own when windows.redis is set, else the
  // service's (then `dedicated` is false and the release leaves it open).
  std::shared_ptr<redisdb::Client> redis;
  bool dedicated = false;
  std::shared_ptr<RedisWindows> windows;
  std::shared_ptr<Fleet> fleet;
  std::optional<TimeUnit> time_unit;  // settings.time_unit, for the store
};

// Builds fleet mode's parts from `cfg` (checked as ReadFleetSettings does). A dedicated
// client is checked with PING and a failure names windows.redis.addrs; `service_redis` is
// used when windows.redis is absent (it must then be given). The heartbeat thread runs
// only when `start_heartbeat`; the parts then hold no generation until its first
// heartbeat succeeds.
//
// The release function (idempotent) stops the heartbeat thread first, so that no
// heartbeat can enter the member again, then, when heartbeats ran, takes this instance
// out of the fleet (Fleet::Leave, within kLeaveDeadline; a failure is logged as a
// warning: the member then expires), then closes the dedicated client.
//
// `lossy_stream`: the live stream loses what a dead member had received (MQTT), so a member
// whose heartbeat expires without leaving moves the generation.
Result<Built<FleetParts>> NewFleetParts(const ::morvath::config::Windows& cfg,
                                        std::shared_ptr<redisdb::Client> service_redis, bool start_heartbeat,
                                        bool lossy_stream = false);

// The readiness of fleet windows: fails, with a short reason, while `fleet` has no
// generation (no heartbeat succeeded within the expiry).
Status FleetReadiness(const Fleet& fleet);

}  // namespace morvath::app::windows
