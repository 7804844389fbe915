/*
 * Turns the windows configuration into checked settings and then into running parts. NewFleetParts
 * reads the settings first, picks a dedicated or the service's Redis client, and builds the
 * windows and the fleet on that one client with the same key prefix. What has to be undone is
 * gathered in a single release function, and a failure halfway closes a dedicated client at once.
 * FleetMode is a separate question for the caller: the code that reads the settings does not look
 * at the store.
 */
#include "internal/app/windows/assemble.h"

#include <fmt/format.h>

#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "service/util/textx/textx.h"

namespace morvath::app::windows {
namespace {

// A period in milliseconds: absent takes `fallback`, anything not positive is refused.
Result<std::chrono::milliseconds> Millis(const std::optional<int64_t>& value, std::string_view key,
                                         std::chrono::milliseconds fallback) {
  // Only an absent value takes the fallback. An explicit 0 is refused like a negative number,
  // while 1 gives one millisecond.
  if (!value) return fallback;
  if (*value <= 0) return Failf("windows.{}: must be a positive number of milliseconds, not {}", key, *value);
  return std::chrono::milliseconds(*value);
}

std::string Addrs(const ::morvath::config::Redis& cfg) { return fmt::format("{}", fmt::join(cfg.Addrs, ",")); }

}  // namespace

Result<bool> FleetMode(const ::morvath::config::Windows& cfg) {
  if (cfg.Store.empty() || textx::EqualFold(cfg.Store, "memory")) return false;
  if (textx::EqualFold(cfg.Store, "redis")) return true;
  return Failf("windows.store: unknown store {} (use memory or redis, or leave it out)", logger::Quote(cfg.Store));
}

// Checks run from top to bottom and the first refusal is returned, so a configuration with two
// mistakes reports one at a time.
Result<FleetSettings> ReadFleetSettings(const ::morvath::config::Windows& cfg) {
  FleetSettings s;
  s.prefix = cfg.Prefix.empty() ? std::string(kDefaultPrefix) : cfg.Prefix;
  s.group = cfg.Group.empty() ? std::string(kDefaultGroup) : cfg.Group;
  if (cfg.Redis) {
    // A section that is present but names no address is an error; falling back to the service's
    // Redis here would hide the mistake.
    if (cfg.Redis->Addrs.empty()) {
      return Fail(
          "windows.redis.addrs: empty (name the windows' own Redis, or leave windows.redis out to use the service's)");
    }
    s.redis = cfg.Redis;
  }
  auto unit = ParseTimeUnit(cfg.TimeUnit);
  if (!unit) return Fail(unit.error());
  s.time_unit = *unit;
  auto claim = Millis(cfg.ClaimMs, "claimms", kDefaultClaim);
  if (!claim) return Fail(claim.error());
  s.claim = *claim;
  auto heartbeat = Millis(cfg.HeartbeatMs, "heartbeatms", kDefaultHeartbeat);
  if (!heartbeat) return Fail(heartbeat.error());
  s.heartbeat = *heartbeat;
  // An absent ttl keeps kDefaultTTL, 86400 seconds or one day. The zero check depends on s.redis,
  // so the Redis section must be read before this point.
  if (cfg.TTL) {
    if (*cfg.TTL < 0) return Failf("windows.ttl: must be 0 or a positive number of seconds, not {}", *cfg.TTL);
    if (*cfg.TTL == 0 && !s.redis) {
      // The shared Redis may only evict keys that carry an expiry (volatile-lru): the asset
      // cache and the tokens must stay, so windows without one could never make room.
      return Fail(
          "windows.ttl: 0 (windows that never expire) is refused while the windows share the service's Redis: "
          "nothing that must stay there may be evicted, so only keys with an expiry can make room; set a ttl "
          "in seconds, or give the windows a Redis of their own (windows.redis)");
    }
    s.ttl = std::chrono::seconds(*cfg.TTL);
  }
  // A set maximum does not stop start-up: the settings stay valid and only carry the text for the
  // caller to log.
  if (cfg.Max > 0) {
    s.warning = fmt::format(
        "windows.max ({}) applies to memory mode only; fleet windows are bounded by windows.ttl "
        "and the Redis server's maxmemory",
        cfg.Max);
  }
  return s;
}

std::string Describe(const FleetSettings& settings, const ::morvath::config::Redis& service_redis) {
  return fmt::format("redis at {}, prefix {}", Addrs(settings.redis ? *settings.redis : service_redis),
                     logger::Quote(settings.prefix));
}

Result<Built<FleetParts>> NewFleetParts(const ::morvath::config::Windows& cfg,
                                        std::shared_ptr<redisdb::Client> service_redis, bool start_heartbeat,
                                        bool lossy_stream) {
  auto settings = ReadFleetSettings(cfg);
  if (!settings) return Fail(settings.error());
  FleetParts parts;
  parts.settings = std::move(*settings);
  parts.time_unit = parts.settings.time_unit;

  // Stays empty when the service's client is used, which is why each later call tests it first: a
  // client that others share must not be closed here.
  ReleaseFunc release_client;
  if (parts.settings.redis) {
    auto client = redisdb::NewRedisDB(*parts.settings.redis);
    if (!client) {
      return Fail(
          client.error().Wrap(fmt::format("windows redis (windows.redis.addrs={}): ", Addrs(*parts.settings.redis))));
    }
    parts.redis = client->component;
    parts.dedicated = true;
    release_client = std::move(client->release);
  } else {
    if (!service_redis)
      return Fail("windows: no Redis client (windows.redis is absent and no service Redis was given)");
    parts.redis = std::move(service_redis);
  }

  parts.windows = std::make_shared<RedisWindows>(
      parts.redis,
      RedisWindowsOptions{.prefix = parts.settings.prefix, .claim = parts.settings.claim, .ttl = parts.settings.ttl});
  // The empty instance_id makes the fleet choose a random one. Windows and fleet get the same
  // client and prefix, so their keys live side by side.
  auto fleet = Fleet::New(parts.redis, FleetOptions{.prefix = parts.settings.prefix,
                                                    .heartbeat = parts.settings.heartbeat,
                                                    .instance_id = {},
                                                    .run_heartbeat = start_heartbeat,
                                                    .move_on_expired_member = lossy_stream});
  if (!fleet) {
    // The combined release below does not exist yet, so a dedicated client has to be closed here
    // or it would stay open.
    if (release_client) release_client();
    return Fail(fleet.error());
  }
  parts.fleet = fleet->component;

  // The closure holds its own reference to the fleet, taken before `parts` is moved into the
  // result, so the fleet outlives the caller's copy until the release is dropped.
  ReleaseFunc release = Once([fleet = parts.fleet, stop = std::move(fleet->release), start_heartbeat,
                              release_client = std::move(release_client)] {
    stop();
    if (start_heartbeat) {
      // Starts from a fresh background context, because stop() has already cancelled the fleet's
      // own. The deadline keeps an unreachable Redis from holding up shutdown for more than 300
      // ms.
      const Context ctx = Context::Background().WithTimeout(kLeaveDeadline);
      if (auto st = fleet->Leave(ctx); !st) {
        logger::Warnf("window store: leaving the fleet failed (the member expires instead): {}", st.error().Text());
      }
    }
    if (release_client) release_client();
  });
  return Built<FleetParts>{std::move(parts), std::move(release)};
}

// Current() is empty both before the first successful heartbeat and after the last one grew too
// old, so one test covers start-up and a later outage.
Status FleetReadiness(const Fleet& fleet) {
  if (fleet.Current()) return Ok();
  return Failf("no generation: no heartbeat of the windows' Redis succeeded within {} ms", fleet.Expiry().count());
}

}  // namespace morvath::app::windows
