// The fleet's windows in Redis (needs scripts/stack up redis; the cluster runs need the
// stack's cluster too). Ports: scripts/env.sh variables.
//
// BM_RedisMemoryPerWindow/assets:N: fills N assets (10,000 and 100,000) × 10 tags
// (17-character tag ids) with three numbers each on the single server, under a prefix of
// its own, through the service's own scripts (a claim, then a fill, per window: the TTL set
// as the service sets it), from 4 threads so that the million fills of the larger case
// overlap their round trips. Reports the growth of the server's used_memory per window and
// per asset hash (the target is at most 100 bytes per window), and the server's
// mem_fragmentation_ratio after the fill for reference; the keys are deleted afterwards.
// BM_ReadJob / BM_ApplyBatch: the rate of a job's read (20 assets × 10 tags, all hits) and
// of a live batch (200 values over 100 assets), single server (0) and cluster (1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/windows/redis_windows.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/stack_env.h"

namespace {

using namespace morvath;
using namespace morvath::app::windows;

std::shared_ptr<redisdb::Client> Connect(bool cluster) {
  config::Redis cfg;
  if (cluster) {
    cfg.Type = "cluster";
    cfg.Addrs = stack::RedisClusterAddrs();
  } else {
    cfg.Addrs = {stack::RedisAddr()};
  }
  auto built = redisdb::NewRedisDB(cfg);
  if (!built) return nullptr;
  // Released with the process.
  return built->component;
}

std::string Prefix(std::string_view name) { return fmt::format("wbench:{}:{}:", name, getpid()); }

std::string TagId(int i) { return fmt::format("temperature_{:05}", i); }  // 17 characters

// A field of INFO memory, as a number; -1 when unknown.
double MemoryInfo(redisdb::Client& client, const std::string& field) {
  auto pipe = client.Pipeline();
  pipe->Do({"INFO", "memory"});
  auto replies = pipe->Exec(Context::Background());
  if (!replies || !replies->front() || !replies->front()->is_string()) return -1;
  const std::string& info = replies->front()->get_ref<const std::string&>();
  auto at = info.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::stod(info.substr(at + field.size() + 2));
}

int64_t UsedMemory(redisdb::Client& client) { return static_cast<int64_t>(MemoryInfo(client, "used_memory")); }

// Claims and fills `tags` tags of each asset of [begin, end) with three numbers; false on
// any failure.
bool FillAssets(const RedisWindows& w, int begin, int end, int tags, int64_t now) {
  const Context ctx = Context::Background();
  const std::vector<TimedValue> rows = {{now - 2000, "12.5"}, {now - 1000, "-3.25"}, {now, "1e-05"}};
  constexpr int kBatch = 20;
  for (int first = begin; first < end; first += kBatch) {
    std::vector<TagRef> refs;
    for (int a = first; a < std::min(end, first + kBatch); ++a) {
      for (int t = 0; t < tags; ++t) refs.push_back({fmt::format("asset{:06}", a), TagId(t)});
    }
    auto reads = w.ReadOrClaim(ctx, 1, "bench", refs);
    if (!reads) return false;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if ((*reads)[i].state != ReadState::kClaimed) return false;
      if (!w.Fill(ctx, 1, "bench", refs[i].asset, refs[i].tag, (*reads)[i].token, rows)) return false;
    }
  }
  return true;
}

bool FillAssets(const RedisWindows& w, int assets, int tags, int64_t now) {
  return FillAssets(w, 0, assets, tags, now);
}

// FillAssets split over `threads` threads, each a contiguous range of assets.
bool FillAssetsParallel(const RedisWindows& w, int assets, int tags, int64_t now, int threads) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    const int begin = static_cast<int>(int64_t{assets} * i / threads);
    const int end = static_cast<int>(int64_t{assets} * (i + 1) / threads);
    workers.emplace_back([&, begin, end] {
      if (!FillAssets(w, begin, end, tags, now)) ok = false;
    });
  }
  for (auto& t : workers) t.join();
  return ok;
}

