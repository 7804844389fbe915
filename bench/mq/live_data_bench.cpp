// Live data intake against the real Mosquitto (scripts/stack up mosquitto; its broker runs
// with max_queued_messages 0, so a slow subscriber is queued for, never dropped).
//
// A publisher process sends 200,000 messages of 10 tags each (with "modelId") on
// data/<project>/<asset> for 1,000 assets, as fast as the broker takes them. The same
// stream is received by two subscribers at once:
//   plain    a minimal libmosquitto subscriber that only counts messages;
//   service  NewMQ + PreData::ReceiveData into windows created beforehand (10,000),
//            timed until every message has been handed to the service and every
//            handler task has finished.
// Reported: both rates, their ratio, messages lost (the service counts every message
// that reached it), and the peak resident memory of this process during the service run.
// Before that pass, each side receives the same stream once alone (plain, then the
// service), so that this process's CPU (getrusage) per message is that side's own:
// plain_cpu_us_per_msg, cpu_us_per_msg (the service) and cpu_ratio (plain / service). In
// the pass with both at once, each side's CPU is also taken per thread (the scheduler's
// count): plain_thread_cpu_us_per_msg, service_threads_cpu_us_per_msg, thread_cpu_ratio.
//
// Burst (BM_LiveDataBurst; needs scripts/stack up mosquitto redis mongo): the publisher
// sends 500,000 messages of 10 tags on 1,000 assets as fast as the broker takes them
// (the broker queues what the service has not read yet: max_queued_messages 0), then,
// once the service has taken or dropped all of them, one last message per asset. The
// service runs as assembled (live data queue of its default length, job worker on the
// gateway double, asset records in Redis); 10-tag jobs are handed to it during the burst
// and after the last messages. Reported: the peak resident memory of this process, the
// messages dropped for overload and taken, the publish and intake rates, whether every
// job was answered with values of its own asset and tags (and, after the burst, the newest
// ones), and whether every window holds the last message's value.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/resident.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/entity/data_message.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/client.h"
#include "service/logger/logger.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/support/stack_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvath::Value;

constexpr int kMessages = 200'000;
constexpr int kAssets = 1'000;
constexpr int kTags = 10;
const std::string kProject = fmt::format("bench{}", getpid());
constexpr int kBurst = 500'000;
const std::string kBurstProject = fmt::format("burst{}", getpid());

int Port() { return morvath::stack::StackPort("MORVATH_MQTT_PORT", 1884); }

std::string Payload(int i) {
  std::string s = R"({"modelId":"m1","nodeId":"n","uid":"u","time":1700000000000,"fields":{)";
  for (int t = 0; t < kTags; ++t) s += fmt::format(R"({}"t{}":{}.{})", t ? "," : "", t, i, t);
  s += "}}";
  return s;
}

// Resident kilobytes; -1 when unknown.
long ResidentKb() {
  long bytes = morvath::bench::ResidentBytes();
  return bytes < 0 ? -1 : bytes / 1024;
}

// Burst message `i`: asset a<i % kAssets>, tag t<k> = i * 100 + k (so every value names
// its message, asset and tag). Messages kBurst .. kBurst + kAssets - 1 are the last round.
std::string BurstPayload(int64_t i) {
  std::string s = R"({"modelId":"m1","fields":{)";
  for (int t = 0; t < kTags; ++t) s += fmt::format(R"({}"t{}":{})", t ? "," : "", t, i * 100 + t);
  s += "}}";
  return s;
}

// The publisher runs in a child process forked before any thread exists, so that its
// send queue does not count in this process's memory. One byte on `go` starts a pass
// ('g': the 200,000 messages of the intake pass; 'b': the burst; 'l': the burst's last
// round); it answers with one byte on `done` when every message is written to the socket.
struct Publisher {
  int go = -1;
  int done = -1;
  pid_t pid = -1;
};
Publisher g_publisher;

