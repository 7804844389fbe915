#include "internal/app/injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/windows/redis_store.h"
#include "service/init/logger/new_logger.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"

namespace morvath::app {

namespace {
constexpr std::string_view kDefaultSchema = "http";
constexpr int64_t kDefaultTimeoutSeconds = 60;
// Threads of the pool that runs the history lookups of every job (not a setting): 16
// lookups in flight in all; a job's distinct misses all start at once, and concurrent jobs
// share the lookups of the same key. A lookup mostly waits for the core service, so the
// threads cost little CPU.
constexpr std::size_t kLookupThreads = 16;

void ReleaseInOrder(const std::vector<ReleaseStep>& steps) {
  for (const auto& step : steps) step.release();
}

// `built` with its error prefixed by the dependency and its configuration key.
template <class T>
Result<T> Named(Result<T> built, std::string_view dependency, std::string_view key, std::string_view value) {
  if (built) return built;
  return Fail(built.error().Wrap(fmt::format("{} ({}={}): ", dependency, key, value)));
}
}  // namespace

Result<Built<std::shared_ptr<mongodb::Client>>> InitMongoDB() {
  return Named(mongodb::NewMongoDB(config::C.Mongo), "mongodb", "mongo.addr",
               config::MaskURIPassword(config::C.Mongo.Addr));
}

Result<Built<std::shared_ptr<redisdb::Client>>> InitRedisDB() {
  return Named(redisdb::NewRedisDB(config::C.Redis), "redis", "redis.addrs",
               fmt::format("{}", fmt::join(config::C.Redis.Addrs, ",")));
}

Result<Built<std::shared_ptr<zeebe::Client>>> InitZBCClient() {
  return Named(zeebe::NewZeebe(config::C.Zeebe), "zeebe", "zeebe.gatewayaddress", config::C.Zeebe.GatewayAddress);
}

Result<Built<std::shared_ptr<mq::MQ>>> InitMQ(std::shared_ptr<metrics::Metrics> metrics) {
  auto built = mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ, std::move(metrics));
  if (mq::IsRabbit(config::C.MQ.MQType)) {
    return Named(std::move(built), "rabbitmq", "rabbitmq.host",
                 fmt::format("{}:{}", config::C.RabbitMQ.Host, config::C.RabbitMQ.Port));
  }
  return Named(std::move(built), "mqtt", "mqtt.host", fmt::format("{}:{}", config::C.MQTT.Host, config::C.MQTT.Port));
}

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis) {
  api::Config cfg = config::C.API;
  if (cfg.Schema.empty()) cfg.Schema = kDefaultSchema;
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  return api::NewClient(std::move(redis), std::move(cfg));
}

Result<ReleaseFunc> InitLogger() { return logger::NewLogger(config::C.Log); }

Providers DefaultProviders(std::shared_ptr<metrics::Metrics> metrics) {
  return Providers{
      .mongo = InitMongoDB, .redis = InitRedisDB, .zeebe = InitZBCClient, .mq = [metrics] { return InitMQ(metrics); }};
}

Result<Built<Injector>> BuildInjector(const Context& ctx, std::shared_ptr<metrics::Metrics> metrics) {
  return BuildInjectorWith(DefaultProviders(metrics), ctx, metrics);
}

