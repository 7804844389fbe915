// The real morvath binary through the faults an operator meets: Redis restarted, the
// gateway down at start, the core service failing or hanging, MongoDB down during an asset
// miss, RabbitMQ restarted, the MQTT broker killed and restarted (with and without
// mqtt.reconnect), malformed live messages beside good ones, and bad jobs. A test
// that stops a server stops a private one of its own (own port and directory); the shared
// stack servers are only used, never stopped.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/service_fixture.h"
#include "tests/support/private_mosquitto.h"
#include "tests/support/private_rabbit.h"

namespace morvath::e2e {
namespace {

// The store's three rows as the answer shows them.
const Value kFromStore = Value{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};

// Settings of a job asking for `tags` of asset a1 (and of other assets where named "asset:tag").
std::string Settings(const std::vector<std::string>& tags) {
  Value list = Value::array();
  for (const auto& t : tags) {
    const auto colon = t.find(':');
    const std::string asset = colon == std::string::npos ? "a1" : t.substr(0, colon);
    const std::string tag = colon == std::string::npos ? t : t.substr(colon + 1);
    list.push_back(Value{{"id", tag}, {"name", tag}, {"node", Value{{"id", asset}, {"name", asset}}}});
  }
  return Value{{"tags", list}, {"preType", Value::array({"first", "second", "third"})}}.dump();
}

// The tag id a history query asks for (its first field, without the quotes).
std::string QueriedTag(const fakes::core::RecordedRequest& r) {
  Value query = json::Parse(r.Param("query").value_or("")).value_or(Value());
  if (!query.is_array() || query.empty() || !query[0].is_object()) return "";
  const Value& fields = query[0].value("fields", Value());
  if (!fields.is_array() || fields.empty() || !fields[0].is_string()) return "";
  const std::string field = fields[0].get<std::string>();
  return field.size() >= 2 ? field.substr(1, field.size() - 2) : field;
}

// User plus system CPU time of process `pid` so far, in seconds; -1 when unreadable.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command: state (field 3) ... utime (field 14), stime (field 15).
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Asks a running service to stop and expects a clean exit.
void StopService(testing::Child& service) {
  service.Signal(SIGTERM);
  ASSERT_TRUE(WaitExit(service, 30s)) << "the service did not stop; output:\n" << service.Stderr();
  EXPECT_EQ(service.ExitCode(), 0) << service.Stderr();
}

// A server program of the test's own, ready once `ready_line` is on its output; ended with
// SIGTERM (SIGKILL after 10 s).
class PrivateServer {
 public:
  PrivateServer(std::vector<std::string> argv, const std::string& ready_line) {
    argv.insert(argv.begin(), "/usr/bin/env");  // found on PATH; env execs it in place
    child_ = std::make_unique<testing::Child>(argv);
    ready_ =
        child_->Started() &&
        Eventually([&] { return Output().find(ready_line) != std::string::npos || !child_->Running(); }, 20s, 20ms) &&
        Output().find(ready_line) != std::string::npos;
  }
  ~PrivateServer() { Stop(); }
  bool ready() const { return ready_; }
  std::string Output() { return child_->Stdout() + child_->Stderr(); }
  void Stop() {
    if (!child_->Started() || !child_->Running()) return;
    child_->Signal(SIGTERM);
    if (!WaitExit(*child_, 10s)) child_->Signal(SIGKILL);
    child_->Wait();
  }

