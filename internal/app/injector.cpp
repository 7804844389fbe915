#include "internal/app/injector.h"

#include <vector>

#include "internal/app/config/config.h"
#include "service/init/logger/new_logger.h"
#include "service/init/redisdb/redisdb.h"

namespace morvath::app {

namespace {
constexpr std::string_view kDefaultSchema = "http";
constexpr int64_t kDefaultTimeoutSeconds = 60;

void ReleaseNewestFirst(const std::vector<ReleaseFunc>& releases) {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
}
}  // namespace

Result<Built<std::shared_ptr<mongodb::Client>>> InitMongoDB() { return mongodb::NewMongoDB(config::C.Mongo); }

Result<Built<std::shared_ptr<redisdb::Client>>> InitRedisDB() { return redisdb::NewRedisDB(config::C.Redis); }

Result<Built<std::shared_ptr<zeebe::Client>>> InitZBCClient() { return zeebe::NewZeebe(config::C.Zeebe); }

Result<Built<std::shared_ptr<mq::MQ>>> InitMQ() { return mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ); }

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis) {
  api::Config cfg = config::C.API;
  if (cfg.Schema.empty()) cfg.Schema = kDefaultSchema;
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  return api::NewClient(std::move(redis), std::move(cfg));
}

Result<ReleaseFunc> InitLogger() { return logger::NewLogger(config::C.Log); }

Providers DefaultProviders() {
  return Providers{.mongo = InitMongoDB, .redis = InitRedisDB, .zeebe = InitZBCClient, .mq = InitMQ};
}

Result<Built<Injector>> BuildInjector() { return BuildInjectorWith(DefaultProviders()); }

Result<Built<Injector>> BuildInjectorWith(const Providers& providers) {
  // The release functions of what was built so far: on a failure exactly those are
  // released, newest first; on success the returned release runs them in that order.
  std::vector<ReleaseFunc> built;
  auto failed = [&built](const Error& error) {
    ReleaseNewestFirst(built);
    return Fail(error);
  };
  auto mongo = providers.mongo();
  if (!mongo) return failed(mongo.error());
  built.push_back(mongo->release);
  auto redis = providers.redis();
  if (!redis) return failed(redis.error());
  built.push_back(redis->release);
  auto zb = providers.zeebe();
  if (!zb) return failed(zb.error());
  built.push_back(zb->release);
  auto model = std::make_shared<model::PreData>(
      model::PreData{.DB = mongo->component, .RedisDB = redis->component, .ZBClient = zb->component});
  auto queue = providers.mq();
  if (!queue) return failed(queue.error());
  built.push_back(queue->release);
  auto api_client = InitAPIClient(redis->component);
  auto service = std::make_shared<bll::PreData>(model, queue->component, api_client);
  service->MQConfig = config::C.MQ;
  service->RabbitMQConfig = config::C.RabbitMQ;

  ReleaseFunc release = Once([built = std::move(built)] { ReleaseNewestFirst(built); });
  return Built<Injector>{Injector{.PreDataBll = std::move(service)}, std::move(release)};
}

Assembler ServiceAssembler() {
  return []() -> Result<Assembly> {
    auto built = BuildInjector();
    if (!built) return Fail(built.error());
    std::shared_ptr<bll::PreData> service = built->component.PreDataBll;
    // The release function holds the service: it must outlive the subscription and the
    // job worker that call into it, which the components' release ends.
    return Assembly{
        .receive_data = [service] { return service->ReceiveData(); },
        .job_handler = [service] { service->JobHandler(); },
        .release = [service, release = built->release] { release(); },
    };
  };
}

}  // namespace morvath::app
