// Rate of sequential small GETs through api::Send against the in-process core double:
// with a bare context (no cancel can reach it) and with the context a job's call carries
// (a deadline and a cancel), whose registration on the stop token is part of each
// exchange. Each exchange opens a fresh connection, as the client does.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "service/api/http.h"
#include "tests/fakes/core/core_double.h"

namespace {

using namespace morvath;

fakes::core::CoreDouble* g_core = nullptr;

void Run(benchmark::State& state, const Context& ctx) {
  const std::string url = "http://" + g_core->Addr() + "/core/node/_id/n1";
  const api::Headers headers{{"x-request-project", "bench"}};
  size_t errors = 0;
  for (auto _ : state) {
    auto got = api::Send({.method = "GET",
                          .url = url,
                          .headers = &headers,
                          .body = std::nullopt,
                          .timeout = std::chrono::seconds(10),
                          .ctx = ctx});
    if (!got || got->status != 200) ++errors;
    benchmark::DoNotOptimize(got);
  }
  if (errors != 0) state.SkipWithError(fmt::format("{} exchanges failed", errors).c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_SendBare(benchmark::State& state) { Run(state, Context::Background()); }

void BM_SendCancellable(benchmark::State& state) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::minutes(5)).WithCancel();
  Run(state, ctx);
  cancel();
}

BENCHMARK(BM_SendBare)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SendCancellable)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fakes::core::CoreDouble core;
  if (auto st = core.Start(); !st) {
    fmt::print(stderr, "core double: {}\n", st.error().Text());
    return 1;
  }
  core.SetResponder([](const fakes::core::RecordedRequest&) { return fakes::core::Reply{.body = R"({"id":"n1"})"}; });
  g_core = &core;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  core.Stop();
  return 0;
}