 private:
  std::unique_ptr<testing::Child> child_;
  bool ready_ = false;
};

std::unique_ptr<PrivateServer> StartRedis(int port, const std::filesystem::path& dir) {
  return std::make_unique<PrivateServer>(
      std::vector<std::string>{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", dir.string()},
      "Ready to accept connections");
}

class Faults : public ServiceTest {
 protected:
  void SetUp() override {
    static std::atomic<int> next{0};
    SetUpProject(fmt::format("flt{}x{}", ::getpid(), next++));
  }

  testing::Child StartService(const ServiceConfig& cfg) {
    return testing::Child({MORVATH_BIN, "-c", WriteConfig(cfg)});
  }

  static std::optional<double> Metric(int admin, const std::string& series) {
    return Sample(HttpGet(admin, "/metrics").body, series);
  }
};

// ---------------------------------------------------------------------------------------
// Redis restarted

TEST_F(Faults, RedisRestartedJobsAfterItAreAnsweredFromTheNewServer) {
  const int port = FreePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  auto redis = StartRedis(port, dir_);
  ASSERT_TRUE(redis->ready()) << redis->Output();
  // Seeds the token into the private Redis through a client of its own (a fresh one per
  // server, so that the test's client has no stale connection).
  auto seed_token = [&] {
    auto client = redisdb::NewRedisDB(RedisSettings(addr));
    if (!client) return ::testing::AssertionFailure() << client.error().Text();
    const bool seeded = SeedToken(*client->component);
    client->release();
    return seeded ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "token not seeded";
  };
  auto cached_a1 = [&]() -> std::string {
    auto client = redisdb::NewRedisDB(RedisSettings(addr));
    if (!client) return "client: " + client.error().Text();
    auto text = client->component->HGet(Context::Background(), project_ + "/node", "a1");
    client->release();
    if (!text) return text.error().Text();
    return json::Parse(*text).value_or(Value()).value("model", "");
  };
  ASSERT_TRUE(seed_token());

  testing::Child service = StartService(ServiceConfig{.redis_addr = addr});
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  EXPECT_EQ(RunJob(Settings({"t1"}))["Task_1"]["a1"]["t1"], kFromStore);
  EXPECT_EQ(cached_a1(), "m1");

  redis->Stop();
  redis = StartRedis(port, dir_);  // empty: no token, no cached asset
  ASSERT_TRUE(redis->ready()) << redis->Output();
  ASSERT_TRUE(seed_token());

  // Each job reads the asset again (from MongoDB, then cached anew) and, for the new tag,
  // the token from the new server; t1 still comes from its window.
  for (const std::string tag : {"t2", "t3", "t4"}) {
    SCOPED_TRACE(tag);
    const Value a1 = RunJob(Settings({"t1", tag}))["Task_1"]["a1"];
    EXPECT_EQ(a1["t1"], kFromStore) << a1.dump() << service.Stderr();
    EXPECT_EQ(a1[tag], kFromStore) << a1.dump();
  }
  EXPECT_EQ(cached_a1(), "m1");
  const auto requests = core_.Requests();
  EXPECT_EQ(HistoryQueries(), 4u);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer tok-" + project_);
  StopService(service);
}

// ---------------------------------------------------------------------------------------
// Gateway down at start

TEST_F(Faults, GatewayDownAtStartThenUpJobsRunAndTheWaitDoesNotSpin) {
  const int port = gateway_.Port();
  gateway_.Stop();
  const int admin = FreePort();
  testing::Child service = StartService(ServiceConfig{.http_port = admin});
  ASSERT_TRUE(service.Started());
  // The service starts anyway and keeps asking.
  ASSERT_TRUE(service.WaitForStderr("Failed to activate jobs for worker default: ", 30s)) << service.Stderr();
  const Value ready = json::Parse(WaitReadiness(admin, 503)).value_or(Value());
  EXPECT_NE(ready.value("gateway", "ok"), "ok") << ready.dump();

  // A resource bound, not a speed: waiting for the gateway uses well under half a core.
  const double cpu_before = CpuSeconds(service.Pid());
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double cpu = CpuSeconds(service.Pid()) - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  ASSERT_GE(cpu_before, 0);
  EXPECT_LT(cpu / wall, 0.5) << cpu << " s of CPU in " << wall << " s while the gateway was down";

  ASSERT_TRUE(gateway_.Start(port)) << "the gateway double cannot listen on its port again";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RunJob(Settings({"t1"}))["Task_1"]["a1"]["t1"], kFromStore) << service.Stderr();
  }
  EXPECT_EQ(gateway_.Completions().size(), 2u);
  EXPECT_TRUE(gateway_.Failures().empty());
  WaitReadiness(admin, 200);
  StopService(service);
}

// ---------------------------------------------------------------------------------------
// Core service failing

TEST_F(Faults, CoreServiceFailingOrHangingLeavesTheTagOutAndTheJobCompletes) {
  struct CoreFault {
    std::string name;
    std::string tag;  // the tag whose history query meets the fault
    fakes::core::Reply reply;
  };
  // The hang outlasts the job's own minute: only api.timeout (2 s) can end the lookup.
  const std::vector<CoreFault> faults = {
      {"status 500", "f500", fakes::core::Reply{.status = 500, .body = "internal error"}},
      {"hangs past api.timeout", "fhang", fakes::core::Reply{.body = kHistory, .delay = 90s}},
  };
  core_.SetResponder([faults](const fakes::core::RecordedRequest& r) {
    const std::string tag = QueriedTag(r);
    for (const auto& f : faults) {
      if (f.tag == tag) return f.reply;
    }
    return fakes::core::Reply{.body = kHistory};
  });
  const int admin = FreePort();
  testing::Child service = StartService(ServiceConfig{.http_port = admin, .api_timeout = 2});
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();

  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const Value a1 = RunJob(Settings({"t1", f.tag}))["Task_1"]["a1"];
    EXPECT_EQ(a1["t1"], kFromStore) << a1.dump();
    EXPECT_FALSE(a1.contains(f.tag)) << a1.dump();
  }
  EXPECT_EQ(gateway_.Completions().size(), faults.size());
  EXPECT_TRUE(gateway_.Failures().empty());
  EXPECT_EQ(Count(service.Stderr(), "查询资产(a1)前几项值失败:"), faults.size()) << service.Stderr();
  EXPECT_EQ(Metric(admin, R"(morvath_tags_left_out_total{reason="history"})"), faults.size());
  EXPECT_EQ(Metric(admin, R"(morvath_history_lookups_total{outcome="error"})"), faults.size());
  StopService(service);
}

