// Fleet mode's live road against memory mode, through the real Mosquitto of the stack
// (scripts/stack up redis mosquitto; the broker runs with max_queued_messages 0, so a
// subscriber that falls behind is queued for, never dropped).
//
// A publisher process (forked before any thread exists, so that its CPU is not this
// process's) sends live messages on data/<project>/a<i % 1,000>, each with a model id, a
// `time` (the wall clock, ms) and 10 numeric tags of 17-character ids: the first carries
// the moment it was published (CLOCK_MONOTONIC, µs: the same clock in both processes), the
// second the message's sequence number. The service is LiveData as the assembly builds it
// (its own MQTT client; fleet mode subscribes $share/<group>/data/#), in this process, on
// one of three sides, each built anew for every run on a fresh project, prefix and group:
//   memory   the memory store (MemoryStore over a TagValCache);
//   fleet1   one fleet-mode instance: NewRedisStore over the stack's single Redis, with its
//            own client, Fleet (heartbeats) and RedisWindows;
//   fleet2   two such instances in one shared-subscription group, each with its own MQTT
//            client, Redis client and Fleet (the broker deals the stream between them).
// Before a run, once the side is subscribed (a fleet's first subscription moves the
// generation), every window the stream touches (1,000 assets × 10 tags) is created with
// three values: memory through the TagValCache, fleet mode by a claim and a fill with the
// fleet's generation. The intake's queue is 200,000 messages long on every side, so that a
// saturation burst waits in it instead of being dropped (fleet mode over MQTT never holds
// the broker's thread back); the queue's length does not change the work per message.
//
// How the delay is taken without disturbing it: the store each side's LiveData is given is
// wrapped in a pass-through whose Apply, once the wrapped store's Apply has returned,
// reads the monotonic clock once and stores (now − the first tag's publish stamp) in a
// slot of its message's sequence number. Both stores return from Apply only after the
// values are in the window (memory: written in place; Redis: the script's reply came
// back), so the figure is an upper bound of the publish-to-readable delay, taken for every
// message at the cost of one clock read: no reader polls Redis or the windows.
//
// BM_FleetLiveSaturation: the highest rate at which fleet1's intake keeps up. A burst of
// 30,000 messages published as fast as the broker takes them, on memory then fleet1, gives
// each side's drain rate (applied per second between the 10% and the 90% mark) and the
// scale only: a drain is not a steady stream (the publisher and the broker are done early
// and leave the side the machine's two cores). Then five paced fleet1 runs
// of 6 s bisect between 20% and 120% of its drain rate: a run kept up when, as its last
// message was published, at most 50 ms of the stream (rate × 0.05 s) was still unapplied
// and every message had reached its windows (a side 0.8% slower than the offered rate
// fails). The saturation rate is the highest rate that kept up. A memory drain near the
// publisher's own rate means the publisher, not the service, was the limit.
//
// BM_FleetLiveDelayAndCpu: the offered rate R is 80% of fleet1's saturation rate measured
// in the same run (BM_FleetLiveSaturation's, or measured here first when it did not run),
// the publisher pacing to it for 8 s per run. Five alternating rounds of memory, fleet1,
// fleet2 at the same R. Reported:
//   - the delay's median and 99th percentile of each run, the median over the rounds
//     (<side>_round_p50_ms, <side>_round_p99_ms: one round disturbed by the machine's other
//     work moves them less than the pooled figures);
//   - the publish-to-window delay of every message but the first 0.5 s of each run, pooled
//     per side over the rounds: median and 99th percentile (ms), beside memory's;
//   - CPU per message (µs): this process (getrusage: the service's threads; the publisher is
//     another process), the Redis server (utime + stime of /proc/<its pid>/stat, pid from
//     INFO server), their sum, and the broker's (/proc of the pid in the stack's
//     mosquitto.pid) for reference; the ratios fleet1 (service + Redis) / memory (service)
//     and fleet2 / fleet1, each the median of the per-round ratios;
//   - messages per Redis round trip of the live road: messages applied against the store's
//     round-trip counter morvath_window_store_round_trips_total{op="apply"}
//     (Metrics::WindowCalls(WindowOp::kApply)), <side>_msgs_per_round_trip; beside it the
//     store's own count of the messages those round trips carried
//     (morvath_window_store_apply_messages_total), <side>_carried_per_round_trip;
//   - messages that never reached a window, and the 1-minute load average at the start and
//     end of the benchmark (/proc/loadavg): the machine is shared, compare ratios only.
//
// Profiling one side: MORVATH_FLEET_SIDE=memory|fleet1|fleet2 runs only that side in the
// rounds; MORVATH_FLEET_RATE=<msg/s> skips the saturation bursts and offers that rate; then
// `perf record -g -p <pid>` on this process (or on the Redis server) while it runs.
//
// Run: build/bench/fleet/fleet_live_bench (scripts/stack up redis mosquitto first).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bll/receive_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/windows/fleet.h"
#include "internal/app/windows/keys.h"
#include "internal/app/windows/memory_store.h"
#include "internal/app/windows/redis_store.h"
#include "internal/app/windows/redis_windows.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "tests/support/stack_env.h"

