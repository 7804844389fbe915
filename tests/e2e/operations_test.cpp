// Operating the real morvath binary: the admin endpoints read by a real Prometheus server and
// promtool, two instances sharing the work of one gateway, readiness following a Redis that
// goes away and comes back, the bounded drain on stop, exit statuses, and the back-off of job
// activation during a gateway outage.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/service_fixture.h"

namespace morvath::e2e {
namespace {

// The full path of program `name` on PATH; the name itself when it is not found (the
// start then fails and the test says so).
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// Asks a running service to stop and expects a clean exit.
void StopService(testing::Child& service) {
  service.Signal(SIGTERM);
  ASSERT_TRUE(WaitExit(service, 30s)) << "the service did not stop; output:\n" << service.Stderr();
  EXPECT_EQ(service.ExitCode(), 0) << service.Stderr();
}

// The readiness body as JSON (an object; null when it is not JSON).
Value ReadinessEntries(const std::string& body) { return json::Parse(body).value_or(Value()); }

constexpr const char* kSettings =
    R"({"tags":[{"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}}],"preType":["first","second","third"]})";

class Operations : public ServiceTest {
 protected:
  void SetUp() override {
    static std::atomic<int> next{0};
    SetUpProject(fmt::format("ops{}x{}", ::getpid(), next++));
  }

  testing::Child StartService(const ServiceConfig& cfg, const std::string& file = "morvath.yaml") {
    return testing::Child({MORVATH_BIN, "-c", WriteConfig(cfg, file)});
  }
};

// ---------------------------------------------------------------------------------------
// Prometheus

// A private Prometheus server scraping one target every second.
class PrometheusServer {
 public:
  PrometheusServer(const std::filesystem::path& dir, int target_port) : port_(FreePort()) {
    std::filesystem::create_directories(dir / "tsdb");
    const auto config = dir / "prometheus.yml";
    std::ofstream(config) << fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: morvath
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                         target_port);
    child_ = std::make_unique<testing::Child>(std::vector<std::string>{
        Which("prometheus"), "--config.file=" + config.string(), "--storage.tsdb.path=" + (dir / "tsdb").string(),
        fmt::format("--web.listen-address=127.0.0.1:{}", port_), "--log.level=warn"});
  }
  ~PrometheusServer() {
    if (child_->Started() && child_->Running()) {
      child_->Signal(SIGTERM);
      if (!WaitExit(*child_, 10s)) child_->Signal(SIGKILL);
    }
  }

  bool WaitReady() {
    return child_->Started() && Eventually([&] { return HttpGet(port_, "/-/ready").status == 200; }, 30s, 200ms);
  }
  std::string Output() { return child_->Stderr(); }

  // The value of an instant query that selects exactly one series; nullopt otherwise.
  std::optional<double> Query(const std::string& query) const {
    auto reply = HttpGet(port_, "/api/v1/query", {{"query", query}});
    if (reply.status != 200) return std::nullopt;
    Value v = json::Parse(reply.body).value_or(Value());
    if (!v.is_object() || !v.contains("data")) return std::nullopt;
    const Value& result = v["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

 private:
  int port_;
  std::unique_ptr<testing::Child> child_;
};

// Tags of every kind: a1|t1 and a1|t2 are answered (from the store, then from the windows
// the first job made); the store has no rows for asset "ghost" (unknown to MongoDB); the
// cached record of asset "bad" cannot be decoded; the last tag has no asset id.
constexpr const char* kMixedSettings = R"({"tags":[
  {"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}},
  {"id":"t2","name":"head","node":{"id":"a1","name":"pump"}},
  {"id":"t1","name":"flow","node":{"id":"ghost","name":"unknown"}},
  {"id":"t1","name":"flow","node":{"id":"bad","name":"unreadable"}},
  {"id":"t1","name":"flow","node":{"id":"","name":"none"}}],"preType":["first"]})";

constexpr const char* kNoRows = R"({"results":[{"series":[{"name":"","columns":["time","t1"],"values":[]}]}]})";