// ---------------------------------------------------------------------------------------
// MongoDB down during an asset miss

TEST_F(Faults, MongoDownDuringAnAssetMissLeavesTheTagOutAndCachesNothing) {
  const int port = FreePort();
  PrivateServer mongo({"node", MORVATH_SOURCE_DIR "/tests/fakes/mongo/server.mjs", "--host", "127.0.0.1", "--port",
                       std::to_string(port)},
                      "listening on");
  ASSERT_TRUE(mongo.ready()) << mongo.Output();
  // Selection gives up after 2 s rather than the driver's 30 s default.
  const std::string uri = fmt::format("mongodb://127.0.0.1:{}/?serverSelectionTimeoutMS=2000", port);
  {
    auto client = mongodb::NewMongoDB(MongoSettings(uri));
    ASSERT_TRUE(client) << client.error().Text();
    auto coll = client->component->Collection(project_, "node");
    for (const char* asset : {"a1", "a2"}) {
      ASSERT_TRUE(mongodb::SaveOne(Context::Background(), coll, Value{{"id", asset}, {"model", "m1"}}));
    }
    client->release();
  }

  const int admin = FreePort();
  testing::Child service = StartService(ServiceConfig{.mongo_uri = uri, .http_port = admin});
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  EXPECT_EQ(RunJob(Settings({"t1"}))["Task_1"]["a1"]["t1"], kFromStore);  // a1 is cached now

  mongo.Stop();
  const Value answer = RunJob(Settings({"t1", "a2:t1"}))["Task_1"];
  EXPECT_EQ(answer["a1"]["t1"], kFromStore) << answer.dump();
  EXPECT_FALSE(answer.contains("a2")) << answer.dump();
  EXPECT_NE(service.Stderr().find("查询资产(a2)缓存失败:"), std::string::npos) << service.Stderr();
  EXPECT_EQ(Metric(admin, R"(morvath_tags_left_out_total{reason="asset"})"), 1);

  // Neither the record nor any marker of a2 was written.
  const auto ctx = Context::Background();
  for (const std::string& key :
       {project_ + "/node", project_ + "/node/lock", project_ + "/m1/model", project_ + "/m1/model/lock"}) {
    auto field = redis_->HGet(ctx, key, "a2");
    EXPECT_FALSE(field) << key << " holds a2: " << field.value_or("");
    if (!field) {
      EXPECT_TRUE(redisdb::IsNil(field.error())) << field.error().Text();
    }
  }
  EXPECT_TRUE(redis_->HGet(ctx, project_ + "/node", "a1")) << "a1 was cached before the outage";
  StopService(service);
}

