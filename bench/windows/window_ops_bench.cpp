// Window loads and updates from two threads on a store of 100,000 windows, reported as
// operations per second. A single-mutex map of the same windows runs the same loads
// as a reference for how much the sharded store gains from parallel readers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/app/config/tag_cache.h"

namespace {

using morvath::Value;
using morvath::app::config::TagValCache;
using morvath::app::config::Window;

constexpr int kWindows = 100'000;

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(kWindows);
    for (int i = 0; i < kWindows; ++i) k.push_back(fmt::format("asset{:06}|tag{:02}", i / 20, i % 20));
    return k;
  }();
  return keys;
}

Window ThreeValues(double v) { return Window{Value(v), Value(v + 1), Value(v + 2)}; }

TagValCache& Filled() {
  static TagValCache* const cache = [] {
    auto* c = new TagValCache();
    for (int i = 0; i < kWindows; ++i) c->Store("project1", Keys()[i], ThreeValues(i));
    return c;
  }();
  return *cache;
}

// Appends a value and keeps the last three, as the live data path does.
Window AppendValue(morvath::app::config::WindowView w) {
  Window next(w.size() >= 3 ? w.begin() + 1 : w.begin(), w.end());
  next.emplace_back(1.0);
  return next;
}

// Each thread walks the keys with its own stride start so the threads touch
// different windows most of the time.
std::size_t StartFor(const benchmark::State& state) {
  return static_cast<std::size_t>(state.thread_index()) * 7919 % kWindows;
}

void BM_Load(benchmark::State& state) {
  TagValCache& cache = Filled();
  const auto& keys = Keys();
  std::size_t i = StartFor(state);
  for (auto _ : state) {
    auto w = morvath::app::config::LoadWithProject("project1", keys[i], cache);
    benchmark::DoNotOptimize(w);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load)->Threads(1)->Threads(2)->UseRealTime();

void BM_Update(benchmark::State& state) {
  TagValCache& cache = Filled();
  const auto& keys = Keys();
  std::size_t i = StartFor(state);
  for (auto _ : state) {
    bool ok = morvath::app::config::UpdateWithProject("project1", keys[i], AppendValue, cache);
    benchmark::DoNotOptimize(ok);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update)->Threads(1)->Threads(2)->UseRealTime();

// Nine loads per update, the read-mostly mix of jobs beside live data.
void BM_LoadUpdateMix(benchmark::State& state) {
  TagValCache& cache = Filled();
  const auto& keys = Keys();
  std::size_t i = StartFor(state);
  int n = 0;
  for (auto _ : state) {
    if (++n == 10) {
      n = 0;
      benchmark::DoNotOptimize(morvath::app::config::UpdateWithProject("project1", keys[i], AppendValue, cache));
    } else {
      auto w = morvath::app::config::LoadWithProject("project1", keys[i], cache);
      benchmark::DoNotOptimize(w);
    }
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadUpdateMix)->Threads(1)->Threads(2)->UseRealTime();

// Reference: the same loads on one std::unordered_map behind one mutex.
struct MutexMap {
  std::mutex mu;
  std::unordered_map<std::string, Window> windows;
};

MutexMap& FilledMutexMap() {
  static MutexMap* const map = [] {
    auto* m = new MutexMap();
    for (int i = 0; i < kWindows; ++i) m->windows.emplace(Keys()[i], ThreeValues(i));
    return m;
  }();
  return *map;
}

void BM_LoadSingleMutexReference(benchmark::State& state) {
  MutexMap& map = FilledMutexMap();
  const auto& keys = Keys();
  std::size_t i = StartFor(state);
  for (auto _ : state) {
    Window w;
    {
      std::lock_guard lock(map.mu);
      auto it = map.windows.find(keys[i]);
      if (it != map.windows.end()) w = it->second;
    }
    benchmark::DoNotOptimize(w);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadSingleMutexReference)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