void DeleteAssets(redisdb::Client& client, const std::string& prefix, int assets) {
  constexpr int kChunk = 10'000;
  for (int first = 0; first < assets; first += kChunk) {
    auto pipe = client.Pipeline();
    for (int a = first; a < std::min(assets, first + kChunk); ++a) {
      pipe->Do({"DEL", AssetKey(prefix, "bench", fmt::format("asset{:06}", a))});
    }
    (void)pipe->Exec(Context::Background());
  }
}

void BM_RedisMemoryPerWindow(benchmark::State& state) {
  const int kAssets = static_cast<int>(state.range(0));
  constexpr int kTags = 10;
  auto client = Connect(false);
  if (!client) {
    state.SkipWithError("no Redis");
    return;
  }
  RedisWindowsOptions options;
  options.prefix = Prefix("memory");
  RedisWindows w(client, options);
  int64_t before = 0;
  int64_t after = 0;
  double fragmentation = 0;
  for (auto _ : state) {
    before = UsedMemory(*client);
    bool ok = FillAssetsParallel(w, kAssets, kTags, 1'767'225'600'000, 4);
    after = UsedMemory(*client);
    fragmentation = MemoryInfo(*client, "mem_fragmentation_ratio");
    DeleteAssets(*client, options.prefix, kAssets);
    if (!ok || before < 0 || after < 0) {
      state.SkipWithError("fill or INFO failed");
      return;
    }
  }
  state.counters["bytes_per_window"] = static_cast<double>(after - before) / (kAssets * kTags);
  state.counters["bytes_per_asset"] = static_cast<double>(after - before) / kAssets;
  state.counters["windows"] = static_cast<double>(kAssets) * kTags;
  state.counters["fragmentation_ratio"] = fragmentation;
}
BENCHMARK(BM_RedisMemoryPerWindow)
    ->ArgName("assets")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ReadJob(benchmark::State& state) {
  constexpr int kAssets = 20;
  constexpr int kTags = 10;
  auto client = Connect(state.range(0) == 1);
  if (!client) {
    state.SkipWithError("no Redis");
    return;
  }
  RedisWindowsOptions options;
  options.prefix = Prefix("read");
  RedisWindows w(client, options);
  if (!FillAssets(w, kAssets, kTags, 1'767'225'600'000)) {
    state.SkipWithError("fill failed");
    return;
  }
  std::vector<TagRef> refs;
  for (int a = 0; a < kAssets; ++a) {
    for (int t = 0; t < kTags; ++t) refs.push_back({fmt::format("asset{:06}", a), TagId(t)});
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto reads = w.ReadOrClaim(ctx, 1, "bench", refs);
    if (!reads || reads->back().state != ReadState::kHit) {
      state.SkipWithError("read failed");
      break;
    }
  }
  DeleteAssets(*client, options.prefix, kAssets);
  state.SetItemsProcessed(state.iterations() * kAssets * kTags);
}
BENCHMARK(BM_ReadJob)->ArgName("cluster")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ApplyBatch(benchmark::State& state) {
  constexpr int kAssets = 100;
  constexpr int kValues = 200;
  auto client = Connect(state.range(0) == 1);
  if (!client) {
    state.SkipWithError("no Redis");
    return;
  }
  RedisWindowsOptions options;
  options.prefix = Prefix("apply");
  RedisWindows w(client, options);
  if (!FillAssets(w, kAssets, 2, 1'767'225'600'000)) {
    state.SkipWithError("fill failed");
    return;
  }
  const Context ctx = Context::Background();
  int64_t t = 1'767'225'700'000;
  std::vector<LiveValue> values(kValues);
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      values[i] = {"bench", fmt::format("asset{:06}", i % kAssets), TagId(i / kAssets), ++t, "12.5"};
    }
    auto report = w.Apply(ctx, 1, values);
    if (!report || !report->failed.empty() || report->states.back() != ApplyState::kApplied) {
      state.SkipWithError("apply failed");
      break;
    }
  }
  DeleteAssets(*client, options.prefix, kAssets);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ApplyBatch)->ArgName("cluster")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
