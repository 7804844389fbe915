// Resident memory per window: stores 1,000,000 windows of three doubles under keys
// like "asset123456|tag12" in one project and reports the growth of the process's
// resident set (/proc/self/statm) divided by the window count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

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
  const long page = sysconf(_SC_PAGESIZE);
  double bytes_per_window = 0;
  for (auto _ : state) {
    long before = ResidentPages();
    auto cache = std::make_unique<TagValCache>();
    char key[32];
    for (long i = 0; i < windows; ++i) {
      // 50,000 assets with 20 tags each: "asset000000|tag00" .. "asset049999|tag19".
      auto end = fmt::format_to_n(key, sizeof key, "asset{:06}|tag{:02}", i / 20, i % 20).out;
      double v = static_cast<double>(i);
      cache->Store("project1", std::string_view(key, end - key), Window{Value(v), Value(v + 0.5), Value(v + 1.5)});
    }
    long after = ResidentPages();
    if (before < 0 || after < 0) {
      state.SkipWithError("cannot read /proc/self/statm");
      return;
    }
    if (cache->WindowCount() != static_cast<std::size_t>(windows)) {
      state.SkipWithError("window count differs from the number stored");
      return;
    }
    bytes_per_window = static_cast<double>(after - before) * page / windows;
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_window"] = bytes_per_window;
  state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_MemoryPerWindow)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
