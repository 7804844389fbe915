// Rate of the asset cache's Get on cache hits, four threads sharing one Redis client,
// against `redis-benchmark -n 200000 -c 4 -P 1 HGET <hash> <field>` on the same hash and
// the same server in the same run; prints both rates and their ratio. The connector's
// bare HGet is measured as well, to separate decoding cost from Redis traffic.
//
// Needs the local Redis and the MongoDB test server (scripts/stack up redis mongo); the
// MongoDB client is only built, hits never reach it. Ports: scripts/env.sh variables.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/support/rate_reporter.h"
#include "service/init/cache/node/node.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/stack_env.h"

namespace {

using namespace morvath;

constexpr const char* kProject = "bench-project";
constexpr const char* kAsset = "5f9a0c1e2b3d4e5f60718293";

std::string RedisPort() { return stack::StackEnv("MORVATH_REDIS_PORT", "6390"); }
std::string CacheHash() { return fmt::format("{}/{}", kProject, cache::node::kNodeTable); }

// A typical asset record: a few tags with their settings.
std::string AssetRecord() {
  Value tags = Value::array();
  for (const char* id : {"temperature", "pressure", "flow", "status"}) {
    tags.push_back({{"id", id},
                    {"name", std::string(id) + " sensor"},
                    {"dataType", "number"},
                    {"type", "collect"},
                    {"unit", "°C"},
                    {"policy", "change"},
                    {"groupname", "main"},
                    {"rules", {{"high", 90.5}, {"low", -10}}}});
  }
  Value node = {{"id", kAsset},   {"name", "冷却泵 3"}, {"model", "pump-model"}, {"parent", {"site-1", "line-4"}},
                {"online", true}, {"tags", tags}};
  return *json::Marshal(node);
}

struct Shared {
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<mongodb::Client> mongo;
  std::vector<ReleaseFunc> releases;
};
Shared* g_shared = nullptr;

void BM_CacheGetHit(benchmark::State& state) {
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  size_t errors = 0;
  for (auto _ : state) {
    cache::entity::Node node;
    auto st = cache::node::Get(ctx, *g_shared->redis, *g_shared->mongo, kProject, kAsset, node);
    if (!st || node.ID != kAsset) ++errors;
    benchmark::DoNotOptimize(node);
  }
  if (errors != 0) state.SkipWithError(fmt::format("{} reads failed", errors).c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_RedisHGet(benchmark::State& state) {
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  const std::string hash = CacheHash();
  size_t errors = 0;
  for (auto _ : state) {
    auto r = g_shared->redis->HGet(ctx, hash, kAsset);
    if (!r) ++errors;
    benchmark::DoNotOptimize(r);
  }
  if (errors != 0) state.SkipWithError(fmt::format("{} reads failed", errors).c_str());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CacheGetHit)->Threads(4)->UseRealTime()->Iterations(50000);
BENCHMARK(BM_RedisHGet)->Threads(4)->UseRealTime()->Iterations(50000);

// redis-benchmark's HGET rate (requests per second) on the same hash and field; 0 on failure.
double RedisBenchmarkRate() {
  std::string cmd = fmt::format("redis-benchmark -h 127.0.0.1 -p {} -n 200000 -c 4 -P 1 --csv HGET {} {} 2>&1",
                                RedisPort(), CacheHash(), kAsset);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return 0;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  // Line: "HGET <hash> <field>","<rps>",...
  auto at = out.find("\"HGET");
  if (at == std::string::npos) {
    fmt::print(stderr, "redis-benchmark output not understood:\n{}\n", out);
    return 0;
  }
  auto first = out.find("\",\"", at);
  if (first == std::string::npos) return 0;
  return std::strtod(out.c_str() + first + 3, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  config::Redis rcfg;
  rcfg.Addrs = {stack::RedisAddr()};
  auto redis = redisdb::NewRedisDB(rcfg);
  if (!redis) {
    fmt::print(stderr, "Redis at {}: {} (start it with scripts/stack up redis)\n", rcfg.Addrs[0], redis.error().Text());
    return 1;
  }
  config::Mongo mcfg;
  mcfg.Addr = stack::MongoAddr();
  auto mongo = mongodb::NewMongoDB(mcfg);
  if (!mongo) {
    fmt::print(stderr, "MongoDB at {}: {} (start it with scripts/stack up mongo)\n", mcfg.Addr, mongo.error().Text());
    redis->release();
    return 1;
  }
  Shared shared{redis->component, mongo->component, {mongo->release, redis->release}};
  g_shared = &shared;

  Context ctx;
  auto stored = shared.redis->HMSet(ctx, CacheHash(), {Value(kAsset), Value(AssetRecord())});
  if (!stored || !*stored) {
    fmt::print(stderr, "cannot store the asset record\n");
    return 1;
  }

  const double reference = RedisBenchmarkRate();
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double reference_after = RedisBenchmarkRate();

  fmt::print("\nredis-benchmark -n 200000 -c 4 -P 1 HGET {} {}: {:.0f} req/s before, {:.0f} req/s after\n", CacheHash(),
             kAsset, reference, reference_after);
  const double ref = (reference + reference_after) / 2;
  for (const auto& [name, rate] : reporter.rates) {
    fmt::print("{:<24} {:>9.0f} ops/s   ratio to redis-benchmark {:.2f}\n", name, rate, ref > 0 ? rate / ref : 0.0);
  }

  (void)shared.redis->Del(ctx, {CacheHash()});
  for (auto& release : shared.releases) release();
  return ref > 0 ? 0 : 1;
}
