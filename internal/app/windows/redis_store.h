// The Redis back-end of the window store (window_store.h): the fleet's shared windows
// (RedisWindows) under the fleet's generation (Fleet), docs/fleet.md.
#pragma once

#include <memory>
#include <optional>

#include "internal/app/windows/fleet.h"
#include "internal/app/windows/redis_windows.h"
#include "internal/app/windows/time_rules.h"
#include "internal/app/windows/window_store.h"
#include "service/metrics/metrics.h"

namespace morvath::app::windows {

struct RedisStoreOptions {
  std::shared_ptr<RedisWindows> windows;      // never null
  std::shared_ptr<Fleet> fleet;               // never null: its Current() is the generation jobs carry
  std::optional<TimeUnit> time_unit;          // windows.timeunit; nullopt: judged by magnitude
  bool taos = false;                          // taos.enable: numeric row times in ms (else ns)
  std::shared_ptr<metrics::Metrics> metrics;  // null: counts nobody reads
  // The live stream keeps what it has not delivered (a RabbitMQ queue, acknowledged after
  // the apply): a stopped link loses nothing, so it moves no generation. False (MQTT): a
  // stopped link may have lost values, and subscriptions are recorded in the fleet.
  bool acked_stream = false;
};

std::shared_ptr<WindowStore> NewRedisStore(RedisStoreOptions options);

}  // namespace morvath::app::windows