// ---------------------------------------------------------------------------------------
// RabbitMQ restarted

TEST_F(Faults, RabbitRestartedLossIsLoggedJobsUseTheStoreAndLiveDataResumes) {
  testing::PrivateRabbit node("faults");
  ASSERT_TRUE(node.Up()) << node.ScriptLog();
  const std::string exchange = "morvath.faults";
  const int admin = FreePort();
  testing::Child service = StartService(ServiceConfig{.mq_type = "rabbit",
                                                      .rabbit_port = node.port(),
                                                      .exchange = exchange,
                                                      .queue = "morvath.faults." + project_,
                                                      .http_port = admin});
  ASSERT_TRUE(service.Started());
  WaitReadiness(admin, 200, 30s);

  // A publisher on the private node; released before the node goes, a new one after.
  auto publish_t1 = [&](double value) {
    auto queue = mq::NewMQ(MQSettings("rabbit"), {}, RabbitSettings(node.port()), nullptr);
    ASSERT_TRUE(queue) << queue.error().Text();
    PublishT1(*queue->component, value, exchange);
    queue->release();
  };
  auto window_updates = [&](double n) {
    return Eventually([&] { return Metric(admin, "morvath_window_updates_total") == n; }, 20s);
  };
  const Value live40 = Value{{"first", 40.0}, {"second", 30.0}, {"third", 20.0}};
  const std::string t1 = Settings({"t1"});

  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], kFromStore);
  publish_t1(40);
  ASSERT_TRUE(window_updates(1)) << service.Stderr();
  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], live40);
  EXPECT_EQ(HistoryQueries(), 1u);

  // The node restarts: the loss is logged at once, at error level with its reason, then
  // the window is dropped.
  ASSERT_TRUE(node.Down()) << node.ScriptLog();
  ASSERT_TRUE(service.WaitForStderr("jobs answer from the store until it resumes", 30s)) << service.Stderr();
  {
    const std::string out = service.Stderr();
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(out, lost, std::regex(R"([^\n]*rabbitmq connection lost: ([^\n]+))"))) << out;
    EXPECT_NE(lost[0].str().find("level=error"), std::string::npos) << lost[0];
    EXPECT_FALSE(lost[1].str().empty());
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(
        out, stopped,
        std::regex(R"([^\n]*live data stopped \((.+)\): (\d+) windows dropped, jobs answer from the store)")))
        << out;
    EXPECT_NE(stopped[0].str().find("level=warn"), std::string::npos) << stopped[0];
    EXPECT_FALSE(stopped[1].str().empty());
    EXPECT_EQ(stopped[2].str(), "1") << stopped[0];
    EXPECT_LT(lost.position(0), stopped.position(0)) << "the loss is logged before the windows go";
  }
  EXPECT_TRUE(Eventually([&] { return Metric(admin, "morvath_broker_connected") == 0; }, 10s));

  // Meanwhile every job asks the store: no window is kept while live data is down.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], kFromStore);
  EXPECT_EQ(HistoryQueries(), 3u);

  ASSERT_TRUE(node.Up()) << node.ScriptLog();
  ASSERT_TRUE(service.WaitForStderr("live data resumed after ", 90s)) << service.Stderr();
  EXPECT_TRUE(std::regex_search(service.Stderr(),
                                std::regex(R"(live data resumed after [0-9.]+s: 1 windows had been dropped)")))
      << service.Stderr();
  EXPECT_TRUE(Eventually([&] { return Metric(admin, "morvath_broker_connected") == 1; }, 10s));

  // Live data moves the answers again: the next job keeps a window, a value published
  // then lands in it.
  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], kFromStore);
  publish_t1(50);
  ASSERT_TRUE(window_updates(2)) << service.Stderr();
  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], (Value{{"first", 50.0}, {"second", 30.0}, {"third", 20.0}}));
  EXPECT_EQ(HistoryQueries(), 4u);
  StopService(service);
}

