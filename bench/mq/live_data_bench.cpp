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
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/resident.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/init/mq/mq.h"
#include "tests/support/stack_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvath::Value;

constexpr int kMessages = 200'000;
constexpr int kAssets = 1'000;
constexpr int kTags = 10;
const std::string kProject = fmt::format("bench{}", getpid());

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

// The publisher runs in a child process forked before any thread exists, so that its
// send queue does not count in this process's memory. One byte on `go` starts a pass;
// it answers with one byte on `done` when every message is written to the socket.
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
  char c;
  while (read(go, &c, 1) == 1) {
    for (int i = 0; i < kMessages; ++i) {
      // Without a network thread libmosquitto writes at once and queues what the socket
      // does not take; draining that queue every few messages keeps pace with the broker.
      if (mosquitto_publish(m, nullptr, topics[i].c_str(), static_cast<int>(payloads[i].size()), payloads[i].data(), 0,
                            false) != MOSQ_ERR_SUCCESS) {
        _exit(3);
      }
      if (i % 64 == 63) {
        while (mosquitto_want_write(m)) mosquitto_loop(m, 100, 1);
      }
    }
    while (mosquitto_want_write(m)) mosquitto_loop(m, 10, 1);
    if (write(done, "d", 1) != 1) _exit(4);
  }
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  _exit(0);
}

bool StartPass() { return write(g_publisher.go, "g", 1) == 1; }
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

// A minimal libmosquitto subscriber that only counts messages.
struct PlainSubscriber {
  std::atomic<int64_t> count{0};
  mosquitto* m = nullptr;

  bool Start() {
    m = mosquitto_new(nullptr, true, &count);
    if (m == nullptr) return false;
    mosquitto_message_callback_set(m, [](mosquitto*, void* user, const mosquitto_message*) {
      static_cast<std::atomic<int64_t>*>(user)->fetch_add(1, std::memory_order_relaxed);
    });
    return mosquitto_connect(m, "127.0.0.1", Port(), 60) == MOSQ_ERR_SUCCESS &&
           mosquitto_subscribe(m, nullptr, "data/#", 0) == MOSQ_ERR_SUCCESS &&
           mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
  }
  ~PlainSubscriber() {
    if (m == nullptr) return;
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
};

// Counts what reaches the service's callback, then lets the service handle it.
class CountingMQ : public morvath::mq::MQ {
 public:
  explicit CountingMQ(std::shared_ptr<morvath::mq::MQ> inner) : inner_(std::move(inner)) {}
  morvath::Status Consume(const morvath::Context& ctx, const std::vector<std::string>& params, int n,
                          morvath::mq::Handler handler) override {
    return inner_->Consume(
        ctx, params, n, [this, handler](const std::string& t, const std::vector<std::string>& p, std::string_view b) {
          handler(t, p, b);
          count.fetch_add(1, std::memory_order_relaxed);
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
};

// Process CPU time (user + system) so far, in microseconds.
double CpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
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
    PlainSubscriber plain_sub;
    if (!plain_sub.Start()) {
      state.SkipWithError("plain subscriber cannot connect; run scripts/stack up mosquitto");
      return;
    }
    morvath::config::MQTT cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = Port();
    auto built = morvath::mq::NewMQ(morvath::config::MQ{}, cfg, morvath::config::RabbitMQ{}, nullptr);
    if (!built) {
      state.SkipWithError(("service cannot connect: " + built.error().Text()).c_str());
      return;
    }
    auto counting = std::make_shared<CountingMQ>(built->component);
    auto pre = std::make_unique<morvath::app::bll::PreData>(
        morvath::app::bll::PreDataOptions{.windows = window_store, .mq = counting});
    if (!pre->ReceiveData()) {
      state.SkipWithError("ReceiveData failed");
      return;
    }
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
    // Both subscribers receive the same pass at the same time: each is timed from the
    // start of the pass to its last message (the service: until its last handler ended).
    auto start = Clock::now();
    const double cpu_start = CpuMicros();
    StartPass();
    Clock::time_point plain_end;
    std::thread plain_waiter([&] { plain_end = WaitCount(plain_sub.count, kMessages); });
    WaitCount(counting->count, kMessages);
    pre->WaitIdle();
    auto end = Clock::now();
    const double cpu_us = CpuMicros() - cpu_start;
    plain_waiter.join();
    WaitPublished();
    double plain = plain_sub.count.load() / std::chrono::duration<double>(plain_end - start).count();
    sampling.store(false);
    sampler.join();
    double service = counting->count.load() / std::chrono::duration<double>(end - start).count();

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
    state.counters["service_received"] = static_cast<double>(counting->count.load());
    state.counters["lost"] = static_cast<double>(kMessages - counting->count.load());
    state.counters["full_windows"] = static_cast<double>(full);
    state.counters["rss_before_mb"] = rss_before / 1024.0;
    state.counters["rss_peak_mb"] = rss_peak.load() / 1024.0;
    // This process's CPU (both subscribers; the publisher is a child process) per message.
    state.counters["cpu_us_per_msg"] = cpu_us / static_cast<double>(kMessages);
    fmt::print(stderr, "plain {:.0f} msg/s, service {:.0f} msg/s, ratio {:.3f}, lost {}, rss {:.1f} -> {:.1f} MB\n",
               plain, service, service / plain, kMessages - counting->count.load(), rss_before / 1024.0,
               rss_peak.load() / 1024.0);
  }
}
BENCHMARK(BM_LiveDataIntake)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