TEST_F(Operations, PrometheusReadsBackWhatWasCounted) {
  const auto ctx = Context::Background();
  ASSERT_TRUE(redis_->HSet(ctx, project_ + "/node", {Value("bad"), Value("not json")}));
  core_.SetResponder([](const fakes::core::RecordedRequest& r) {
    Value query = json::Parse(r.Param("query").value_or("")).value_or(Value());
    const bool ghost = query.is_array() && !query.empty() && query[0].value("id", "") == "ghost";
    return fakes::core::Reply{.body = ghost ? kNoRows : kHistory};
  });

  // A live data exchange of this test's own: nothing else publishes there.
  const std::string exchange = "morvath.ops.metrics";
  const int admin = FreePort();
  testing::Child service = StartService(
      ServiceConfig{.mq_type = "rabbit", .exchange = exchange, .queue = "morvath.ops." + project_, .http_port = admin});
  ASSERT_TRUE(service.Started());
  PrometheusServer prometheus(dir_ / "prometheus", admin);
  ASSERT_TRUE(prometheus.WaitReady()) << prometheus.Output();
  const Value ready = ReadinessEntries(WaitReadiness(admin, 200));
  EXPECT_EQ(ready, (Value{{"redis", "ok"}, {"mongodb", "ok"}, {"broker", "ok"}, {"gateway", "ok"}})) << ready.dump();
  auto health = HttpGet(admin, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  for (int i = 0; i < 2; ++i) {
    Value answer = RunJob(kMixedSettings)["Task_1"];
    std::vector<std::string> assets;
    for (const auto& [asset, tags] : answer.items()) assets.push_back(asset);
    EXPECT_EQ(assets, std::vector<std::string>{"a1"}) << answer.dump();
    EXPECT_EQ(answer["a1"]["t1"], (Value{{"first", 30.0}})) << answer.dump();
    EXPECT_EQ(answer["a1"]["t2"], (Value{{"first", 30.0}})) << answer.dump();
  }

  ReleaseFunc release_publisher;
  auto publisher = Publisher("rabbit", release_publisher);
  ASSERT_TRUE(publisher);
  struct Message {
    std::vector<std::string> topic;
    std::string payload;
  };
  const std::vector<Message> messages = {
      {{"data", project_, "a1"}, R"({"modelId":"m1","fields":{"t1":40,"t2":41,"t3":42}})"},  // 2 windows
      {{"data", project_, "a1"}, R"({"modelId":"m1","fields":{"t1":50}})"},
      {{"data", project_, "a1"}, R"({"fields":{"t1":60}})"},  // model from the cached record
      {{"data", project_, "a1"}, "not json"},
      {{"data", project_, "a1"}, R"({"modelId":"m1","fields":)"},
      {{"data", project_}, R"({"modelId":"m1","fields":{"t1":1}})"},  // short topic
      {{"data", project_, "ghost"}, R"({"fields":{"t1":1}})"},        // record without model
      {{"data", project_, "bad"}, R"({"fields":{"t1":1}})"},          // record unreadable
  };
  for (const auto& m : messages) Publish(*publisher, m.topic, m.payload, exchange);
  release_publisher();

  // What the two jobs and the messages above must have counted.
  const std::vector<std::pair<std::string, double>> expected = {
      {"morvath_jobs_activated_total", 2},
      {"morvath_jobs_completed_total", 2},
      {"morvath_jobs_failed_total", 0},
      {"morvath_job_duration_seconds_count", 2},
      {R"(morvath_tags_answered_total{source="store"})", 2},
      {R"(morvath_tags_answered_total{source="window"})", 2},
      {R"(morvath_tags_left_out_total{reason="asset"})", 2},
      {R"(morvath_tags_left_out_total{reason="history"})", 2},
      {R"(morvath_tags_left_out_total{reason="empty_asset"})", 2},
      {R"(morvath_history_lookups_total{outcome="ok"})", 3},
      {R"(morvath_history_lookups_total{outcome="error"})", 2},
      {"morvath_history_lookup_duration_seconds_count", 5},
      {R"(morvath_asset_reads_total{source="redis"})", 5},
      {R"(morvath_asset_reads_total{source="mongodb"})", 6},
      {"morvath_asset_read_errors_total", 3},
      {R"(morvath_live_messages_total{outcome="applied"})", 3},
      {R"(morvath_live_messages_total{outcome="dropped",reason="decode"})", 2},
      {R"(morvath_live_messages_total{outcome="dropped",reason="topic"})", 1},
      {R"(morvath_live_messages_total{outcome="dropped",reason="asset"})", 1},
      {R"(morvath_live_messages_total{outcome="dropped",reason="no_model"})", 1},
      {R"(morvath_live_messages_total{outcome="dropped",reason="overload"})", 0},
      {"morvath_window_updates_total", 4},
      {"morvath_windows", 3},
      {"morvath_broker_connected", 1},
  };
  std::vector<std::optional<double>> seen(expected.size());
  auto all_seen = [&] {
    bool all = true;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      seen[i] = prometheus.Query(expected[i].first);
      all = all && seen[i] == expected[i].second;
    }
    return all;
  };
  EXPECT_TRUE(Eventually(all_seen, 30s, 500ms)) << service.Stderr();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i], expected[i].second) << expected[i].first;
  }

  // promtool accepts the live exposition as it is served.
  auto metrics = HttpGet(admin, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.error;
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4");
  const auto exposition = dir_ / "metrics.txt";
  std::ofstream(exposition) << metrics.body;
  testing::Child promtool(
      {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", Which("promtool"), exposition.string()});
  EXPECT_EQ(promtool.ExitCode(), 0) << promtool.Stdout() << promtool.Stderr();
  EXPECT_EQ(promtool.Stdout() + promtool.Stderr(), "");

  StopService(service);
}

// ---------------------------------------------------------------------------------------
// A ceiling on the windows

// The value of the unlabelled series `name` in a Prometheus text exposition; nullopt when absent.
std::optional<double> SeriesValue(const std::string& exposition, const std::string& name) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// With windows.max at 1,000, jobs ask three times as many distinct tags (over 20 assets, so
// over many shards), then again the first ones, which were evicted: every answer is the
// store's for its own tag, the windows held stay at the ceiling within the allowance (one
// window per shard: 64), and each window stored beyond the ceiling is counted as evicted.
TEST_F(Operations, WindowCeilingHoldsWhileJobsAskForMoreTags) {
  constexpr int kMax = 1000;
  constexpr int kAssets = 20;
  constexpr int kTagsPerAsset = 150;
  constexpr int kTagsPerJob = 150;
  const auto ctx = Context::Background();
  auto nodes = mongo_->Collection(project_, "node");
  for (int a = 0; a < kAssets; ++a) {
    ASSERT_TRUE(mongodb::SaveOne(ctx, nodes, Value{{"id", fmt::format("b{}", a)}, {"model", "m1"}, {"name", "b"}}));
  }
  // The store answers tag "t<n>" with rows n*10+3, n*10+2, n*10+1, newest first.
  core_.SetResponder([](const fakes::core::RecordedRequest& r) {
    Value query = json::Parse(r.Param("query").value_or("")).value_or(Value());
    std::string field = query.is_array() && !query.empty() ? query[0]["fields"][0].get<std::string>() : "\"t0\"";
    const int n = std::stoi(field.substr(2, field.size() - 3));
    return fakes::core::Reply{
        .body = fmt::format(
            R"({{"results":[{{"series":[{{"name":"m1","columns":["time","t"],"values":[)"
            R"(["2026-12-14T10:00:03Z",{}],["2026-12-14T10:00:02Z",{}],["2026-12-14T10:00:01Z",{}]]}}]}}]}})",
            n * 10 + 3, n * 10 + 2, n * 10 + 1)};
  });
  const int admin = FreePort();
  testing::Child service = StartService(ServiceConfig{.http_port = admin, .windows_max = kMax});
  ASSERT_TRUE(service.Started());
  WaitReadiness(admin, 200);

  // Tag i is "t<i>" of asset "b<i % kAssets>".
  auto run = [&](int first, int count) {
    Value list = Value::array();
    for (int i = first; i < first + count; ++i) {
      list.push_back(Value{{"id", fmt::format("t{}", i)},
                           {"name", "x"},
                           {"node", Value{{"id", fmt::format("b{}", i % kAssets)}, {"name", "b"}}}});
    }
    const Value answer =
        RunJob(Value{{"tags", list}, {"preType", Value::array({"first", "second", "third"})}}.dump())["Task_1"];
    for (int i = first; i < first + count; ++i) {
      const Value want = Value{{"first", i * 10 + 3.0}, {"second", i * 10 + 2.0}, {"third", i * 10 + 1.0}};
      const std::string asset = fmt::format("b{}", i % kAssets), tag = fmt::format("t{}", i);
      ASSERT_TRUE(answer.contains(asset) && answer[asset].contains(tag)) << tag << " missing";
      ASSERT_EQ(answer[asset][tag], want) << tag;
    }
  };
  constexpr int kTags = kAssets * kTagsPerAsset;  // 3,000
  for (int first = 0; first < kTags; first += kTagsPerJob) run(first, kTagsPerJob);
  const std::size_t lookups_before_again = HistoryQueries();
  EXPECT_EQ(lookups_before_again, static_cast<std::size_t>(kTags));
  run(0, kTagsPerJob);  // evicted long ago: looked up from the store again
  EXPECT_EQ(HistoryQueries(), lookups_before_again + kTagsPerJob);

  auto metrics = HttpGet(admin, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.error;
  const std::optional<double> windows = SeriesValue(metrics.body, "morvath_windows");
  const std::optional<double> evicted = SeriesValue(metrics.body, "morvath_window_evictions_total");
  ASSERT_TRUE(windows && evicted) << metrics.body;
  EXPECT_GE(*windows, kMax);
  EXPECT_LE(*windows, kMax + 64);
  // Every lookup stored a new window; those not held were evicted.
  EXPECT_EQ(*evicted, static_cast<double>(HistoryQueries()) - *windows);

  StopService(service);
}

// ---------------------------------------------------------------------------------------
// Two instances, one gateway

class TwoInstances : public ServiceTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { SetUpProject(fmt::format("ops{}{}", GetParam().name, ::getpid())); }
};

TEST_P(TwoInstances, JobsSpreadAndEveryAnswerCarriesTheLatestLiveValue) {
  struct Instance {
    int admin;
    std::unique_ptr<testing::Child> child;
    std::size_t Handled() const { return Count(child->Stderr(), "handleJob: "); }
  };
  std::vector<Instance> instances;
  for (const std::string name : {"a", "b"}) {
    // Each instance is a worker of its own and needs all live data: its own queue.
    const int admin = FreePort();
    const std::string config = WriteConfig(ServiceConfig{.mq_type = GetParam().mq_type,
                                                         .queue = fmt::format("morvath.e2e.{}.{}", project_, name),
                                                         .http_port = admin},
                                           name + ".yaml");
    instances.push_back({admin, std::make_unique<testing::Child>(std::vector<std::string>{MORVATH_BIN, "-c", config})});
  }
  for (auto& i : instances) {
    ASSERT_TRUE(i.child->Started());
    WaitReadiness(i.admin, 200);
  }

  // Jobs one at a time until both instances have taken some (each then holds the window).
  std::size_t jobs = 0;
  while (jobs < 40 && (instances[0].Handled() == 0 || instances[1].Handled() == 0)) {
    EXPECT_EQ(RunJob(kSettings)["Task_1"]["a1"]["t1"], (Value{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}}));
    ++jobs;
  }
  ASSERT_GT(instances[0].Handled(), 0u) << "instance a took none of " << jobs << " jobs";
  ASSERT_GT(instances[1].Handled(), 0u) << "instance b took none of " << jobs << " jobs";

  ReleaseFunc release_publisher;
  auto publisher = Publisher(GetParam().mq_type, release_publisher);
  ASSERT_TRUE(publisher);
  struct Round {
    double value;
    Value answer;
  };
  const std::vector<Round> rounds = {
      {40, Value{{"first", 40.0}, {"second", 30.0}, {"third", 20.0}}},
      {50, Value{{"first", 50.0}, {"second", 40.0}, {"third", 30.0}}},
  };
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    PublishT1(*publisher, rounds[r].value);
    // Both windows hold the value once each instance has counted its update.
    for (auto& i : instances) {
      ASSERT_TRUE(Eventually(
          [&] { return Sample(HttpGet(i.admin, "/metrics").body, "morvath_window_updates_total") == r + 1.0; }, 20s))
          << "instance on " << i.admin << " did not apply " << rounds[r].value << ":\n"
          << i.child->Stderr();
    }
    for (int k = 0; k < 10; ++k, ++jobs) {
      EXPECT_EQ(RunJob(kSettings)["Task_1"]["a1"]["t1"], rounds[r].answer) << "round " << rounds[r].value;
    }
  }
  release_publisher();

  EXPECT_EQ(instances[0].Handled() + instances[1].Handled(), jobs);
  EXPECT_EQ(HistoryQueries(), 2u) << "one store lookup per instance";
  for (auto& i : instances) StopService(*i.child);
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoInstances,
                         ::testing::Values(Transport{"mqtt", "mqtt"}, Transport{"rabbit", "rabbit"}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Readiness with a Redis of the test's own

TEST_F(Operations, ReadinessFollowsARedisThatStopsAndReturns) {
  const int redis_port = FreePort();
  auto start_redis = [&] {
    auto redis = std::make_unique<testing::Child>(
        std::vector<std::string>{Which("redis-server"), "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
                                 "--save", "", "--appendonly", "no", "--dir", dir_.string()});
    EXPECT_TRUE(redis->WaitForStdout("Ready to accept connections", 10s)) << redis->Stdout() << redis->Stderr();
    return redis;
  };
  auto redis = start_redis();

  const int admin = FreePort();
  testing::Child service =
      StartService(ServiceConfig{.redis_addr = fmt::format("127.0.0.1:{}", redis_port), .http_port = admin});
  ASSERT_TRUE(service.Started());
  WaitReadiness(admin, 200, 30s);

  redis->Signal(SIGTERM);
  ASSERT_TRUE(WaitExit(*redis, 10s));
  const Value down = ReadinessEntries(WaitReadiness(admin, 503));
  ASSERT_TRUE(down.is_object()) << down.dump();
  ASSERT_TRUE(down.contains("redis") && down["redis"].is_string()) << down.dump();
  EXPECT_NE(down["redis"], "ok") << down.dump();
  EXPECT_FALSE(down["redis"].get<std::string>().empty());
  for (const char* other : {"mongodb", "broker", "gateway"}) EXPECT_EQ(down.value(other, ""), "ok") << down.dump();

  redis = start_redis();
  WaitReadiness(admin, 200, 30s);
  StopService(service);
}

// ---------------------------------------------------------------------------------------
// Stop

TEST_F(Operations, StopAbandonsAJobWhoseLookupHangsAfterTheGrace) {
  // The store answers after a minute; the client would wait two.
  core_.On("GET", "/core/data/query", fakes::core::Reply{.body = kHistory, .delay = 60s});
  testing::Child service = StartService(ServiceConfig{.shutdown_timeout = 2, .api_timeout = 120});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  AddJob(kSettings);
  ASSERT_TRUE(Eventually([&] { return HistoryQueries() == 1; }, 30s)) << service.Stderr();

  service.Signal(SIGTERM);
  // Far below the lookup's minute: the stop did not wait for it.
  ASSERT_TRUE(WaitExit(service, 15s)) << "still running 15 s after the stop signal:\n" << service.Stderr();
  EXPECT_EQ(service.ExitCode(), 0);
  const std::string out = service.Stderr();
  EXPECT_EQ(Count(out, "1 jobs still in hand after the 2s grace were abandoned (left to the engine's job time-out)"),
            1u)
      << out;
  EXPECT_NE(out.find("服务退出"), std::string::npos) << out;
  EXPECT_TRUE(gateway_.Completions().empty());
}

// ---------------------------------------------------------------------------------------
// Exit statuses

TEST_F(Operations, ExitStatusesAndNothingLeftInSharedMemory) {
  // A listener that holds a port, so that the service cannot bind it.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int busy_port = ntohs(addr.sin_port);

  // Whether a run left the MongoDB driver's counter file; one left is removed, so that
  // failing runs do not pile files up in memory.
  auto no_counter_file = [](pid_t pid) {
    const std::string file = fmt::format("/dev/shm/mongoc-{}", pid);
    const bool left = std::filesystem::exists(file);
    std::filesystem::remove(file);
    return !left;
  };
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int status;
    std::string text;  // in the output
  };
  const std::vector<Case> cases = {
      {"redis down",
       {MORVATH_BIN, "-c", WriteConfig(ServiceConfig{.redis_addr = "127.0.0.1:1"}, "redis.yaml")},
       1,
       "redis (redis.addrs=127.0.0.1:1): "},
      {"admin port in use",
       {MORVATH_BIN, "-c", WriteConfig(ServiceConfig{.http_port = busy_port}, "busy.yaml")},
       1,
       fmt::format("http.port={}", busy_port)},
      {"missing configuration file", {MORVATH_BIN, "-c", (dir_ / "absent.yaml").string()}, 1, R"("absent" Not Found)"},
      {"no --conf", {MORVATH_BIN}, 2, R"(Required flag \"conf\" not set)"},
      {"unknown flag", {MORVATH_BIN, "--bogus"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Child run(c.argv);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(WaitExit(run, 30s)) << run.Stderr();
    const std::string out = run.Stdout() + run.Stderr();
    EXPECT_EQ(run.ExitCode(), c.status) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_TRUE(no_counter_file(run.Pid()));
  }
  ::close(busy);

  testing::Child service = StartService(ServiceConfig{});
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  StopService(service);
  EXPECT_TRUE(no_counter_file(service.Pid()));
}

// ---------------------------------------------------------------------------------------
// Gateway outage

TEST_F(Operations, GatewayOutageBacksOffAndRecovers) {
  const int admin = FreePort();
  testing::Child service = StartService(ServiceConfig{.http_port = admin});
  ASSERT_TRUE(service.Started());
  WaitReadiness(admin, 200);
  EXPECT_FALSE(RunJob(kSettings).is_null());

  constexpr std::string_view kFailure = "Failed to activate jobs for worker default: ";
  const int port = gateway_.Port();
  const std::size_t before = service.Stderr().size();
  gateway_.Stop();
  std::this_thread::sleep_for(10s);
  const std::string outage = service.Stderr().substr(before);
  const std::size_t written = Count(outage, kFailure);
  EXPECT_GE(written, 1u) << outage;
  EXPECT_LE(written, 10u) << outage;
  const Value down = ReadinessEntries(WaitReadiness(admin, 503, 5s));
  EXPECT_NE(down.value("gateway", "ok"), "ok") << down.dump();

  ASSERT_TRUE(gateway_.Start(port)) << "the gateway double cannot listen on its port again";
  EXPECT_FALSE(RunJob(kSettings).is_null()) << service.Stderr();
  ASSERT_TRUE(service.WaitForStderr("job activation recovered after", 30s)) << service.Stderr();

  // One outage: every failed attempt was written, counted and summed up in the recovery line.
  const std::string all = service.Stderr();
  const std::size_t failures = Count(all, kFailure);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(job activation recovered after [0-9.]+s \((\d+) failed)")))
      << all;
  EXPECT_EQ(std::stoul(m[1].str()), failures) << all;
  EXPECT_EQ(Sample(HttpGet(admin, "/metrics").body, "morvath_gateway_activation_errors_total"),
            static_cast<double>(failures));
  StopService(service);
}

}  // namespace
}  // namespace morvath::e2e
