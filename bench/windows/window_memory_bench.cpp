// Resident memory per window: stores 1,000,000 windows of three doubles under keys
// like "asset123456|tag12" (17 characters; the 40-character case pads the asset number) in
// one project and reports the growth of the process's resident set (/proc/self/statm)
// divided by the windows held. With a ceiling (third argument) the same stores run against
// it: equal to the count, it shows what the ceiling's bookkeeping costs; below it, that the
// held windows stay at the ceiling and what each costs after evictions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "internal/app/config/tag_cache.h"

namespace {

using morvath::Value;
using morvath::app::config::TagValCache;
using morvath::app::config::Window;

// Resident pages of this process, or -1 when /proc cannot be read.
long ResidentPages() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0;
  long resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident;
}

void BM_MemoryPerWindow(benchmark::State& state) {
  const long windows = state.range(0);
  const long key_length = state.range(1);
  const long ceiling = state.range(2);
  const long held = ceiling == 0 ? windows : std::min(windows, ceiling);
  const long page = sysconf(_SC_PAGESIZE);
  double bytes_per_window = 0;
  for (auto _ : state) {
    long before = ResidentPages();
    auto cache = std::make_unique<TagValCache>(static_cast<std::size_t>(ceiling));
    char key[64];
    for (long i = 0; i < windows; ++i) {
      // 50,000 assets with 20 tags each: "asset000000|tag00" .. "asset049999|tag19".
      auto end = fmt::format_to_n(key, sizeof key, "asset{:0{}}|tag{:02}", i / 20, key_length - 11, i % 20).out;
      double v = static_cast<double>(i);
      cache->Store("project1", std::string_view(key, end - key), Window{Value(v), Value(v + 0.5), Value(v + 1.5)});
    }
    long after = ResidentPages();
    if (before < 0 || after < 0) {
      state.SkipWithError("cannot read /proc/self/statm");
      return;
    }
    if (cache->WindowCount() != static_cast<std::size_t>(held)) {
      state.SkipWithError("window count differs from the number stored");
      return;
    }
    if (cache->Evictions() != static_cast<std::uint64_t>(windows - held)) {
      state.SkipWithError("evictions differ from the windows stored past the ceiling");
      return;
    }
    bytes_per_window = static_cast<double>(after - before) * page / held;
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_window"] = bytes_per_window;
  state.counters["windows"] = static_cast<double>(held);
}
// {windows stored, key length, ceiling (0: none)}.
BENCHMARK(BM_MemoryPerWindow)
    ->ArgNames({"windows", "key", "max"})
    ->Args({1'000'000, 17, 0})
    ->Args({1'000'000, 17, 1'000'000})
    ->Args({1'000'000, 40, 0})
    ->Args({2'000'000, 17, 1'000'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