namespace morvath {
namespace {

using namespace std::chrono_literals;

constexpr int kAssets = 1'000;
constexpr int kTags = 10;
constexpr int kBurst = 30'000;
constexpr double kProbeSeconds = 6.0;
constexpr int kProbeSteps = 5;
constexpr double kKeepUpSlack = 0.05;  // s of the stream that may be unapplied at the end of a probe
constexpr int64_t kQueue = 200'000;
constexpr double kRunSeconds = 8.0;
constexpr double kWarmSeconds = 0.5;
constexpr int kRounds = 5;

int MqttPort() { return stack::StackPort("MORVATH_MQTT_PORT", 1884); }

// 17 characters, as the memory figures of docs/fleet.md.
std::string TagId(int t) { return fmt::format("temperature_{:05}", t); }
const std::string kStampTag = TagId(0);
const std::string kSeqTag = TagId(1);

int64_t MonoMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// ---- The publisher (a child process) ----

// One run: `count` messages on data/<project>/…; rate 0: as fast as the broker takes them.
struct Command {
  char project[64];
  double rate;
  int64_t count;
};
struct Published {
  double seconds;     // from the first publish to the last written to the socket
  double max_lag_ms;  // paced: the furthest a publish fell behind its schedule
};

struct PublisherLink {
  int go = -1;
  int done = -1;
  pid_t pid = -1;
};
PublisherLink g_publisher;

[[noreturn]] void PublisherMain(int go, int done) {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr || mosquitto_connect(m, "127.0.0.1", MqttPort(), 600) != MOSQ_ERR_SUCCESS) _exit(2);
  std::vector<std::string> topics(kAssets);
  std::string payload;
  // Without a network thread libmosquitto writes at once and queues what the socket does
  // not take; this drains that queue.
  auto flush = [m] {
    while (mosquitto_want_write(m)) mosquitto_loop(m, 10, 1);
  };
  Command cmd{};
  while (read(go, &cmd, sizeof cmd) == static_cast<ssize_t>(sizeof cmd)) {
    for (int a = 0; a < kAssets; ++a) topics[a] = fmt::format("data/{}/a{}", cmd.project, a);
    const int64_t start = MonoMicros();
    double max_lag_us = 0;
    for (int64_t i = 0; i < cmd.count; ++i) {
      int64_t now = MonoMicros();
      if (cmd.rate > 0) {
        const int64_t due = start + static_cast<int64_t>(static_cast<double>(i) * 1e6 / cmd.rate);
        if (now < due) {
          flush();
          timespec at{static_cast<time_t>(due / 1'000'000), static_cast<long>((due % 1'000'000) * 1000)};
          ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
          now = MonoMicros();
        }
        max_lag_us = std::max(max_lag_us, static_cast<double>(now - due));
      }
      payload.clear();
      fmt::format_to(std::back_inserter(payload), R"({{"modelId":"m1","time":{},"fields":{{"{}":{},"{}":{})",
                     WallMillis(), kStampTag, now, kSeqTag, i);
      for (int t = 2; t < kTags; ++t) {
        fmt::format_to(std::back_inserter(payload), R"(,"{}":{}.{})", TagId(t), i % 1000, t);
      }
      payload += "}}";
      const std::string& topic = topics[i % kAssets];
      if (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false) !=
          MOSQ_ERR_SUCCESS) {
        _exit(3);
      }
      if (i % 64 == 63) flush();
    }
    flush();
    const Published out{static_cast<double>(MonoMicros() - start) / 1e6, max_lag_us / 1e3};
    if (write(done, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(4);
  }
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  _exit(0);
}

bool StartPublishing(const std::string& project, double rate, int64_t count) {
  Command cmd{};
  std::snprintf(cmd.project, sizeof cmd.project, "%s", project.c_str());
  cmd.rate = rate;
  cmd.count = count;
  return write(g_publisher.go, &cmd, sizeof cmd) == static_cast<ssize_t>(sizeof cmd);
}

Published WaitPublished() {
  Published out{};
  if (read(g_publisher.done, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out.seconds = -1;
  return out;
}

// ---- What the service applied, and when ----

struct Recorder {
  std::vector<float> delay_ms;  // by sequence number; NaN: not applied (yet)
  std::atomic<int64_t> applied{0};
  std::atomic<int64_t> unapplied{0};       // messages of which no value reached a window
  std::atomic<int64_t> partial{0};         // messages of which some values did not
  std::atomic<int64_t> at_first_mark{0};   // MonoMicros when 10% of the run was applied
  std::atomic<int64_t> at_second_mark{0};  // … and 90%
  int64_t count = 0;

  void Reset(int64_t n) {
    count = n;
    delay_ms.assign(static_cast<std::size_t>(n), std::nanf(""));
    applied = 0;
    unapplied = 0;
    partial = 0;
    at_first_mark = 0;
    at_second_mark = 0;
  }

  void Note(std::span<const std::pair<std::string_view, Value>> values, std::size_t windows, int64_t now) {
    int64_t stamp = -1;
    int64_t seq = -1;
    for (const auto& [tag, value] : values) {
      if (!value.is_number()) continue;
      if (tag == kStampTag) stamp = value.get<int64_t>();
      if (tag == kSeqTag) seq = value.get<int64_t>();
    }
    if (seq < 0 || seq >= count) return;  // not this run's
    if (windows == 0) {
      unapplied.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (windows != values.size()) partial.fetch_add(1, std::memory_order_relaxed);
    delay_ms[static_cast<std::size_t>(seq)] = static_cast<float>(static_cast<double>(now - stamp) / 1e3);
    const int64_t done = applied.fetch_add(1, std::memory_order_relaxed) + 1;
    if (done == count / 10) at_first_mark.store(now);
    if (done == count - count / 10) at_second_mark.store(now);
  }
};

// The store a LiveData is given: the side's own, with the delay taken after each Apply.
class TimedStore final : public app::windows::WindowStore {
 public:
  TimedStore(std::shared_ptr<app::windows::WindowStore> inner, Recorder* recorder)
      : inner_(std::move(inner)), recorder_(recorder) {}

  std::string_view Name() const override { return inner_->Name(); }
  std::vector<app::windows::TagWindow> ReadOrClaim(const Context& ctx, std::string_view project,
                                                   std::span<const app::windows::WindowTag> tags) override {
    return inner_->ReadOrClaim(ctx, project, tags);
  }
  app::windows::TagWindow WaitFilled(const Context& ctx, std::string_view project,
                                     const app::windows::WindowTag& tag) override {
    return inner_->WaitFilled(ctx, project, tag);
  }
  app::windows::Window Complete(const Context& ctx, std::string_view project, const app::windows::WindowTag& tag,
                                const std::string& claim, std::span<const app::windows::Row> rows) override {
    return inner_->Complete(ctx, project, tag, claim, rows);
  }
  void Release(const Context& ctx, std::string_view project, const app::windows::WindowTag& tag,
               const std::string& claim) override {
    inner_->Release(ctx, project, tag, claim);
  }
  std::size_t Apply(std::string_view project, std::string_view asset, int64_t time,
                    std::span<const std::pair<std::string_view, Value>> values) override {
    const std::size_t applied = inner_->Apply(project, asset, time, values);
    recorder_->Note(values, applied, MonoMicros());
    return applied;
  }
  std::optional<std::size_t> OnLiveDataState(bool consuming, std::string_view reason) override {
    return inner_->OnLiveDataState(consuming, reason);
  }
  void OnSubscribed(bool subscribed) override { inner_->OnSubscribed(subscribed); }
  void OnLiveLost(std::string_view project, std::string_view asset) override { inner_->OnLiveLost(project, asset); }
  void OnStreamLost(std::string_view reason) override { inner_->OnStreamLost(reason); }
  bool Usable() const override { return inner_->Usable(); }

 private:
  const std::shared_ptr<app::windows::WindowStore> inner_;
  Recorder* const recorder_;
};

// ---- CPU of this process and of the servers ----

double SelfCpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// utime + stime of process `pid` (all its threads), in µs; -1 when unknown.
double ProcessCpuMicros(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state … cmajflt: fields 3 to 13
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t RedisPid(redisdb::Client& client) {
  auto pipe = client.Pipeline();
  pipe->Do({"INFO", "server"});
  auto replies = pipe->Exec(Context().WithTimeout(2s));
  if (!replies || !replies->front() || !replies->front()->is_string()) return -1;
  const std::string& info = replies->front()->get_ref<const std::string&>();
  const auto at = info.find("process_id:");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(info.substr(at + 11)));
}

pid_t BrokerPid() {
  std::ifstream in(stack::StackEnv("MORVATH_STACK_DIR", "/tmp/morvath-stack") + "/mosquitto/mosquitto.pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// ---- The sides ----

enum class Side { kMemory, kFleet1, kFleet2 };
const char* SideName(Side s) { return s == Side::kMemory ? "memory" : s == Side::kFleet1 ? "fleet1" : "fleet2"; }

std::shared_ptr<redisdb::Client> g_admin;  // INFO, and the deletes after each run
pid_t g_redis_pid = -1;
pid_t g_broker_pid = -1;
int g_runs = 0;

// One service instance: its MQTT client, its LiveData and, in fleet mode, its Redis client,
// Fleet and RedisWindows.
struct Instance {
  std::shared_ptr<redisdb::Client> redis;
  ReleaseFunc release_redis;
  std::shared_ptr<app::windows::Fleet> fleet;
  ReleaseFunc release_fleet;
  std::shared_ptr<app::windows::RedisWindows> windows;
  ReleaseFunc release_mq;
  std::unique_ptr<app::bll::LiveData> live;

  ~Instance() {
    if (release_mq) release_mq();  // first: no callback reaches the LiveData after this
    live.reset();
    if (release_fleet) release_fleet();
    if (release_redis) release_redis();
  }
};

struct RunResult {
  bool ok = false;
  std::string error;
  int64_t messages = 0;
  double cpu_us = 0;       // this process, per message
  double redis_us = 0;     // the Redis server, per message
  double broker_us = 0;    // Mosquitto, per message
  double apply_rate = 0;   // burst: messages applied per second between the 10% and 90% marks
  double round_trips = 0;  // store round trips of op apply
  double carried = 0;      // messages those round trips carried, by the store's own count
  double publish_s = 0;
  double max_lag_ms = 0;
  int64_t unapplied = 0;
  int64_t partial = 0;
  int64_t missing = 0;         // never reached the store
  int64_t backlog_at_end = 0;  // messages not yet applied when the last one was published
  uint64_t overload_drops = 0;
  std::vector<float> delays;  // ms, past the warm-up, unsorted
};

Recorder g_recorder;

// Creates, with three values each, the windows the stream touches.
Status CreateWindows(Side side, const std::string& project, app::config::TagValCache* cache, Instance& first) {
  if (side == Side::kMemory) {
    for (int a = 0; a < kAssets; ++a) {
      for (int t = 0; t < kTags; ++t) {
        app::config::StoreWithProjectInterface(project, fmt::format("a{}|{}", a, TagId(t)),
                                               {Value(1.5), Value(2.5), Value(3.5)}, *cache);
      }
    }
    return Ok();
  }
  const std::optional<int64_t> gen = first.fleet->Current();
  if (!gen) return Fail(Error("the fleet holds no generation"));
  const Context ctx = Context().WithTimeout(60s);
  const int64_t now = WallMillis();
  const std::vector<app::windows::TimedValue> rows = {{now - 3000, "1.5"}, {now - 2000, "2.5"}, {now - 1000, "3.5"}};
  constexpr int kBatch = 20;
  for (int begin = 0; begin < kAssets; begin += kBatch) {
    std::vector<app::windows::TagRef> refs;
    for (int a = begin; a < std::min(kAssets, begin + kBatch); ++a) {
      for (int t = 0; t < kTags; ++t) refs.push_back({fmt::format("a{}", a), TagId(t)});
    }
    auto reads = first.windows->ReadOrClaim(ctx, *gen, project, refs);
    if (!reads) return Fail(reads.error());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if ((*reads)[i].state != app::windows::ReadState::kClaimed) return Fail(Error("window not claimed"));
      auto filled = first.windows->Fill(ctx, *gen, project, refs[i].asset, refs[i].tag, (*reads)[i].token, rows);
      if (!filled) return Fail(filled.error());
    }
  }
  return Ok();
}

// Builds `side`, creates its windows, publishes `count` messages at `rate` (0: a burst) and
// measures until every message was applied (or nothing moved for 10 s).
RunResult Run(Side side, double rate, int64_t count) {
  RunResult out;
  const int run = ++g_runs;
  const std::string project = fmt::format("fb{}r{}", ::getpid(), run);
  const std::string prefix = fmt::format("fbench:{}:{}:", ::getpid(), run);
  const std::string group = fmt::format("fbench{}r{}", ::getpid(), run);
  auto metrics = std::make_shared<metrics::Metrics>();
  auto cache = std::make_shared<app::config::TagValCache>();
  g_recorder.Reset(count);

  const int instances = side == Side::kFleet2 ? 2 : 1;
  std::vector<std::unique_ptr<Instance>> parts;
  for (int i = 0; i < instances; ++i) {
    auto inst = std::make_unique<Instance>();
    std::shared_ptr<app::windows::WindowStore> inner;
    if (side == Side::kMemory) {
      inner = std::make_shared<app::windows::MemoryStore>(cache);
    } else {
      config::Redis redis_cfg;
      redis_cfg.Addrs = {stack::RedisAddr()};
      auto redis = redisdb::NewRedisDB(redis_cfg);
      if (!redis) {
        out.error = "redis: " + redis.error().Text();
        return out;
      }
      inst->redis = redis->component;
      inst->release_redis = redis->release;
      auto fleet = app::windows::Fleet::New(
          inst->redis, app::windows::FleetOptions{.prefix = prefix, .instance_id = {}, .move_on_expired_member = true});
      if (!fleet) {
        out.error = "fleet: " + fleet.error().Text();
        return out;
      }
      inst->fleet = fleet->component;
      inst->release_fleet = fleet->release;
      (void)inst->fleet->WaitBeat(Context().WithTimeout(5s), 0);
      inst->windows = std::make_shared<app::windows::RedisWindows>(inst->redis,
                                                                   app::windows::RedisWindowsOptions{.prefix = prefix});
      inner = app::windows::NewRedisStore(app::windows::RedisStoreOptions{
          .windows = inst->windows, .fleet = inst->fleet, .time_unit = std::nullopt, .metrics = metrics});
    }
    config::MQTT mqtt;
    mqtt.Host = "127.0.0.1";
    mqtt.Port = MqttPort();
    config::MQ mq_cfg;
    mq_cfg.MQType = "mqtt";
    mq_cfg.QueueSize = kQueue;
    auto mq = mq::NewMQ(mq_cfg, mqtt, {}, nullptr);
    if (!mq) {
      out.error = "mqtt: " + mq.error().Text();
      return out;
    }
    inst->release_mq = mq->release;
    inst->live = std::make_unique<app::bll::LiveData>(app::bll::LiveDataOptions{
        .store = std::make_shared<TimedStore>(inner, &g_recorder),
        .metrics = metrics,
        .mq = mq->component,
        .mq_config = mq_cfg,
        .fleet = side != Side::kMemory,
        .group = group,
    });
    if (auto st = inst->live->ReceiveData(); !st) {
      out.error = "subscription: " + st.error().Text();
      return out;
    }
    parts.push_back(std::move(inst));
  }
  std::this_thread::sleep_for(300ms);  // the broker's SUBACK
  if (side != Side::kMemory) {
    // One more heartbeat each, after every subscription: all hold the generation the
    // subscriptions left.
    for (auto& p : parts) (void)p->fleet->WaitBeat(Context().WithTimeout(5s), p->fleet->Beats());
    for (auto& p : parts) {
      if (!p->fleet->Current() || p->fleet->Current() != parts.front()->fleet->Current()) {
        out.error = "the instances hold different generations";
        return out;
      }
    }
  }
  if (auto st = CreateWindows(side, project, cache.get(), *parts.front()); !st) {
    out.error = "windows: " + st.error().Text();
    return out;
  }

  const uint64_t calls_before = metrics->WindowCalls(metrics::WindowOp::kApply).Value();
  const uint64_t carried_before = metrics->live_apply_messages.Value();
  const double self_before = SelfCpuMicros();
  const double redis_before = ProcessCpuMicros(g_redis_pid);
  const double broker_before = ProcessCpuMicros(g_broker_pid);
  if (!StartPublishing(project, rate, count)) {
    out.error = "publisher gone";
    return out;
  }
  int64_t last = -1;
  auto last_change = std::chrono::steady_clock::now();
  Published published{};
  bool publisher_done = false;
  auto look_for_publisher = [&] {
    if (publisher_done) return;
    pollfd p{g_publisher.done, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return;
    out.backlog_at_end = count - g_recorder.applied.load() - g_recorder.unapplied.load();
    published = WaitPublished();
    publisher_done = true;
  };
  while (g_recorder.applied.load() + g_recorder.unapplied.load() < count) {
    std::this_thread::sleep_for(5ms);
    look_for_publisher();
    const int64_t now = g_recorder.applied.load() + g_recorder.unapplied.load();
    if (now != last) {
      last = now;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change > 10s) {
      break;
    }
  }
  for (auto& p : parts) p->live->WaitIdle();
  const double self_after = SelfCpuMicros();
  const double redis_after = ProcessCpuMicros(g_redis_pid);
  const double broker_after = ProcessCpuMicros(g_broker_pid);
  look_for_publisher();
  if (!publisher_done) published = WaitPublished();
  const uint64_t calls = metrics->WindowCalls(metrics::WindowOp::kApply).Value() - calls_before;
  out.carried = static_cast<double>(metrics->live_apply_messages.Value() - carried_before);

  out.messages = count;
  out.cpu_us = (self_after - self_before) / static_cast<double>(count);
  out.redis_us = redis_before < 0 ? -1 : (redis_after - redis_before) / static_cast<double>(count);
  out.broker_us = broker_before < 0 ? -1 : (broker_after - broker_before) / static_cast<double>(count);
  out.round_trips = static_cast<double>(calls);
  out.publish_s = published.seconds;
  out.max_lag_ms = published.max_lag_ms;
  out.unapplied = g_recorder.unapplied.load();
  out.partial = g_recorder.partial.load();
  out.missing = count - g_recorder.applied.load() - g_recorder.unapplied.load();
  out.overload_drops = metrics->Dropped(metrics::DropReason::kOverload).Value();
  const int64_t first_mark = g_recorder.at_first_mark.load(), second_mark = g_recorder.at_second_mark.load();
  if (first_mark > 0 && second_mark > first_mark) {
    out.apply_rate =
        static_cast<double>(count - 2 * (count / 10)) * 1e6 / static_cast<double>(second_mark - first_mark);
  }
  const int64_t warm = rate > 0 ? static_cast<int64_t>(rate * kWarmSeconds) : 0;
  for (int64_t i = warm; i < count; ++i) {
    const float d = g_recorder.delay_ms[static_cast<std::size_t>(i)];
    if (!std::isnan(d)) out.delays.push_back(d);
  }

  parts.clear();
  if (side != Side::kMemory) {
    auto pipe = g_admin->Pipeline();
    for (int a = 0; a < kAssets; ++a) pipe->Do({"DEL", app::windows::AssetKey(prefix, project, fmt::format("a{}", a))});
    pipe->Do({"DEL", prefix + "fleet"});
    (void)pipe->Exec(Context().WithTimeout(10s));
  }
  out.ok = true;
  return out;
}

bool Connect(benchmark::State& state) {
  if (g_admin) return true;
  config::Redis cfg;
  cfg.Addrs = {stack::RedisAddr()};
  auto built = redisdb::NewRedisDB(cfg);
  if (!built) {
    state.SkipWithError(("run scripts/stack up redis mosquitto: " + built.error().Text()).c_str());
    return false;
  }
  g_admin = built->component;  // released with the process
  g_redis_pid = RedisPid(*g_admin);
  g_broker_pid = BrokerPid();
  return true;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Quantile(std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
  return sorted[at];
}

double g_fleet_saturation = 0;  // msg/s: the highest paced rate fleet1 kept up with
double g_fleet_burst = 0;       // msg/s: how fast fleet1 and memory drained a burst
double g_memory_burst = 0;

std::string SideFilter() {
  const char* v = std::getenv("MORVATH_FLEET_SIDE");
  return v != nullptr ? v : "";
}

// Whether a paced run kept up: when the publisher had sent its last message, at most
// 50 ms of the stream was still unapplied, and every message reached a window.
bool KeptUp(const RunResult& r, double rate) {
  return r.missing + r.unapplied == 0 && static_cast<double>(r.backlog_at_end) <= rate * kKeepUpSlack;
}

// The saturation rates: one burst per side (memory, then fleet1) for the scale, then a
// bisection of paced fleet1 runs of kProbeSeconds between 20% and 120% of its burst rate
// (kProbeSteps runs: about 3% of the burst rate apart at the end); the saturation rate is
// the highest rate that kept up. False (the state skipped) on failure.
bool MeasureSaturation(benchmark::State& state) {
  for (Side side : {Side::kMemory, Side::kFleet1}) {
    RunResult r = Run(side, 0, kBurst);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return false;
    }
    fmt::print(
        stderr,
        "burst {}: {:.0f} msg/s applied (published at {:.0f} msg/s), lost {}, {:.2f} msgs per apply round trip\n",
        SideName(side), r.apply_rate, kBurst / r.publish_s, r.missing + r.unapplied,
        r.round_trips > 0 ? kBurst / r.round_trips : 0.0);
    (side == Side::kMemory ? g_memory_burst : g_fleet_burst) = r.apply_rate;
  }
  double low = 0.2 * g_fleet_burst, high = 1.2 * g_fleet_burst;
  double best = 0;
  for (int step = 0; step < kProbeSteps; ++step) {
    const double rate = (low + high) / 2;
    RunResult r = Run(Side::kFleet1, rate, static_cast<int64_t>(rate * kProbeSeconds));
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return false;
    }
    const bool kept = KeptUp(r, rate);
    fmt::print(stderr,
               "probe fleet1 at {:.0f} msg/s: {} unapplied when the last was published: {}; {:.2f} msgs per apply "
               "round trip\n",
               rate, r.backlog_at_end, kept ? "kept up" : "fell behind",
               r.round_trips > 0 ? static_cast<double>(r.messages) / r.round_trips : 0.0);
    if (kept) {
      best = rate;
      low = rate;
    } else {
      high = rate;
    }
  }
  if (best <= 0) {
    state.SkipWithError("fleet1 kept up with no probed rate");
    return false;
  }
  g_fleet_saturation = best;
  return true;
}

void BM_FleetLiveSaturation(benchmark::State& state) {
  logger::SetLevel(logger::kError);
  if (!Connect(state)) return;
  const double load_start = LoadAverage();
  for (auto _ : state) {
    if (!MeasureSaturation(state)) return;
  }
  state.counters["fleet1_kept_up_msgs_per_s"] = g_fleet_saturation;
  state.counters["fleet1_burst_msgs_per_s"] = g_fleet_burst;
  state.counters["memory_burst_msgs_per_s"] = g_memory_burst;
  state.counters["load1_start"] = load_start;
  state.counters["load1_end"] = LoadAverage();
}
BENCHMARK(BM_FleetLiveSaturation)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FleetLiveDelayAndCpu(benchmark::State& state) {
  logger::SetLevel(logger::kError);
  if (!Connect(state)) return;
  const double load_start = LoadAverage();
  const char* fixed = std::getenv("MORVATH_FLEET_RATE");
  double rate = fixed != nullptr ? std::atof(fixed) : 0;
  if (rate <= 0) {
    if (g_fleet_saturation <= 0 && !MeasureSaturation(state)) return;
    rate = 0.8 * g_fleet_saturation;
  }
  const auto count = static_cast<int64_t>(rate * kRunSeconds);
  const std::string only = SideFilter();
  struct Totals {
    std::vector<float> delays;
    std::vector<double> cpu, redis, broker, total, round_p50, round_p99;
    double messages = 0, round_trips = 0, carried = 0, lost = 0, partial = 0, max_lag_ms = 0;
  };
  Totals totals[3];
  std::vector<double> fleet1_vs_memory, fleet2_vs_fleet1;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double sum[3] = {0, 0, 0};
      for (Side side : {Side::kMemory, Side::kFleet1, Side::kFleet2}) {
        if (!only.empty() && only != SideName(side)) continue;
        RunResult r = Run(side, rate, count);
        if (!r.ok) {
          state.SkipWithError(r.error.c_str());
          return;
        }
        Totals& t = totals[static_cast<int>(side)];
        const double redis = side == Side::kMemory ? 0 : r.redis_us;
        t.cpu.push_back(r.cpu_us);
        t.redis.push_back(redis);
        t.broker.push_back(r.broker_us);
        t.total.push_back(r.cpu_us + redis);
        sum[static_cast<int>(side)] = r.cpu_us + redis;
        t.messages += static_cast<double>(r.messages);
        t.round_trips += r.round_trips;
        t.carried += r.carried;
        t.lost += static_cast<double>(r.missing + r.unapplied);
        t.partial += static_cast<double>(r.partial);
        t.max_lag_ms = std::max(t.max_lag_ms, r.max_lag_ms);
        std::vector<float> sorted = r.delays;
        std::sort(sorted.begin(), sorted.end());
        fmt::print(stderr,
                   "round {} {}: {} msgs at {:.0f} msg/s; delay p50 {:.2f} ms p99 {:.2f} ms max {:.2f} ms; cpu/msg "
                   "service {:.1f} us, redis {:.1f} us, broker {:.1f} us; apply round trips {:.0f}; lost {}; "
                   "publisher max lag {:.1f} ms\n",
                   round, SideName(side), r.messages, rate, Quantile(sorted, 0.5), Quantile(sorted, 0.99),
                   sorted.empty() ? 0.0 : sorted.back(), r.cpu_us, redis, r.broker_us, r.round_trips,
                   r.missing + r.unapplied, r.max_lag_ms);
        t.round_p50.push_back(Quantile(sorted, 0.5));
        t.round_p99.push_back(Quantile(sorted, 0.99));
        t.delays.insert(t.delays.end(), r.delays.begin(), r.delays.end());
      }
      if (sum[0] > 0 && sum[1] > 0) fleet1_vs_memory.push_back(sum[1] / sum[0]);
      if (sum[1] > 0 && sum[2] > 0) fleet2_vs_fleet1.push_back(sum[2] / sum[1]);
    }
  }
  state.counters["rate_msgs_per_s"] = rate;
  state.counters["fleet1_saturation_msgs_per_s"] = g_fleet_saturation;
  for (Side side : {Side::kMemory, Side::kFleet1, Side::kFleet2}) {
    Totals& t = totals[static_cast<int>(side)];
    if (t.messages == 0) continue;
    const std::string n = SideName(side);
    std::sort(t.delays.begin(), t.delays.end());
    state.counters[n + "_p50_ms"] = Quantile(t.delays, 0.5);
    state.counters[n + "_p99_ms"] = Quantile(t.delays, 0.99);
    state.counters[n + "_round_p50_ms"] = Median(t.round_p50);
    state.counters[n + "_round_p99_ms"] = Median(t.round_p99);
    state.counters[n + "_cpu_us_per_msg"] = Median(t.cpu);
    if (side != Side::kMemory) {
      state.counters[n + "_redis_cpu_us_per_msg"] = Median(t.redis);
      state.counters[n + "_msgs_per_round_trip"] = t.round_trips > 0 ? t.messages / t.round_trips : 0;
      state.counters[n + "_carried_per_round_trip"] = t.round_trips > 0 ? t.carried / t.round_trips : 0;
    }
    state.counters[n + "_total_cpu_us_per_msg"] = Median(t.total);
    state.counters[n + "_broker_cpu_us_per_msg"] = Median(t.broker);
    state.counters[n + "_lost"] = t.lost;
    state.counters[n + "_partial"] = t.partial;
    state.counters[n + "_publisher_max_lag_ms"] = t.max_lag_ms;
  }
  if (!fleet1_vs_memory.empty()) state.counters["fleet1_vs_memory_cpu"] = Median(fleet1_vs_memory);
  if (!fleet2_vs_fleet1.empty()) state.counters["fleet2_vs_fleet1_cpu"] = Median(fleet2_vs_fleet1);
  state.counters["load1_start"] = load_start;
  state.counters["load1_end"] = LoadAverage();
}
BENCHMARK(BM_FleetLiveDelayAndCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvath

int main(int argc, char** argv) {
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(done[0]);
    morvath::PublisherMain(go[0], done[1]);
  }
  close(go[0]);
  close(done[1]);
  morvath::g_publisher = {go[1], done[0], pid};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(morvath::g_publisher.go);
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}
