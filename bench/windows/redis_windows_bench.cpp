// The fleet's windows in Redis (needs scripts/stack up redis; the cluster runs need the
// stack's cluster too). Ports: scripts/env.sh variables.
//
// BM_RedisMemoryPerWindow: fills 10,000 assets × 10 tags (17-character tag ids) with three
// numbers each on the single server, under a prefix of its own, and reports the growth of
// the server's used_memory per window and per asset hash; the keys are deleted afterwards.
// BM_ReadJob / BM_ApplyBatch: the rate of a job's read (20 assets × 10 tags, all hits) and
// of a live batch (200 values over 100 assets), single server (0) and cluster (1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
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

int64_t UsedMemory(redisdb::Client& client) {
  auto pipe = client.Pipeline();
  pipe->Do({"INFO", "memory"});
  auto replies = pipe->Exec(Context::Background());
  if (!replies || !replies->front() || !replies->front()->is_string()) return -1;
  const std::string& info = replies->front()->get_ref<const std::string&>();
  auto at = info.find("used_memory:");
  if (at == std::string::npos) return -1;
  return std::stoll(info.substr(at + 12));
}

// Claims and fills `tags` tags of each asset with three numbers; false on any failure.
bool FillAssets(const RedisWindows& w, int assets, int tags, int64_t now) {
  const Context ctx = Context::Background();
  const std::vector<TimedValue> rows = {{now - 2000, "12.5"}, {now - 1000, "-3.25"}, {now, "1e-05"}};
  constexpr int kBatch = 20;
  for (int first = 0; first < assets; first += kBatch) {
    std::vector<TagRef> refs;
    for (int a = first; a < std::min(assets, first + kBatch); ++a) {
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

void DeleteAssets(redisdb::Client& client, const std::string& prefix, int assets) {
  auto pipe = client.Pipeline();
  for (int a = 0; a < assets; ++a) pipe->Do({"DEL", AssetKey(prefix, "bench", fmt::format("asset{:06}", a))});
  (void)pipe->Exec(Context::Background());
}

void BM_RedisMemoryPerWindow(benchmark::State& state) {
  constexpr int kAssets = 10'000;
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
  for (auto _ : state) {
    before = UsedMemory(*client);
    bool ok = FillAssets(w, kAssets, kTags, 1'767'225'600'000);
    after = UsedMemory(*client);
    DeleteAssets(*client, options.prefix, kAssets);
    if (!ok || before < 0 || after < 0) {
      state.SkipWithError("fill or INFO failed");
      return;
    }
  }
  state.counters["bytes_per_window"] = static_cast<double>(after - before) / (kAssets * kTags);
  state.counters["bytes_per_asset"] = static_cast<double>(after - before) / kAssets;
}
BENCHMARK(BM_RedisMemoryPerWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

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