[[noreturn]] void PublisherMain(int go, int done) {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr || mosquitto_connect(m, "127.0.0.1", Port(), 60) != MOSQ_ERR_SUCCESS) _exit(2);
  std::vector<std::string> payloads;
  std::vector<std::string> topics;
  for (int i = 0; i < kMessages; ++i) {
    payloads.push_back(Payload(i));
    topics.push_back(fmt::format("data/{}/a{}", kProject, i % kAssets));
  }
  // The burst and its last round, made beforehand so that they go out as fast as the
  // broker takes them.
  std::vector<std::string> burst_payloads;
  std::vector<std::string> burst_topics;
  for (int64_t i = 0; i < kBurst + kAssets; ++i) {
    burst_payloads.push_back(BurstPayload(i));
    if (i < kAssets) burst_topics.push_back(fmt::format("data/{}/a{}", kBurstProject, i));
  }
  // Without a network thread libmosquitto writes at once and queues what the socket does
  // not take; draining that queue every few messages keeps pace with the broker.
  auto publish = [m](const std::string& topic, const std::string& payload, int64_t i) {
    if (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false) !=
        MOSQ_ERR_SUCCESS) {
      _exit(3);
    }
    if (i % 64 == 63) {
      while (mosquitto_want_write(m)) mosquitto_loop(m, 100, 1);
    }
  };
  char c;
  while (read(go, &c, 1) == 1) {
    if (c == 'g') {
      for (int i = 0; i < kMessages; ++i) publish(topics[i], payloads[i], i);
    } else {
      const int64_t first = c == 'b' ? 0 : kBurst;
      const int64_t end = c == 'b' ? kBurst : kBurst + kAssets;
      for (int64_t i = first; i < end; ++i) publish(burst_topics[i % kAssets], burst_payloads[i], i);
    }
    while (mosquitto_want_write(m)) mosquitto_loop(m, 10, 1);
    if (write(done, "d", 1) != 1) _exit(4);
  }
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  _exit(0);
}

bool StartPass(const char* which = "g") { return write(g_publisher.go, which, 1) == 1; }
bool WaitPublished() {
  char c;
  return read(g_publisher.done, &c, 1) == 1;
}

// Waits until `count` reaches `want` or nothing has arrived for 10 s; returns the time
// of the last arrival.
Clock::time_point WaitCount(const std::atomic<int64_t>& count, int64_t want) {
  int64_t last = -1;
  auto last_change = Clock::now();
  while (count.load() < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t now = count.load();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > std::chrono::seconds(10)) {
      break;
    }
  }
  return Clock::now();
}

// A minimal libmosquitto subscriber that only counts messages (of the bench's project:
// other suites may publish on the shared broker at the same time).
struct PlainSubscriber {
  std::atomic<int64_t> count{0};
  std::atomic<pid_t> thread{0};  // libmosquitto's network thread, which runs the callback
  mosquitto* m = nullptr;

  bool Start() {
    m = mosquitto_new(nullptr, true, this);
    if (m == nullptr) return false;
    mosquitto_message_callback_set(m, [](mosquitto*, void* user, const mosquitto_message*) {
      auto* self = static_cast<PlainSubscriber*>(user);
      if (self->count.fetch_add(1, std::memory_order_relaxed) == 0) self->thread.store(gettid());
    });
    return mosquitto_connect(m, "127.0.0.1", Port(), 60) == MOSQ_ERR_SUCCESS &&
           mosquitto_subscribe(m, nullptr, ("data/" + kProject + "/#").c_str(), 0) == MOSQ_ERR_SUCCESS &&
           mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
  }
  ~PlainSubscriber() {
    if (m == nullptr) return;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
};

// Lets the service handle every message, then counts those of `project` (other suites may
// publish on the shared broker at the same time).
class CountingMQ : public morvath::mq::MQ {
 public:
  CountingMQ(std::shared_ptr<morvath::mq::MQ> inner, const std::string& project)
      : inner_(std::move(inner)), prefix_("data/" + project + "/") {}
  morvath::Status Consume(const morvath::Context& ctx, const std::vector<std::string>& params, int n,
                          morvath::mq::Handler handler) override {
    return inner_->Consume(
        ctx, params, n, [this, handler](const std::string& t, const std::vector<std::string>& p, std::string_view b) {
          handler(t, p, b);
          if (t.starts_with(prefix_)) count.fetch_add(1, std::memory_order_relaxed);
        });
  }
  morvath::Status Publish(const morvath::Context& ctx, const std::vector<std::string>& params,
                          std::string_view payload) override {
    return inner_->Publish(ctx, params, payload);
  }
  morvath::Status UnSubscription(const morvath::Context& ctx, const std::vector<std::string>& params) override {
    return inner_->UnSubscription(ctx, params);
  }
  morvath::Status Subscribed() const override { return inner_->Subscribed(); }
  void SetStateListener(std::function<void(const morvath::mq::StateChange&)> listener) override {
    inner_->SetStateListener(std::move(listener));
  }
  std::atomic<int64_t> count{0};

