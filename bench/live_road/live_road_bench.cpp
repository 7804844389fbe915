// The live road's delay with a hanging store: publish to window of a message that carries a
// model id, measured over MQTT (the stack's Mosquitto, Redis and a private MongoDB test
// server) while messages without model id for assets no store knows flow beside it (100
// per second). Measured twice in one run: MongoDB answering (the baseline), then MongoDB
// stopped with SIGSTOP (it hangs; the probes start 6 s into the hang). Reports the median and the largest delay of each
// phase and their ratios; the target is a hanging-store delay under 100 ms.
//
// Run: build/bench/live_road/live_road_bench (scripts/stack up first).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/private_mongo.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProbes = 60;

struct Phase {
  double median_ms = 0;
  double max_ms = 0;
  int missed = 0;  // probes that never landed (within 5 s)
};

// Publishes kProbes model-id messages one after another, each after the previous landed,
// with unknown-asset messages flowing beside; the delays, sorted.
Phase Measure(mq::MQ& mq, config::TagValCache& windows, const std::string& project, int phase,
              std::chrono::milliseconds warm_up) {
  std::atomic<bool> stop{false};
  std::thread side([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)mq.Publish(Context(), {"data", project, fmt::format("u{}_{}", phase, i)}, R"({"fields":{"t":1}})");
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(warm_up);  // the side stream fills the asset check meanwhile
  std::vector<double> delays;
  Phase out;
  for (int i = 0; i < kProbes; ++i) {
    const int value = phase * 1000 + i;
    const auto start = Clock::now();
    (void)mq.Publish(Context(), {"data", project, "probe"},
                     fmt::format(R"({{"modelId":"m1","fields":{{"t":{}}}}})", value));
    bool landed = false;
    while (Clock::now() - start < 5s) {
      auto w = config::LoadWithProject(project, "probe|t", windows);
      if (w && !w->empty() && w->back() == Value(value)) {
        landed = true;
        break;
      }
      std::this_thread::sleep_for(50us);
    }
    if (!landed) {
      ++out.missed;
      continue;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  side.join();
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    out.median_ms = delays[delays.size() / 2];
    out.max_ms = delays.back();
  }
  return out;
}

void BM_LiveRoadWithHangingStore(benchmark::State& state) {
  testing::PrivateMongo mongo;
  if (!mongo.ready()) {
    state.SkipWithError("private MongoDB test server did not start");
    return;
  }
  morvath::config::Redis redis_cfg;
  redis_cfg.Addrs = {stack::RedisAddr()};
  auto redis = redisdb::NewRedisDB(redis_cfg);
  morvath::config::Mongo mongo_cfg;
  mongo_cfg.Addr = mongo.Uri() + "/?serverSelectionTimeoutMS=2000";
  mongo_cfg.PoolSize = 4;
  auto mongo_client = mongodb::NewMongoDB(mongo_cfg);
  morvath::config::MQTT mqtt;
  mqtt.Host = "127.0.0.1";
  mqtt.Port = stack::StackPort("MORVATH_MQTT_PORT", 1884);
  morvath::config::MQ mq_cfg;
  mq_cfg.MQType = "mqtt";
  auto sub = mq::NewMQ(mq_cfg, mqtt, {}, nullptr);
  auto pub = mq::NewMQ(mq_cfg, mqtt, {}, nullptr);
  if (!redis || !mongo_client || !sub || !pub) {
    state.SkipWithError("servers not reachable: run scripts/stack up");
    return;
  }
  auto model = std::make_shared<model::PreData>();
  model->RedisDB = redis->component;
  model->DB = mongo_client->component;
  auto windows = std::make_shared<config::TagValCache>();
  auto metrics = std::make_shared<metrics::Metrics>();
  const std::string project = fmt::format("bench_liveroad_{}", getpid());
  config::StoreWithProjectInterface(project, "probe|t", {}, *windows);
  {
    PreData pre(PreDataOptions{
        .windows = windows, .model = model, .mq = sub->component, .metrics = metrics, .mq_config = mq_cfg});
    if (!pre.ReceiveData()) {
      state.SkipWithError("subscription failed");
      return;
    }
    std::this_thread::sleep_for(200ms);
    Phase answering, hanging;
    for (auto _ : state) {
      answering = Measure(*pub->component, *windows, project, 1, 300ms);
      mongo.Pause();
      // Longer than the asset check's 5 s wait: its threads and queue are full of messages
      // whose reads hang, and some have been dropped as asset_wait, when the probes start.
      hanging = Measure(*pub->component, *windows, project, 2, 6s);
      mongo.Resume();
    }
    state.counters["answering_median_ms"] = answering.median_ms;
    state.counters["answering_max_ms"] = answering.max_ms;
    state.counters["hanging_median_ms"] = hanging.median_ms;
    state.counters["hanging_max_ms"] = hanging.max_ms;
    state.counters["median_ratio"] = answering.median_ms > 0 ? hanging.median_ms / answering.median_ms : 0;
    state.counters["max_ratio"] = answering.max_ms > 0 ? hanging.max_ms / answering.max_ms : 0;
    state.counters["missed"] = answering.missed + hanging.missed;
    state.counters["asset_wait_drops"] = static_cast<double>(metrics->Dropped(metrics::DropReason::kAssetWait).Value());
    state.counters["overload_drops"] = static_cast<double>(metrics->Dropped(metrics::DropReason::kOverload).Value());
    sub->release();
  }
  pub->release();
  mongo_client->release();
  redis->release();
}

BENCHMARK(BM_LiveRoadWithHangingStore)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvath::app::bll

BENCHMARK_MAIN();