Result<Built<Injector>> BuildInjectorWith(const Providers& providers, const Context& ctx,
                                          std::shared_ptr<metrics::Metrics> metrics) {
  // The releases of what was built so far, newest first: on a failure exactly those are
  // released; on success they are the stop sequence's steps.
  std::vector<ReleaseStep> steps;
  auto built = [&steps](std::string name, ReleaseFunc release, bool used_by_jobs) {
    steps.insert(steps.begin(), ReleaseStep{std::move(name), std::move(release), used_by_jobs});
  };
  auto failed = [&steps](const Error& error) {
    ReleaseInOrder(steps);
    return Fail(error);
  };
  // The window store's settings are checked before any server is dialled.
  auto fleet_mode = windows::FleetMode(config::C.Windows);
  if (!fleet_mode) return Fail(fleet_mode.error());
  if (*fleet_mode) {
    auto settings = windows::ReadFleetSettings(config::C.Windows);
    if (!settings) return Fail(settings.error());
    if (!settings->warning.empty()) logger::WithContext(ctx).Warnf("{}", settings->warning);
  }
  auto mongo = providers.mongo();
  if (!mongo) return failed(mongo.error());
  built("mongodb", mongo->release, true);
  if (auto st = ctx.Err(); !st) return failed(st.error());
  auto redis = providers.redis();
  if (!redis) return failed(redis.error());
  built("redis", redis->release, true);
  if (auto st = ctx.Err(); !st) return failed(st.error());
  std::shared_ptr<windows::FleetParts> fleet_parts;
  if (*fleet_mode) {
    // Over MQTT a member that dies takes what the broker had sent it along: its expiry moves
    // the generation. A RabbitMQ queue gives its unacknowledged messages to the others.
    auto parts = windows::NewFleetParts(config::C.Windows, redis->component, /*start_heartbeat=*/true,
                                        /*lossy_stream=*/!mq::IsRabbit(config::C.MQ.MQType));
    if (!parts) return failed(parts.error());
    fleet_parts = std::make_shared<windows::FleetParts>(std::move(parts->component));
    built("windows", parts->release, false);
    // The first heartbeat runs at once; its generation is named in the start line.
    (void)fleet_parts->fleet->WaitBeat(ctx.WithTimeout(fleet_parts->settings.heartbeat), 0);
    const auto gen = fleet_parts->fleet->Current();
    logger::WithContext(ctx).Infof("window store: {}, generation {}",
                                   windows::Describe(fleet_parts->settings, config::C.Redis),
                                   gen ? std::to_string(*gen) : std::string("none yet (retried every heartbeat)"));
    if (auto st = ctx.Err(); !st) return failed(st.error());
  }
  auto zb = providers.zeebe();
  if (!zb) return failed(zb.error());
  built("zeebe", zb->release, true);
  if (auto st = ctx.Err(); !st) return failed(st.error());
  auto model = std::make_shared<model::PreData>(
      model::PreData{.DB = mongo->component, .RedisDB = redis->component, .ZBClient = zb->component});
  auto queue = providers.mq();
  if (!queue) return failed(queue.error());
  built("mq", queue->release, false);
  if (auto st = ctx.Err(); !st) return failed(st.error());
  auto api_client = InitAPIClient(redis->component);
  auto lookups = std::make_shared<ThreadPool>(kLookupThreads);
  // The process's window store, shared by live data and jobs; it lives as long as the process.
  std::shared_ptr<config::TagValCache> windows(std::shared_ptr<void>(), &config::GlobalTagValCache());
  windows->SetMaxWindows(static_cast<std::size_t>(std::max<int64_t>(0, config::C.Windows.Max)));
  // Fleet mode: jobs and live data use the fleet's windows in Redis; else the process's own.
  std::shared_ptr<windows::WindowStore> store;
  if (fleet_parts) {
    store = windows::NewRedisStore(windows::RedisStoreOptions{.windows = fleet_parts->windows,
                                                              .fleet = fleet_parts->fleet,
                                                              .time_unit = fleet_parts->time_unit,
                                                              .taos = config::TaosEnable(),
                                                              .metrics = metrics,
                                                              .acked_stream = mq::IsRabbit(config::C.MQ.MQType)});
    if (metrics) {
      metrics->SetFleetSources([fleet = fleet_parts->fleet] { return fleet->Age(); },
                               [fleet = fleet_parts->fleet] { return fleet->Members(); });
    }
  }
  auto service = std::make_shared<bll::PreData>(bll::PreDataOptions{
      .windows = std::move(windows),
      .store = std::move(store),
      .model = model,
      .mq = queue->component,
      .api_client = api_client,
      .metrics = metrics,
      .lookups = lookups,
      .api = config::C.API,
      // Read once: the file is loaded once and the environment does not change.
      .taos = config::TaosEnable(),
      .mq_config = config::C.MQ,
      .rabbitmq = config::C.RabbitMQ,
      .trace_jobs = config::C.Log.TraceJobs.value_or(true),
      .fleet = fleet_parts != nullptr,
      .fleet_group = fleet_parts ? fleet_parts->settings.group : std::string(windows::kDefaultGroup),
  });

  ReleaseFunc release = Once([steps] { ReleaseInOrder(steps); });
  return Built<Injector>{Injector{.PreDataBll = std::move(service),
                                  .Lookups = std::move(lookups),
                                  .Mongo = mongo->component,
                                  .Redis = redis->component,
                                  .MQ = queue->component,
                                  .Windows = std::move(fleet_parts),
                                  .Steps = std::move(steps)},
                         std::move(release)};
}

Assembler ServiceAssembler() {
  return [](const AssemblyInput& in) -> Result<Assembly> {
    auto built = BuildInjector(in.ctx, in.metrics);
    if (!built) return Fail(built.error());
    Injector& injector = built->component;
    std::shared_ptr<bll::PreData> service = injector.PreDataBll;
    if (in.metrics) {
      in.metrics->SetWindowsSource([] { return static_cast<int64_t>(config::GlobalTagValCache().WindowCount()); });
      in.metrics->SetWindowEvictionsSource([] { return config::GlobalTagValCache().Evictions(); });
    }

    std::vector<admin::Check> checks;
    if (auto redis = injector.Redis) {
      checks.push_back({"redis", [redis](const Context& ctx) -> Status {
                          if (auto pong = redis->Ping(ctx); !pong) return Fail(pong.error());
                          return Ok();
                        }});
    }
    if (auto mongo = injector.Mongo) {
      checks.push_back({"mongodb", [mongo](const Context& ctx) { return mongo->Ping(ctx); }});
    }
    if (auto queue = injector.MQ) {
      checks.push_back({"broker", [queue](const Context&) { return queue->Subscribed(); }});
    }
    checks.push_back({"gateway", [service](const Context&) { return service->JobActivationHealth(); }});
    if (injector.Windows) {
      checks.push_back(
          {"windows", [fleet = injector.Windows->fleet](const Context&) { return windows::FleetReadiness(*fleet); }});
    }

    // Every step holds the service: it must outlive the subscription and the job worker
    // that call into it, which the components' release ends.
    std::vector<ReleaseStep> steps = injector.Steps;
    for (auto& step : steps) step.release = [service, release = step.release] { release(); };
    return Assembly{
        .receive_data = [service] { return service->ReceiveData(); },
        .job_handler = [service] { service->JobHandler(); },
        .drain = [service](std::chrono::steady_clock::time_point deadline) { return service->DrainJobs(deadline); },
        .drain_live = [service](std::chrono::steady_clock::time_point deadline) { (void)service->DrainLive(deadline); },
        .checks = std::move(checks),
        .release = std::move(steps),
    };
  };
}

}  // namespace morvath::app