// ---------------------------------------------------------------------------------------
// MQTT broker killed and restarted

TEST_F(Faults, MqttBrokerRestartedWithReconnectLossIsLoggedJobsUseTheStoreAndLiveDataResumes) {
  testing::PrivateMosquitto broker("faults-" + project_);
  ASSERT_TRUE(broker.Up()) << "mosquitto could not be started";
  const int admin = FreePort();
  testing::Child service =
      StartService(ServiceConfig{.mqtt_port = broker.port(), .http_port = admin, .mqtt_reconnect = "true"});
  ASSERT_TRUE(service.Started());
  WaitReadiness(admin, 200, 30s);

  // A publisher on the private broker; released before the broker goes, a new one after.
  auto publish_t1 = [&](double value) {
    auto queue = mq::NewMQ(MQSettings("mqtt"), MqttSettings(broker.port()), {}, nullptr);
    ASSERT_TRUE(queue) << queue.error().Text();
    PublishT1(*queue->component, value);
    queue->release();
  };
  auto window_updates = [&](double n) {
    return Eventually([&] { return Metric(admin, "morvath_window_updates_total") == n; }, 20s);
  };
  const std::string t1 = Settings({"t1"});

  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], kFromStore);
  publish_t1(40);
  ASSERT_TRUE(window_updates(1)) << service.Stderr();
  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], (Value{{"first", 40.0}, {"second", 30.0}, {"third", 20.0}}));
  EXPECT_EQ(HistoryQueries(), 1u);

  // The broker dies: the loss is logged at once at error level, then the window is dropped,
  // and the process goes on.
  ASSERT_TRUE(broker.Kill());
  ASSERT_TRUE(service.WaitForStderr("jobs answer from the store until it resumes", 30s)) << service.Stderr();
  {
    const std::string out = service.Stderr();
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(out, lost, std::regex(R"([^\n]*MQTT Lost错误: ([^\n]+))"))) << out;
    EXPECT_NE(lost[0].str().find("level=error"), std::string::npos) << lost[0];
    EXPECT_FALSE(lost[1].str().empty());
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(out, stopped, std::regex(R"(live data stopped \((.+)\): (\d+) windows dropped)")))
        << out;
    EXPECT_EQ(stopped[2].str(), "1") << stopped[0];
    EXPECT_LT(lost.position(0), stopped.position(0)) << "the loss is logged before the windows go";
  }
  EXPECT_TRUE(service.Running());
  EXPECT_TRUE(Eventually([&] { return Metric(admin, "morvath_broker_connected") == 0; }, 10s));
  EXPECT_NE(WaitReadiness(admin, 503).find("broker"), std::string::npos);

  // Meanwhile every job asks the store: no window is kept while live data is down.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], kFromStore);
  EXPECT_EQ(HistoryQueries(), 3u);

  ASSERT_TRUE(broker.Start()) << "mosquitto could not be started again";
  ASSERT_TRUE(service.WaitForStderr("live data resumed after ", 60s)) << service.Stderr();
  EXPECT_TRUE(std::regex_search(service.Stderr(),
                                std::regex(R"(live data resumed after [0-9.]+s: 1 windows had been dropped)")))
      << service.Stderr();
  EXPECT_TRUE(Eventually([&] { return Metric(admin, "morvath_broker_connected") == 1; }, 10s));
  WaitReadiness(admin, 200);

  // The service subscribed again: the next job keeps a window, a value published then lands.
  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], kFromStore);
  publish_t1(50);
  ASSERT_TRUE(window_updates(2)) << service.Stderr();
  EXPECT_EQ(RunJob(t1)["Task_1"]["a1"]["t1"], (Value{{"first", 50.0}, {"second", 30.0}, {"third", 20.0}}));
  EXPECT_EQ(HistoryQueries(), 4u);
  EXPECT_EQ(Count(service.Stderr(), "MQTT Lost错误"), 1u);

  // A stop during an outage ends the reconnect loop: the service exits cleanly.
  ASSERT_TRUE(broker.Kill());
  ASSERT_TRUE(service.WaitForStderr("jobs answer from the store until it resumes", 30s)) << service.Stderr();
  StopService(service);
}

