#include "internal/app/check.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/windows/assemble.h"
#include "service/api/config.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/client.h"
#include "service/util/mutex.h"
#include "service/util/netx/dial.h"

namespace morvath::app {
namespace {

using Clock = std::chrono::steady_clock;

// A built component, released as soon as it has answered.
template <class T>
Status ReleaseAfter(Result<Built<T>> built) {
  if (!built) return Fail(built.error());
  if (built->release) built->release();
  return Ok();
}

// What one step's thread hands back.
class Outcome {
 public:
  void Set(Status status) {
    MutexLock lock(mu_);
    status_ = std::move(status);
    done_ = true;
    cv_.NotifyAll();
  }
  // The step's result, or nullopt when `deadline` passed first.
  std::optional<Status> WaitUntil(Clock::time_point deadline) {
    MutexLock lock(mu_);
    while (!done_) {
      if (!cv_.WaitUntil(lock, deadline) && !done_) return std::nullopt;
    }
    return status_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  Status status_ ABSL_GUARDED_BY(mu_);
  bool done_ ABSL_GUARDED_BY(mu_) = false;
};

// Builds fleet mode's parts without a heartbeat: the windows' own client, or a client of
// the service's Redis that is released with them.
Result<Built<windows::FleetParts>> FleetPartsAlone(const config::Config& c) {
  ReleaseFunc release_service;
  std::shared_ptr<redisdb::Client> service_redis;
  if (!c.Windows.Redis) {
    auto redis = redisdb::NewRedisDB(c.Redis);
    if (!redis) return Fail(redis.error());
    service_redis = redis->component;
    release_service = std::move(redis->release);
  }
  auto parts = windows::NewFleetParts(c.Windows, std::move(service_redis), /*start_heartbeat=*/false);
  if (!parts) {
    if (release_service) release_service();
    return Fail(parts.error());
  }
  if (release_service) {
    parts->release = [inner = std::move(parts->release), release_service] {
      inner();
      release_service();
    };
  }
  return parts;
}

// What a heartbeat reads, without writing: every master's INFO and the coordination hash.
Status TryWindowStore(const Context& ctx, const windows::FleetParts& parts) {
  auto masters = parts.redis->DoOnMasters(ctx, {"INFO", "server"});
  if (!masters) return Fail(masters.error());
  for (const auto& node : *masters) {
    if (!node.reply) return Failf("INFO of {}: {}", node.addr, node.reply.error().Text());
  }
  auto gen = parts.redis->HGet(ctx, parts.fleet->Key(), "gen");
  if (!gen && !redisdb::IsNil(gen.error())) return Failf("read {}: {}", parts.fleet->Key(), gen.error().Text());
  return Ok();
}

std::string CoreAddress(const api::Config& cfg) {
  if (!cfg.Host.empty()) return cfg.Host;
  if (!cfg.Services.Core.empty()) return cfg.Services.Core;
  return api::kDefaultCoreAddr;
}

}  // namespace

Status DialTCP(const Context& ctx, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Failf("address {} has no port", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Connected and closed again at once.
  auto fd = netx::Dial(ctx, host, port);
  if (fd) return Ok();
  switch (fd.error().kind) {
    case netx::DialError::Kind::kResolve:
      return Failf("resolve {}: {}", address, fd.error().reason);
    case netx::DialError::Kind::kTimeout:
      return Failf("connect {}: no answer before the deadline", address);
    case netx::DialError::Kind::kCancelled:
      return Failf("connect {}: {}", address, CanceledError().Text());
    case netx::DialError::Kind::kConnect:
      break;
  }
  return Failf("connect {}: {}", address, fd.error().reason);
}

std::vector<CheckStep> DependencyChecks() {
  const auto& c = config::C;
  std::vector<CheckStep> steps;
  steps.push_back({fmt::format("mongodb (mongo.addr={})", config::MaskURIPassword(c.Mongo.Addr)),
                   [cfg = c.Mongo](const Context& ctx) -> Status {
                     // NewMongoDB pings the server once it has built the pool.
                     return ReleaseAfter(mongodb::NewMongoDB(cfg));
                   }});
  steps.push_back({fmt::format("redis (redis.addrs={})", fmt::join(c.Redis.Addrs, ",")),
                   [cfg = c.Redis](const Context& ctx) -> Status {
                     // NewRedisDB sends PING to the server (every node of a cluster).
                     return ReleaseAfter(redisdb::NewRedisDB(cfg));
                   }});
  const bool rabbit = mq::IsRabbit(c.MQ.MQType);
  steps.push_back({rabbit ? fmt::format("rabbitmq (rabbitmq.host={}:{})", c.RabbitMQ.Host, c.RabbitMQ.Port)
                          : fmt::format("mqtt (mqtt.host={}:{})", c.MQTT.Host, c.MQTT.Port),
                   [mq_cfg = c.MQ, mqtt = c.MQTT, rabbitmq = c.RabbitMQ](const Context& ctx) -> Status {
                     // The connection only: NewMQ subscribes to nothing (the service's ReceiveData does).
                     return ReleaseAfter(mq::NewMQ(mq_cfg, mqtt, rabbitmq, nullptr));
                   }});
  steps.push_back({fmt::format("zeebe (zeebe.gatewayaddress={})", c.Zeebe.GatewayAddress),
                   [cfg = c.Zeebe](const Context& ctx) -> Status {
                     auto built = zeebe::NewZeebe(cfg);
                     if (!built) return Fail(built.error());
                     auto topology = built->component->Topology(ctx);
                     if (built->release) built->release();
                     if (!topology) return Fail(topology.error());
                     return Ok();
                   }});
  const std::string core = CoreAddress(c.API);
  steps.push_back({fmt::format("core service ({}={})", c.API.Host.empty() ? "api.services.core" : "api.host", core),
                   [core](const Context& ctx) { return DialTCP(ctx, core); }});
  auto fleet_mode = windows::FleetMode(c.Windows);
  if (!fleet_mode) {
    steps.push_back({"window store", [error = fleet_mode.error()](const Context&) { return Fail(error); }});
  } else if (*fleet_mode) {
    auto settings = windows::ReadFleetSettings(c.Windows);
    if (!settings) {
      steps.push_back({"window store", [error = settings.error()](const Context&) { return Fail(error); }});
    } else {
      steps.push_back(
          {fmt::format("window store: {}", windows::Describe(*settings, c.Redis)), [c](const Context& ctx) -> Status {
             auto parts = FleetPartsAlone(c);
             if (!parts) return Fail(parts.error());
             Status st = TryWindowStore(ctx, parts->component);
             parts->release();
             return st;
           }});
    }
  }
  return steps;
}

bool RunChecks(const std::vector<CheckStep>& steps, std::chrono::milliseconds limit, std::FILE* out) {
  const auto deadline = Clock::now() + limit;
  const Context ctx = Context::Background().WithDeadline(deadline);
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (const auto& step : steps) {
    auto outcome = std::make_shared<Outcome>();
    outcomes.push_back(outcome);
    try {
      // Detached: a step that does not let go by its deadline is left behind.
      std::thread([run = step.run, ctx, outcome] { outcome->Set(run(ctx)); }).detach();
    } catch (const std::system_error& e) {
      outcome->Set(Failf("start a thread: {}", e.what()));
    }
  }
  bool all_ok = true;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::optional<Status> status = outcomes[i]->WaitUntil(deadline);
    std::string reason;
    if (!status) {
      reason = fmt::format("no answer within {}s", std::chrono::duration<double>(limit).count());
    } else if (!*status) {
      reason = status->error().Text();
    }
    all_ok = all_ok && reason.empty();
    std::fputs(fmt::format("{}: {}\n", steps[i].label, reason.empty() ? "ok" : reason).c_str(), out);
    std::fflush(out);
  }
  return all_ok;
}

int Check(const std::string& path, std::FILE* out, std::chrono::milliseconds limit) {
  config::MustLoad(path);
  std::fputs(fmt::format("configuration {}: loaded\n", config::LoadedFile()).c_str(), out);
  if (auto warning = config::LoadedWarning(); !warning.empty()) {
    std::fputs(fmt::format("warning: {}\n", warning).c_str(), out);
  }
  if (auto fleet_mode = windows::FleetMode(config::C.Windows); fleet_mode && *fleet_mode) {
    if (auto settings = windows::ReadFleetSettings(config::C.Windows); settings && !settings->warning.empty()) {
      std::fputs(fmt::format("warning: {}\n", settings->warning).c_str(), out);
    }
  }
  std::fflush(out);
  return RunChecks(DependencyChecks(), limit, out) ? 0 : 1;
}

Status InvalidateWindows(const std::string& path, std::FILE* out, std::chrono::milliseconds limit) {
  config::MustLoad(path);
  const auto& c = config::C;
  auto fleet_mode = windows::FleetMode(c.Windows);
  if (!fleet_mode) return Fail(fleet_mode.error());
  if (!*fleet_mode) {
    return Fail(
        "--invalidate-windows: the windows are kept in each instance's memory (windows.store is not redis); "
        "there is nothing shared to invalidate");
  }
  auto parts = FleetPartsAlone(c);
  if (!parts) return Fail(parts.error().Wrap("--invalidate-windows: "));
  const std::string where = windows::Describe(parts->component.settings, c.Redis);
  auto gen = parts->component.fleet->MoveGeneration(Context::Background().WithTimeout(limit));
  parts->release();
  if (!gen) return Fail(gen.error().Wrap(fmt::format("--invalidate-windows: {}: ", where)));
  std::fputs(fmt::format("windows invalidated: {}, generation {}\n", where, *gen).c_str(), out);
  std::fflush(out);
  return Ok();
}

}  // namespace morvath::app
