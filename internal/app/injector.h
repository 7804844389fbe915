// Component assembly: builds every long-lived component from the loaded configuration
// `config::C`, in a fixed order, and wires them into the previous-value service.
//
// Order: MongoDB, Redis, in fleet mode (windows.store: redis) the fleet's parts, Zeebe, the
// model record, the message queue, the API client, the history lookup pool, the service
// (given the process's window store and the settings it reads, "taos.enable" among them,
// read once here). The windows.* settings are checked before anything is built. When a
// component cannot be built, the ones built before it are released, newest first, and its
// error is returned unchanged. The release function of a built Injector releases the
// message queue, Zeebe, the fleet's parts (leaving the fleet), Redis and MongoDB, in this
// order, once.
//
// Runs once, on the start-up task (app::Init, which Run starts after the signal task and
// which has started the admin listener by then); the service it wires is put to work only
// after it returns (Init then opens the live-data subscription and the job worker).
#pragma once

#include <memory>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/windows/assemble.h"
#include "service/api/client.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/client.h"
#include "service/metrics/metrics.h"
#include "service/util/release.h"
#include "service/util/result.h"
#include "service/util/thread_pool.h"

namespace morvath::app {

struct Injector {
  std::shared_ptr<bll::PreData> PreDataBll;
  // Runs the history lookups of every job (16 threads); PreDataBll shares it.
  std::shared_ptr<ThreadPool> Lookups;
  std::shared_ptr<mongodb::Client> Mongo;
  std::shared_ptr<redisdb::Client> Redis;
  std::shared_ptr<mq::MQ> MQ;
  // Fleet mode's parts (heartbeats running); null in memory mode.
  std::shared_ptr<windows::FleetParts> Windows;
  std::vector<ReleaseStep> Steps;  // release order: mq, zeebe, windows (fleet mode), redis, mongodb
};

Result<Built<Injector>> BuildInjector(const Context& ctx = {}, std::shared_ptr<metrics::Metrics> metrics = nullptr);

// The constructors BuildInjector calls, replaceable so that tests can watch the order of
// construction and release; DefaultProviders() holds the Init… functions below.
struct Providers {
  std::function<Result<Built<std::shared_ptr<mongodb::Client>>>()> mongo;
  std::function<Result<Built<std::shared_ptr<redisdb::Client>>>()> redis;
  std::function<Result<Built<std::shared_ptr<zeebe::Client>>>()> zeebe;
  std::function<Result<Built<std::shared_ptr<mq::MQ>>>()> mq;
};
Providers DefaultProviders(std::shared_ptr<metrics::Metrics> metrics = nullptr);
Result<Built<Injector>> BuildInjectorWith(const Providers& providers, const Context& ctx = {},
                                          std::shared_ptr<metrics::Metrics> metrics = nullptr);

// Providers: each reads its section of config::C (copied whole) and calls its constructor.
// Their errors name the dependency and its configuration key, secrets masked as the
// configuration print masks them: "redis (redis.addrs=127.0.0.1:1): <error>".
Result<Built<std::shared_ptr<mongodb::Client>>> InitMongoDB();
Result<Built<std::shared_ptr<redisdb::Client>>> InitRedisDB();
Result<Built<std::shared_ptr<zeebe::Client>>> InitZBCClient();
Result<Built<std::shared_ptr<mq::MQ>>> InitMQ(std::shared_ptr<metrics::Metrics> metrics = nullptr);
// Fills the API defaults ("http", 60 s) and reads tokens through `redis`; cannot fail.
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis);
// Sets the logger up from config::C.Log.
Result<ReleaseFunc> InitLogger();

// The assembler handed to Run: BuildInjector, with the service's two start calls, the drain
// of the job worker and the readiness checks (redis, mongodb, broker, gateway, and in fleet
// mode windows: failing while the fleet holds no generation).
Assembler ServiceAssembler();

}  // namespace morvath::app