TEST_F(Faults, MqttBrokerKilledWithoutReconnectEndsTheProcess) {
  // mqtt.reconnect absent or false: the loss is fatal, as it always was.
  for (const std::string reconnect : {"", "false"}) {
    SCOPED_TRACE("mqtt.reconnect: " + (reconnect.empty() ? std::string("absent") : reconnect));
    testing::PrivateMosquitto broker("faults-exit-" + project_);
    ASSERT_TRUE(broker.Up()) << "mosquitto could not be started";
    testing::Child service = StartService(ServiceConfig{.mqtt_port = broker.port(), .mqtt_reconnect = reconnect});
    ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
    ASSERT_TRUE(broker.Kill());
    ASSERT_TRUE(WaitExit(service, 30s)) << "the service outlived the broker:\n" << service.Stderr();
    EXPECT_EQ(service.ExitCode(), 1) << service.Stderr();
    std::smatch lost;
    const std::string out = service.Stderr();
    ASSERT_TRUE(std::regex_search(out, lost, std::regex(R"([^\n]*MQTT Lost错误: [^\n]+)"))) << out;
    EXPECT_NE(lost[0].str().find("level=fatal"), std::string::npos) << lost[0];
  }
}

// ---------------------------------------------------------------------------------------
// Malformed live messages

