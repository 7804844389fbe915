// Cancel-to-return latency of the waits that a cancel wakes: the time from the call of a
// context's cancel function (on the cancelling thread) to the return of the waiting call
// (on the waiting thread), one waiter at a time, a fresh thread and context per sample.
//   - RedisCommandOnHungServer: a GET through the connector (NewRedisDB) to a private
//     redis-server stopped with SIGSTOP, cancelled 20 ms after it started (its request is
//     on the wire; it sleeps in its connection's poll).
//   - PoolWait: ConnPool::Acquire waiting for the only connection of a pool of one,
//     cancelled once its condition wait has started.
//   - CancelWakeCondition: a bare condition wait that only a CancelWake ends.
// Reports the median, the 90th and 99th percentiles and the largest, in microseconds, and
// the samples that did not end with "context canceled" (none expected). The tail is the
// scheduler's: a woken thread waits for a core like any other. Before the cancel was a
// signal, these waits looked at their context every 100 ms, and a cancel waited for the
// next look (80 ms for the command here, cancelled 20 ms into its first 100 ms).
//
// Run: build/bench/cancel/cancel_latency_bench (needs redis-server on PATH).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "service/init/redisdb/pool.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/private_redis.h"

namespace morvath {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Samples {
  std::vector<double> us;
  int not_cancelled = 0;
};

// One sample: `wait(ctx)` runs on a thread of its own and returns its status; `asleep()`
// returns once the waiter sleeps; then this thread cancels.
template <class Wait, class Asleep>
void Sample(Samples& out, Wait wait, Asleep asleep) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Clock::time_point returned;
  bool cancelled = false;
  std::thread waiter([&, ctx = ctx] {
    Status st = wait(ctx);
    returned = Clock::now();
    cancelled = !st && st.error().Is(ErrorKind::kCanceled);
  });
  asleep();
  const auto start = Clock::now();
  cancel();
  waiter.join();
  out.us.push_back(std::chrono::duration<double, std::micro>(returned - start).count());
  if (!cancelled) ++out.not_cancelled;
}

void Report(benchmark::State& state, Samples& s) {
  if (s.us.empty()) return;
  std::sort(s.us.begin(), s.us.end());
  auto at = [&](double q) {
    auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(s.us.size()))) - 1;
    return s.us[std::min(i, s.us.size() - 1)];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p90_us"] = at(0.9);
  state.counters["max_us"] = s.us.back();
  state.counters["samples"] = static_cast<double>(s.us.size());
  state.counters["not_cancelled"] = s.not_cancelled;
}

void BM_RedisCommandOnHungServer(benchmark::State& state) {
  testing::PrivateRedis redis;
  if (!redis.ready()) {
    state.SkipWithError("private redis-server did not start");
    return;
  }
  config::Redis cfg;
  cfg.Addrs = {redis.Addr()};
  cfg.PoolSize = 1;
  auto built = redisdb::NewRedisDB(cfg);
  if (!built) {
    state.SkipWithError(built.error().Text().c_str());
    return;
  }
  auto client = built->component;
  Samples s;
  for (auto _ : state) {
    // Each cancelled command leaves its connection (broken) for a fresh one; the stopped
    // server does not accept them, so it runs for a moment between batches to take them.
    for (int batch = 0; batch < 4; ++batch) {
      redis.Pause();
      for (int i = 0; i < 100; ++i) {
        Sample(
            s,
            [&](const Context& ctx) -> Status {
              auto got = client->Get(ctx, "k");
              if (!got) return Fail(got.error());
              return Ok();
            },
            [] { std::this_thread::sleep_for(20ms); });
      }
      redis.Resume();
      std::this_thread::sleep_for(200ms);
    }
  }
  Report(state, s);
  built->release();
}

void BM_PoolWait(benchmark::State& state) {
  testing::PrivateRedis redis;
  if (!redis.ready()) {
    state.SkipWithError("private redis-server did not start");
    return;
  }
  redisdb::internal::PoolOptions options;
  options.addr = redis.Addr();
  options.size = 1;
  redisdb::internal::ConnPool pool(options);
  auto held = pool.Acquire(Context::Background());
  if (!held) {
    state.SkipWithError(held.error().Text().c_str());
    return;
  }
  Samples s;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      const auto before = pool.Waits().sleeps.load();
      Sample(
          s,
          [&](const Context& ctx) -> Status {
            auto got = pool.Acquire(ctx);
            if (!got) return Fail(got.error());
            pool.Release(std::move(*got));
            return Ok();
          },
          [&] {
            while (pool.Waits().sleeps.load() == before) std::this_thread::yield();
          });
    }
  }
  Report(state, s);
  pool.Release(std::move(*held));
}

void BM_CancelWakeCondition(benchmark::State& state) {
  Mutex mu;
  CondVar cv;
  Samples s;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      std::atomic<bool> waiting{false};
      Sample(
          s,
          [&](const Context& ctx) -> Status {
            CancelWake wake(ctx, mu, cv);
            MutexLock lock(mu);
            waiting = true;
            while (!ctx.Done()) cv.WaitUntil(lock, ctx.DeadlineOr());
            return ctx.Err();
          },
          [&] {
            while (!waiting) std::this_thread::yield();
            MutexLock lock(mu);  // the waiter is in its wait once it has let go of `mu`
          });
    }
  }
  Report(state, s);
}

BENCHMARK(BM_RedisCommandOnHungServer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolWait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelWakeCondition)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvath

BENCHMARK_MAIN();