 private:
  std::shared_ptr<morvath::mq::MQ> inner_;
  const std::string prefix_;
};

// CPU time (user + system) of every thread of this process so far, in microseconds, by
// thread id (the scheduler's own count, in nanoseconds, from /proc/self/task/*/schedstat).
std::map<pid_t, double> ThreadCpuMicros() {
  std::map<pid_t, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) out[static_cast<pid_t>(std::stol(task.path().filename().string()))] = static_cast<double>(ns) / 1e3;
  }
  return out;
}

// Process CPU time (user + system) so far, in microseconds.
double CpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Runs one pass of the stream and returns this process's CPU per message of the pass, in
// microseconds: from just before the pass starts until `count` reached kMessages and
// `idle` returned.
template <class Idle>
double PassCpuPerMessage(const std::atomic<int64_t>& count, Idle&& idle) {
  const int64_t before = count.load();
  const double cpu_start = CpuMicros();
  StartPass();
  WaitCount(count, before + kMessages);
  idle();
  const double cpu_us = CpuMicros() - cpu_start;
  WaitPublished();
  return cpu_us / static_cast<double>(kMessages);
}

void BM_LiveDataIntake(benchmark::State& state) {
  // The service's window store: the windows every message of the pass updates.
  auto window_store = std::make_shared<morvath::app::config::TagValCache>();
  auto& windows = *window_store;
  for (int a = 0; a < kAssets; ++a) {
    for (int t = 0; t < kTags; ++t) {
      morvath::app::config::StoreWithProjectInterface(kProject, fmt::format("a{}|t{}", a, t), {}, windows);
    }
  }
  for (auto _ : state) {
    long rss_before = ResidentKb();
    std::atomic<long> rss_peak{rss_before};
    std::atomic<bool> sampling{true};
    std::atomic<pid_t> sampler_thread{0};
    std::thread sampler([&] {
      sampler_thread.store(gettid());
      while (sampling.load()) {
        long r = ResidentKb();
        if (r > rss_peak.load()) rss_peak.store(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    // CPU per message of each side, each alone on the stream (process CPU cannot be split
    // between two subscribers running at once). The publisher is a child process; the
    // waiting main thread and the memory sampler run in both passes alike.
    double plain_cpu = 0;
    {
      PlainSubscriber solo;
      if (!solo.Start()) {
        sampling.store(false);
        sampler.join();
        state.SkipWithError("plain subscriber cannot connect; run scripts/stack up mosquitto");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      plain_cpu = PassCpuPerMessage(solo.count, [] {});
    }

    morvath::config::MQTT cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = Port();
    auto built = morvath::mq::NewMQ(morvath::config::MQ{}, cfg, morvath::config::RabbitMQ{}, nullptr);
    if (!built) {
      sampling.store(false);
      sampler.join();
      state.SkipWithError(("service cannot connect: " + built.error().Text()).c_str());
      return;
    }
    auto counting = std::make_shared<CountingMQ>(built->component, kProject);
    auto pre = std::make_unique<morvath::app::bll::PreData>(
        morvath::app::bll::PreDataOptions{.windows = window_store, .mq = counting});
    if (!pre->ReceiveData()) {
      sampling.store(false);
      sampler.join();
      state.SkipWithError("ReceiveData failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double service_cpu = PassCpuPerMessage(counting->count, [&] { pre->WaitIdle(); });
    const int64_t service_solo_received = counting->count.load();

    // Both subscribers receive the same pass at the same time: each is timed from the
    // start of the pass to its last message (the service: until its last handler ended).
    PlainSubscriber plain_sub;
    if (!plain_sub.Start()) {
      sampling.store(false);
      sampler.join();
      state.SkipWithError("plain subscriber cannot connect; run scripts/stack up mosquitto");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t service_before = counting->count.load();
    // Here each side's CPU is also taken per thread, under the same load for both: the plain
    // side is its network thread, the service every other thread except the bench's own
    // (this one, the memory sampler and the plain side's waiter).
    const std::map<pid_t, double> threads_before = ThreadCpuMicros();
    auto start = Clock::now();
    StartPass();
    Clock::time_point plain_end;
    std::atomic<pid_t> waiter_thread{0};
    std::thread plain_waiter([&] {
      waiter_thread.store(gettid());
      plain_end = WaitCount(plain_sub.count, kMessages);
    });
    WaitCount(counting->count, service_before + kMessages);
    pre->WaitIdle();
    auto end = Clock::now();
    plain_waiter.join();
    const std::map<pid_t, double> threads_after = ThreadCpuMicros();
    WaitPublished();
    double plain_thread_cpu = 0;
    double service_threads_cpu = 0;
    for (const auto& [tid, us] : threads_after) {
      const auto was = threads_before.find(tid);
      const double used = us - (was == threads_before.end() ? 0.0 : was->second);
      if (tid == plain_sub.thread.load()) {
        plain_thread_cpu += used;
      } else if (tid != gettid() && tid != sampler_thread.load() && tid != waiter_thread.load()) {
        service_threads_cpu += used;
      }
    }
    const int64_t service_received = counting->count.load() - service_before;
    double plain = plain_sub.count.load() / std::chrono::duration<double>(plain_end - start).count();
    sampling.store(false);
    sampler.join();
    double service = service_received / std::chrono::duration<double>(end - start).count();

    // Every window saw values, the last of which come from the last messages.
    int64_t full = 0;
    for (int a = 0; a < kAssets; ++a) {
      for (int t = 0; t < kTags; ++t) {
        auto w = morvath::app::config::LoadWithProject(kProject, fmt::format("a{}|t{}", a, t), windows);
        if (w && w->size() == 3) ++full;
      }
    }
    built->release();
    pre.reset();

    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.counters["plain_msgs_per_s"] = plain;
    state.counters["plain_received"] = static_cast<double>(plain_sub.count.load());
    state.counters["service_msgs_per_s"] = service;
    state.counters["ratio"] = service / plain;
    state.counters["service_received"] = static_cast<double>(service_received);
    state.counters["lost"] = static_cast<double>(kMessages - service_received);
    state.counters["lost_solo"] = static_cast<double>(kMessages - service_solo_received);
    state.counters["full_windows"] = static_cast<double>(full);
    state.counters["rss_before_mb"] = rss_before / 1024.0;
    state.counters["rss_peak_mb"] = rss_peak.load() / 1024.0;
    // This process's CPU per message with each side alone on the stream, and their ratio
    // (plain / service: 1 means the service costs no more than the plain subscriber).
    state.counters["plain_cpu_us_per_msg"] = plain_cpu;
    state.counters["cpu_us_per_msg"] = service_cpu;
    state.counters["cpu_ratio"] = plain_cpu / service_cpu;
    // The same from the pass with both at once, per thread.
    state.counters["plain_thread_cpu_us_per_msg"] = plain_thread_cpu / static_cast<double>(kMessages);
    state.counters["service_threads_cpu_us_per_msg"] = service_threads_cpu / static_cast<double>(kMessages);
    state.counters["thread_cpu_ratio"] = plain_thread_cpu / service_threads_cpu;
    fmt::print(stderr,
               "plain {:.0f} msg/s, service {:.0f} msg/s, ratio {:.3f}, lost {} (alone {}); CPU per message alone: "
               "plain {:.2f} us, service {:.2f} us, ratio {:.3f}; per thread together: plain {:.2f} us, service "
               "{:.2f} us, ratio {:.3f}; rss {:.1f} -> {:.1f} MB\n",
               plain, service, service / plain, kMessages - service_received, kMessages - service_solo_received,
               plain_cpu, service_cpu, plain_cpu / service_cpu, plain_thread_cpu / kMessages,
               service_threads_cpu / kMessages, plain_thread_cpu / service_threads_cpu, rss_before / 1024.0,
               rss_peak.load() / 1024.0);
  }
}
BENCHMARK(BM_LiveDataIntake)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// This thread's CPU time so far, in nanoseconds.
double ThreadCpuNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The handler's own work per message, without a broker or queue (BM_LiveApply): the intake
// pass's 10-tag messages handed to syncPreData on this thread, into the pass's 10,000
// windows; against, in the same run, the handler's former road for the same messages:
// json::Unmarshal into DataMessage, then UpdateWithProject building each tag's new window.
// Reported: this thread's CPU per message of both (ns) and apply_ratio (former / service).
void BM_LiveApply(benchmark::State& state) {
  constexpr int kDistinct = 2'000;
  constexpr int kRounds = 50;  // messages per side per iteration: kDistinct * kRounds
  auto window_store = std::make_shared<morvath::app::config::TagValCache>(static_cast<std::size_t>(state.range(0)));
  for (int a = 0; a < kAssets; ++a) {
    for (int t = 0; t < kTags; ++t) {
      morvath::app::config::StoreWithProjectInterface(kProject, fmt::format("a{}|t{}", a, t), {}, *window_store);
    }
  }
  std::vector<std::string> payloads, topics;
  std::vector<std::vector<std::string>> parts;
  for (int i = 0; i < kDistinct; ++i) {
    payloads.push_back(Payload(i));
    topics.push_back(fmt::format("data/{}/a{}", kProject, i % kAssets));
    parts.push_back({"data", kProject, fmt::format("a{}", i % kAssets)});
  }
  morvath::app::bll::PreData pre(morvath::app::bll::PreDataOptions{.windows = window_store});
  double service_ns = 0, former_ns = 0;
  int64_t messages = 0, former_updates = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuNanos();
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kDistinct; ++i) pre.syncPreData(topics[i], parts[i], payloads[i]);
    }
    const double t1 = ThreadCpuNanos();
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kDistinct; ++i) {
        morvath::app::entity::DataMessage msg;
        if (!morvath::json::Unmarshal(payloads[i], msg)) continue;
        std::string key;
        for (const auto& [tag, value] : msg.Fields) {
          key.assign(parts[i][2]).append("|").append(tag);
          former_updates += morvath::app::config::UpdateWithProject(
              kProject, key,
              [&value](morvath::app::config::WindowView current) {
                morvath::app::config::Window next;
                next.reserve(3);
                next.assign(current.size() >= 3 ? current.begin() + 1 : current.begin(), current.end());
                next.push_back(value);
                return next;
              },
              *window_store);
        }
      }
    }
    const double t2 = ThreadCpuNanos();
    service_ns += t1 - t0;
    former_ns += t2 - t1;
    messages += int64_t{kDistinct} * kRounds;
  }
  state.counters["service_ns_per_msg"] = service_ns / static_cast<double>(messages);
  state.counters["former_ns_per_msg"] = former_ns / static_cast<double>(messages);
  state.counters["apply_ratio"] = former_ns / service_ns;
  state.counters["former_updates_per_msg"] = static_cast<double>(former_updates) / static_cast<double>(messages);
}
// windows_max: the store's ceiling (0: none; 2,000,000: the samples' setting).
BENCHMARK(BM_LiveApply)->ArgName("windows_max")->Arg(0)->Arg(2'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The stores and the engine double of the burst's service: Redis and MongoDB of the stack,
// the gateway double and a client of it.
struct BurstStack {
  morvath::fakes::gateway::GatewayDouble gateway;
  std::shared_ptr<morvath::redisdb::Client> redis;
  morvath::ReleaseFunc release_redis;
  std::shared_ptr<morvath::mongodb::Client> mongo;
  morvath::ReleaseFunc release_mongo;
  std::shared_ptr<morvath::zeebe::Client> zb;
  morvath::ReleaseFunc release_zb;

  morvath::Status Start() {
    morvath::config::Redis redis_cfg;
    redis_cfg.Addrs = {morvath::stack::RedisAddr()};
    auto r = morvath::redisdb::NewRedisDB(redis_cfg);
    if (!r) return morvath::Fail(r.error().Wrap("redis: "));
    redis = r->component;
    release_redis = r->release;
    morvath::config::Mongo mongo_cfg;
    mongo_cfg.Addr = morvath::stack::MongoAddr();
    mongo_cfg.HeartbeatInterval = 10;
    auto m = morvath::mongodb::NewMongoDB(mongo_cfg);
    if (!m) return morvath::Fail(m.error().Wrap("mongo: "));
    mongo = m->component;
    release_mongo = m->release;
    if (auto p = gateway.Start(); !p) return morvath::Fail(p.error());
    auto z = morvath::zeebe::NewZeebe(
        morvath::config::Zeebe{.GatewayAddress = gateway.Address(), .UsePlaintextConnection = true});
    if (!z) return morvath::Fail(z.error());
    zb = z->component;
    release_zb = z->release;
    // Every asset's record, with model m1, in one command.
    std::vector<Value> fields;
    for (int a = 0; a < kAssets; ++a) {
      fields.emplace_back(fmt::format("a{}", a));
      fields.emplace_back(fmt::format(R"({{"id":"a{}","model":"m1"}})", a));
    }
    if (auto st = redis->HSet(morvath::Context::Background(), kBurstProject + "/node", fields); !st) {
      return morvath::Fail(st.error());
    }
    return {};
  }
  ~BurstStack() {
    if (redis) (void)redis->Del(morvath::Context::Background(), {kBurstProject + "/node"});
    if (release_zb) release_zb();
    gateway.Stop();
    if (release_mongo) release_mongo();
    if (release_redis) release_redis();
  }
};

// A "prevData" job asking for the 10 tags of asset a<asset>, every position.
morvath::zeebe::ActivatedJob BurstJob(int asset) {
  Value tags = Value::array();
  for (int t = 0; t < kTags; ++t) {
    tags.push_back(Value{{"id", fmt::format("t{}", t)}, {"node", Value{{"id", fmt::format("a{}", asset)}}}});
  }
  const std::string settings = Value{{"tags", tags}, {"preType", {"first", "second", "third"}}}.dump();
  morvath::zeebe::ActivatedJob job;
  job.Type = "prevData";
  job.BpmnProcessId = "bench";
  job.ElementId = "Task_1";
  job.Retries = 3;
  job.CustomHeaders = Value{{"config", settings}}.dump();
  job.Variables = Value{{"#project", kBurstProject}}.dump();
  return job;
}

// How one job's answer checks out.
enum class Answer { kOk, kWrong, kStale, kMissing };

// The completed variables of a job for a<asset>: every value must be one that a message of
// that asset carried for that tag; with `newest`, "first" must be the last round's value.
Answer CheckAnswer(const std::string* variables, int asset, bool newest, int64_t* values) {
  if (variables == nullptr) return Answer::kMissing;
  Value v = Value::parse(*variables, nullptr, false);
  if (!v.is_object() || !v.contains("Task_1")) return Answer::kWrong;
  const Value& answer = v["Task_1"];
  const std::string a = fmt::format("a{}", asset);
  if (!answer.contains(a)) return Answer::kWrong;  // every tag adds its asset's entry, values or not
  bool stale = false;
  int tags = 0;
  for (const auto& [tag, positions] : answer[a].items()) {
    if (tag == "#$node" || tag == "time") continue;  // the asset entry's own fields
    if (tag.size() < 2 || tag[0] != 't' || tag.find_first_not_of("0123456789", 1) != std::string::npos ||
        !positions.is_object()) {
      return Answer::kWrong;
    }
    ++tags;
    const int t = std::stoi(tag.substr(1));
    for (const auto& [position, value] : positions.items()) {
      if (!value.is_number_integer()) return Answer::kWrong;
      const int64_t n = value.get<int64_t>();
      if (n % 100 != t || (n / 100) % kAssets != asset) return Answer::kWrong;
      ++*values;
      if (newest && position == "first" && n != (kBurst + asset) * 100 + t) stale = true;
    }
  }
  if (tags != kTags) return Answer::kWrong;
  return stale ? Answer::kStale : Answer::kOk;
}

void BM_LiveDataBurst(benchmark::State& state) {
  morvath::logger::SetLevel(morvath::logger::kWarn);
  for (auto _ : state) {
    BurstStack stack;
    if (auto st = stack.Start(); !st) {
      state.SkipWithError(("run scripts/stack up redis mongo: " + st.error().Text()).c_str());
      return;
    }
    auto window_store = std::make_shared<morvath::app::config::TagValCache>();
    for (int a = 0; a < kAssets; ++a) {
      for (int t = 0; t < kTags; ++t) {
        morvath::app::config::StoreWithProjectInterface(kBurstProject, fmt::format("a{}|t{}", a, t), {}, *window_store);
      }
    }
    morvath::config::MQTT cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = Port();
    auto built = morvath::mq::NewMQ(morvath::config::MQ{}, cfg, morvath::config::RabbitMQ{}, nullptr);
    if (!built) {
      state.SkipWithError(("service cannot connect: " + built.error().Text()).c_str());
      return;
    }
    auto counting = std::make_shared<CountingMQ>(built->component, kBurstProject);
    auto metrics = std::make_shared<morvath::metrics::Metrics>();
    auto pre = std::make_unique<morvath::app::bll::PreData>(morvath::app::bll::PreDataOptions{
        .windows = window_store,
        .model = std::make_shared<morvath::app::model::PreData>(
            morvath::app::model::PreData{.DB = stack.mongo, .RedisDB = stack.redis, .ZBClient = stack.zb}),
        .mq = counting,
        .metrics = metrics,
    });
    if (!pre->ReceiveData()) {
      state.SkipWithError("ReceiveData failed");
      return;
    }
    pre->JobHandler();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    long rss_before = ResidentKb();
    std::atomic<long> rss_peak{rss_before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        long r = ResidentKb();
        if (r > rss_peak.load()) rss_peak.store(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    // The burst, with a job every 100 ms until the service has taken or dropped all of it.
    struct SentJob {
      int64_t key;
      int asset;
      bool after;
    };
    std::vector<SentJob> jobs;
    std::atomic<bool> burst_in{false};
    const auto start = Clock::now();
    StartPass("b");
    Clock::time_point published_at;
    int64_t received_when_published = 0;
    std::thread publish_waiter([&] {
      WaitPublished();
      published_at = Clock::now();
      received_when_published = counting->count.load();
    });
    std::thread job_sender([&] {
      for (int k = 0; !burst_in.load(); ++k) {
        const int asset = (k * 37) % kAssets;
        jobs.push_back({stack.gateway.AddJob(BurstJob(asset)), asset, false});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto taken_at = WaitCount(counting->count, kBurst);
    pre->WaitIdle();
    const auto handled_at = Clock::now();
    burst_in.store(true);
    job_sender.join();
    publish_waiter.join();
    const int64_t burst_received = counting->count.load();
    const uint64_t overload = metrics->Dropped(morvath::metrics::DropReason::kOverload).Value();

    // The last round, then jobs that must see it.
    StartPass("l");
    WaitPublished();
    WaitCount(counting->count, kBurst + kAssets);
    pre->WaitIdle();
    for (int k = 0; k < 20; ++k) {
      const int asset = (k * 53) % kAssets;
      jobs.push_back({stack.gateway.AddJob(BurstJob(asset)), asset, true});
    }
    stack.gateway.WaitUntil([&] { return stack.gateway.AnsweredCount() >= jobs.size(); }, std::chrono::seconds(120));
    sampling.store(false);
    sampler.join();

    std::map<int64_t, std::string> completed;
    for (const auto& c : stack.gateway.Completions()) completed[c.job_key] = c.variables;
    int counts[4] = {0, 0, 0, 0};
    int64_t values = 0;
    for (const auto& j : jobs) {
      auto it = completed.find(j.key);
      ++counts[static_cast<int>(CheckAnswer(it == completed.end() ? nullptr : &it->second, j.asset, j.after, &values))];
    }
    int64_t newest = 0;
    for (int a = 0; a < kAssets; ++a) {
      for (int t = 0; t < kTags; ++t) {
        auto w = morvath::app::config::LoadWithProject(kBurstProject, fmt::format("a{}|t{}", a, t), *window_store);
        if (w && !w->empty() && w->back() == Value((kBurst + a) * int64_t{100} + t)) ++newest;
      }
    }
    (void)pre->DrainJobs(Clock::now() + std::chrono::seconds(5));
    built->release();
    pre.reset();

    const double publish_s = std::chrono::duration<double>(published_at - start).count();
    const double intake_s = std::chrono::duration<double>(taken_at - start).count();
    state.SetIterationTime(std::chrono::duration<double>(handled_at - start).count());
    state.counters["rss_before_mb"] = rss_before / 1024.0;
    state.counters["rss_peak_mb"] = rss_peak.load() / 1024.0;
    state.counters["received"] = static_cast<double>(burst_received);
    state.counters["dropped_overload"] = static_cast<double>(overload);
    state.counters["applied"] = static_cast<double>(metrics->live_applied.Value());
    state.counters["publish_msgs_per_s"] = kBurst / publish_s;
    // Messages the broker still held for the service when the publisher was done.
    state.counters["broker_backlog"] = static_cast<double>(kBurst - received_when_published);
    state.counters["intake_msgs_per_s"] = static_cast<double>(burst_received) / intake_s;
    state.counters["jobs"] = static_cast<double>(jobs.size());
    state.counters["jobs_ok"] = counts[static_cast<int>(Answer::kOk)];
    state.counters["jobs_wrong"] = counts[static_cast<int>(Answer::kWrong)];
    state.counters["jobs_stale_after"] = counts[static_cast<int>(Answer::kStale)];
    state.counters["jobs_unanswered"] = counts[static_cast<int>(Answer::kMissing)];
    state.counters["job_values"] = static_cast<double>(values);
    state.counters["windows_newest"] = static_cast<double>(newest);
    fmt::print(stderr,
               "burst: published {} in {:.1f}s (the broker then held {} for the service), received {} in {:.1f}s, "
               "dropped for overload {}, applied {}; "
               "rss {:.1f} -> peak {:.1f} MB; jobs {} (ok {}, wrong {}, stale after {}, unanswered {}, {} values); "
               "windows with the newest value {}/{}\n",
               kBurst, publish_s, kBurst - received_when_published, burst_received, intake_s, overload,
               metrics->live_applied.Value(), rss_before / 1024.0, rss_peak.load() / 1024.0, jobs.size(), counts[0],
               counts[1], counts[2], counts[3], values, newest, kAssets * kTags);
  }
}
BENCHMARK(BM_LiveDataBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(done[0]);
    PublisherMain(go[0], done[1]);
  }
  close(go[0]);
  close(done[1]);
  g_publisher = {go[1], done[0], pid};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(g_publisher.go);
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}