TEST_F(Faults, MalformedLiveMessagesAreDroppedAndEveryGoodOneLands) {
  // A Mosquitto of the test's own: the service subscribes to data/# on the whole broker,
  // and on the shared one other suites' live data would add to the counters read here.
  const int mqtt_port = FreePort();
  std::ofstream(dir_ / "mosquitto.conf") << fmt::format(
      "listener {} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\nlog_dest stderr\n", mqtt_port);
  PrivateServer mosquitto({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, " running");
  ASSERT_TRUE(mosquitto.ready()) << mosquitto.Output();
  const int admin = FreePort();
  testing::Child service = StartService(ServiceConfig{.mqtt_port = mqtt_port, .http_port = admin});
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();

  // One window per good message: g<i> gets the value 100 + i.
  constexpr int kGood = 24;
  std::vector<std::string> tags;
  for (int i = 0; i < kGood; ++i) tags.push_back(fmt::format("g{}", i));
  const std::string settings = Settings(tags);
  const Value first = RunJob(settings)["Task_1"]["a1"];
  for (const auto& tag : tags) ASSERT_EQ(first[tag], kFromStore) << tag;

  // Every bad message would put 999 into a window (into the same one as its good
  // neighbour) if it were applied. `reason`: the drop counter it must land in; "applied"
  // for one that decodes but names no window.
  struct Bad {
    std::string what;
    std::string reason;
    std::string payload;       // {tag} is the good neighbour's tag
    std::string asset = "a1";  // empty: the topic lacks the asset part
  };
  const std::string huge(64 * 1024, 'x');
  const std::vector<Bad> bad = {
      {"not JSON", "decode", "not json {tag}"},
      {"empty", "decode", ""},
      {"truncated", "decode", R"({{"modelId":"m1","fields":{{"{tag}":999)"},
      {"a list", "decode", R"([{{"modelId":"m1","fields":{{"{tag}":999}}}}])"},
      {"fields a list", "decode", R"({{"modelId":"m1","fields":[999]}})"},
      {"time as text", "decode", R"({{"modelId":"m1","time":"2026-12-14T10:00:00Z","fields":{{"{tag}":999}}}})"},
      {"model id a list", "decode", R"({{"modelId":["m1"],"fields":{{"{tag}":999}}}})"},
      {"mapping a text", "decode", R"({{"modelId":"m1","mapping":"x","fields":{{"{tag}":999}}}})"},
      {"short topic", "topic", R"({{"modelId":"m1","fields":{{"{tag}":999}}}})", ""},
      {"asset without model", "no_model", R"({{"fields":{{"{tag}":999}}}})", "ghost"},
      {"huge field name", "applied", fmt::format(R"({{{{"modelId":"m1","fields":{{{{"{}":999}}}}}}}})", huge)},
  };
  std::map<std::string, double> expected = {{"decode", 0}, {"topic", 0}, {"no_model", 0}, {"applied", kGood}};

  auto built = mq::NewMQ(MQSettings("mqtt"), MqttSettings(mqtt_port), {}, nullptr);
  ASSERT_TRUE(built) << built.error().Text();
  auto publisher = built->component;
  for (int i = 0; i < kGood; ++i) {
    // Every other good message leaves the model to the cached asset record.
    const std::string model = i % 2 == 0 ? R"("modelId":"m1",)" : "";
    Publish(*publisher, {"data", project_, "a1"},
            fmt::format(R"({{{}"fields":{{"{}":{}}}}})", model, tags[i], 100 + i));
    const Bad& b = bad[i % bad.size()];
    std::vector<std::string> topic = {"data", project_};
    if (!b.asset.empty()) topic.push_back(b.asset);
    Publish(*publisher, topic, fmt::format(fmt::runtime(b.payload), fmt::arg("tag", tags[i])));
    ++expected[b.reason];
  }
  built->release();

  const std::vector<std::pair<std::string, std::string>> series = {
      {"applied", R"(morvath_live_messages_total{outcome="applied"})"},
      {"decode", R"(morvath_live_messages_total{outcome="dropped",reason="decode"})"},
      {"topic", R"(morvath_live_messages_total{outcome="dropped",reason="topic"})"},
      {"no_model", R"(morvath_live_messages_total{outcome="dropped",reason="no_model"})"},
  };
  std::map<std::string, std::optional<double>> seen;
  const bool all_counted = Eventually(
      [&] {
        const std::string exposition = HttpGet(admin, "/metrics").body;
        double total = 0;
        for (const auto& [name, s] : series) {
          seen[name] = Sample(exposition, s);
          total += seen[name].value_or(0);
        }
        return total == 2 * kGood;
      },
      30s);
  EXPECT_TRUE(all_counted) << service.Stderr();
  for (const auto& [name, s] : series) EXPECT_EQ(seen[name], expected[name]) << s;
  EXPECT_EQ(Metric(admin, "morvath_window_updates_total"), kGood);
  EXPECT_EQ(Metric(admin, R"(morvath_live_messages_total{outcome="dropped",reason="asset"})"), 0);

  const Value after = RunJob(settings)["Task_1"]["a1"];
  for (int i = 0; i < kGood; ++i) {
    EXPECT_EQ(after[tags[i]], (Value{{"first", 100.0 + i}, {"second", 30.0}, {"third", 20.0}})) << tags[i];
  }
  EXPECT_EQ(HistoryQueries(), static_cast<std::size_t>(kGood));
  StopService(service);
}

// ---------------------------------------------------------------------------------------
// Bad jobs

TEST_F(Faults, BadJobsFailOnceWithTheirTextAndGoodJobsStillRun) {
  struct BadJob {
    std::string name;
    std::string headers;
    std::string variables;
    std::string text;  // the failure message, or its start when `prefix`
    bool prefix = false;
  };
  const std::string project = Value{{"#project", project_}}.dump();
  auto config = [](const std::string& settings) { return Value{{"config", settings}}.dump(); };
  const std::vector<BadJob> jobs = {
      {"no config header", "{}", project, "未找到配置字段"},
      {"headers not JSON", "config=1", project, "获取header错误: ", true},
      {"config header not a text", R"({"config":{"tags":[]}})", project,
       "获取header错误: json: cannot unmarshal object into field . of type string"},
      {"config not JSON", config("{tags"), project, "转换配置信息错误: ", true},
      {"variables not JSON", config(Settings({"t1"})), "{#project", "获取变量错误: ", true},
      {"no #project", config(Settings({"t1"})), R"({"project":"p"})", "未找到项目ID"},
      {"settings a list", config(R"([{"id":"t1"}])"), project,
       "处理结果错误: json: cannot unmarshal array into field . of type object"},
      {"tags not a list", config(R"({"tags":{"id":"t1"},"preType":["first"]})"), project,
       "处理结果错误: json: cannot unmarshal object into field tags of type list"},
      {"a tag not an object", config(R"({"tags":["t1"],"preType":["first"]})"), project,
       "处理结果错误: json: cannot unmarshal string into field tags of type object"},
      {"preType a text", config(R"({"tags":[],"preType":"first"})"), project,
       "处理结果错误: json: cannot unmarshal string into field preType of type list"},
      {"tag id a number", config(R"({"tags":[{"id":7,"node":{"id":"a1"}}]})"), project,
       "处理结果错误: json: cannot unmarshal number into field tags.id of type string"},
  };

  testing::Child service = StartService(ServiceConfig{});
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  std::vector<int64_t> keys;
  for (const auto& j : jobs) {
    zeebe::ActivatedJob job;
    job.Type = "prevData";
    job.BpmnProcessId = "proc";
    job.ElementId = "Task_1";
    job.Retries = 3;
    job.CustomHeaders = j.headers;
    job.Variables = j.variables;
    keys.push_back(gateway_.AddJob(job));
  }
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.AnsweredCount() >= jobs.size(); }, 30s)) << service.Stderr();
  // A good job after them is answered: nothing was left broken.
  EXPECT_EQ(RunJob(Settings({"t1"}))["Task_1"]["a1"]["t1"], kFromStore) << service.Stderr();

  const auto failures = gateway_.Failures();
  const auto completions = gateway_.Completions();
  EXPECT_EQ(failures.size(), jobs.size());
  EXPECT_EQ(completions.size(), 1u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].name);
    std::vector<fakes::gateway::FailureRecord> mine;
    for (const auto& f : failures) {
      if (f.job_key == keys[i]) mine.push_back(f);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].retries, 2);
    if (jobs[i].prefix) {
      EXPECT_TRUE(mine[0].error_message.starts_with(jobs[i].text)) << mine[0].error_message;
      EXPECT_GT(mine[0].error_message.size(), jobs[i].text.size()) << "the decoder's reason follows";
    } else {
      EXPECT_EQ(mine[0].error_message, jobs[i].text);
    }
    for (const auto& c : completions) EXPECT_NE(c.job_key, keys[i]);
  }
  StopService(service);
}

}  // namespace
}  // namespace morvath::e2e
