// The whole service: the real morvath binary against the local stack (Redis, Mosquitto or
// RabbitMQ, the MongoDB test server) and in-process doubles of the workflow gateway and the
// core REST service.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "service/config/config.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/app/child.h"
#include "tests/fakes/core/core_double.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/support/stack_env.h"

namespace morvath {
namespace {

using namespace std::chrono_literals;

const std::string kRedisAddr = stack::RedisAddr();
const std::string kMongoUri = stack::MongoAddr();
const std::string kMqttPort = stack::StackEnv("MORVATH_MQTT_PORT", "1884");
const std::string kRabbitPort = stack::StackEnv("MORVATH_RABBIT_PORT", "5673");

// The store's answer: three rows, newest first.
constexpr const char* kHistory = R"({"results":[{"series":[{"name":"m1","columns":["time","t1"],
  "values":[["2026-12-14T10:00:03Z",30],["2026-12-14T10:00:02Z",20],["2026-12-14T10:00:01Z",10]]}]}]})";

struct Transport {
  std::string name;
  std::string mq_type;
};

class EndToEnd : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    project_ = fmt::format("e2e{}{}", GetParam().name, ::getpid());
    dir_ = std::filesystem::temp_directory_path() / project_;
    std::filesystem::create_directories(dir_);

    auto redis = redisdb::NewRedisDB(config::Redis{.Addrs = {kRedisAddr}});
    ASSERT_TRUE(redis) << "Redis on " << kRedisAddr << ": " << redis.error().Text();
    redis_ = redis->component;
    redis_release_ = redis->release;
    auto mongo = mongodb::NewMongoDB(config::Mongo{.Addr = kMongoUri, .HeartbeatInterval = 10});
    ASSERT_TRUE(mongo) << "MongoDB test server on " << kMongoUri << ": " << mongo.error().Text();
    mongo_ = mongo->component;
    mongo_release_ = mongo->release;

    auto ctx = Context::Background();
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() + 1h)
            .count();
    ASSERT_TRUE(redis_->HSet(ctx, "authToken",
                             {Value(project_), Value(fmt::format(R"({{"tokenType":"Bearer","expiresAt":{},)"
                                                                 R"("accessToken":"tok-{}"}})",
                                                                 expires, project_))}));
    ASSERT_TRUE(redis_->Del(
        ctx, {project_ + "/node", project_ + "/node/lock", project_ + "/m1/model", project_ + "/m1/model/lock"}));
    auto coll = mongo_->Collection(project_, "node");
    ASSERT_TRUE(mongodb::DeleteByID(ctx, coll, "a1"));
    ASSERT_TRUE(mongodb::SaveOne(ctx, coll, Value{{"id", "a1"}, {"model", "m1"}, {"name", "pump"}}));

    core_.On("GET", "/core/data/query", fakes::core::Reply{.body = kHistory});
    ASSERT_TRUE(core_.Start());
    ASSERT_TRUE(gateway_.Start());
  }

  void TearDown() override {
    gateway_.Stop();
    core_.Stop();
    if (redis_release_) redis_release_();
    if (mongo_release_) mongo_release_();
    std::filesystem::remove_all(dir_);
  }

  std::string WriteConfig(const std::string& redis_addr, const std::string& mqtt_port) {
    std::string path = (dir_ / "morvath.yaml").string();
    std::ofstream(path) << fmt::format(R"(runMode: release
log:
  level: 4
  format: text
  output: stderr
mongo:
  addr: {mongo}
  heartbeatInterval: 10
redis:
  addrs: ["{redis}"]
mq:
  mqType: {mq_type}
mqtt:
  host: 127.0.0.1
  port: {mqtt}
rabbitMQ:
  host: 127.0.0.1
  port: {rabbit}
  username: guest
  password: guest
  exchange: morvath.e2e
  queue: morvath.e2e.{project}
api:
  host: {core}
  timeout: 10
zeebe:
  gatewayAddress: {gateway}
  usePlaintextConnection: true
)",
                                       fmt::arg("mongo", kMongoUri), fmt::arg("redis", redis_addr),
                                       fmt::arg("mq_type", GetParam().mq_type), fmt::arg("mqtt", mqtt_port),
                                       fmt::arg("rabbit", kRabbitPort), fmt::arg("project", project_),
                                       fmt::arg("core", core_.Addr()), fmt::arg("gateway", gateway_.Address()));
    return path;
  }

  // Hands the gateway a job and waits for its completion; returns the completed variables.
  Value RunJob(const std::string& settings) {
    const std::size_t before = gateway_.Completions().size();
    zeebe::ActivatedJob job;
    job.Type = "prevData";
    job.BpmnProcessId = "proc";
    job.ElementId = "Task_1";
    job.Retries = 3;
    job.CustomHeaders = Value{{"config", settings}}.dump();
    job.Variables = Value{{"#project", project_}}.dump();
    const int64_t key = gateway_.AddJob(job);
    EXPECT_TRUE(gateway_.WaitUntil([&] { return gateway_.Completions().size() > before; }, 30s))
        << "job " << key << " not completed; failures: " << gateway_.Failures().size();
    for (const auto& c : gateway_.Completions()) {
      if (c.job_key == key) return json::Parse(c.variables).value_or(Value());
    }
    return Value();
  }

  std::size_t HistoryQueries() const {
    std::size_t n = 0;
    for (const auto& r : core_.Requests()) n += r.path == "/core/data/query";
    return n;
  }

  void Publish(mq::MQ& queue, double value) {
    Context ctx = Context::Background().WithValue("exchange", std::string("morvath.e2e"));
    std::string payload = fmt::format(R"({{"modelId":"m1","nodeId":"other","fields":{{"t1":{}}}}})", value);
    ASSERT_TRUE(queue.Publish(ctx, {"data", project_, "a1"}, payload));
  }

  // Runs jobs until the newest value of a1|t1 is `want` (live data is applied
  // asynchronously); returns the last answer for the tag.
  Value WaitForFirst(double want) {
    Value tag;
    for (int i = 0; i < 50; ++i) {
      Value vars = RunJob(kSettings);
      tag = vars["Task_1"]["a1"]["t1"];
      if (tag.contains("first") && tag["first"] == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return tag;
  }

  static constexpr const char* kSettings =
      R"({"tags":[{"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}}],"preType":["first","second","third"]})";

  std::string project_;
  std::filesystem::path dir_;
  std::shared_ptr<redisdb::Client> redis_;
  ReleaseFunc redis_release_;
  std::shared_ptr<mongodb::Client> mongo_;
  ReleaseFunc mongo_release_;
  fakes::core::CoreDouble core_;
  fakes::gateway::GatewayDouble gateway_;
};

TEST_P(EndToEnd, AnswersJobsFromHistoryThenFromLiveData) {
  testing::Child service({MORVATH_BIN, "-c", WriteConfig(kRedisAddr, kMqttPort)});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();

  // No window yet: the values come from the store, oldest first in the window.
  Value vars = RunJob(kSettings);
  Value a1 = vars["Task_1"]["a1"];
  EXPECT_EQ(a1["t1"], (Value{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}})) << vars.dump();
  EXPECT_EQ(a1["#$node"], (Value{{"id", "a1"}, {"_tableName", "node"}}));
  EXPECT_TRUE(a1["time"].is_number());
  EXPECT_EQ(vars["#project"], project_);
  EXPECT_EQ(HistoryQueries(), 1u);
  ASSERT_FALSE(core_.Requests().empty());
  EXPECT_EQ(core_.Requests()[0].Header("x-request-project"), project_);
  EXPECT_EQ(core_.Requests()[0].Header("Authorization"), "Bearer tok-" + project_);

  // The asset was missing in Redis: it was read from MongoDB and cached.
  auto cached = redis_->HGet(Context::Background(), project_ + "/node", "a1");
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ(json::Parse(*cached).value()["model"], "m1");

  // Live values change the next answers without another store query.
  auto queue = mq::NewMQ(
      config::MQ{.MQType = GetParam().mq_type}, config::MQTT{.Host = "127.0.0.1", .Port = std::stoi(kMqttPort)},
      config::RabbitMQ{.Host = "127.0.0.1", .Port = std::stoi(kRabbitPort), .Username = "guest", .Password = "guest"});
  ASSERT_TRUE(queue) << queue.error().Text();
  Publish(*queue->component, 40);
  EXPECT_EQ(WaitForFirst(40), (Value{{"first", 40.0}, {"second", 30.0}, {"third", 20.0}})) << service.Stderr();
  Publish(*queue->component, 50);
  EXPECT_EQ(WaitForFirst(50), (Value{{"first", 50.0}, {"second", 40.0}, {"third", 30.0}}));
  EXPECT_EQ(HistoryQueries(), 1u);
  queue->release();

  // A job without settings fails with its text and one retry less.
  zeebe::ActivatedJob bad;
  bad.Type = "prevData";
  bad.BpmnProcessId = "proc";
  bad.Retries = 3;
  bad.CustomHeaders = "{}";
  bad.Variables = Value{{"#project", project_}}.dump();
  const int64_t bad_key = gateway_.AddJob(bad);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return !gateway_.Failures().empty(); }, 30s));
  auto failure = gateway_.Failures().back();
  EXPECT_EQ(failure.job_key, bad_key);
  EXPECT_EQ(failure.retries, 2);
  EXPECT_EQ(failure.error_message, "未找到配置字段");

  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_NE(service.Stderr().find("服务退出"), std::string::npos) << service.Stderr();
  EXPECT_NE(service.Stderr().find("handleJob: "), std::string::npos);
  EXPECT_EQ(service.Stderr().find("tok-"), std::string::npos) << "a token reached the log";
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd,
                         ::testing::Values(Transport{"mqtt", "mqtt"}, Transport{"rabbit", "rabbit"}),
                         [](const auto& info) { return info.param.name; });

// A server that is down ends start-up: the error is logged, nothing is served, exit 0.
class StartupFailure : public EndToEnd {};

TEST_P(StartupFailure, ServerDownEndsStartUp) {
  const bool redis_down = GetParam().name == "redis-down";
  // Port 1 on loopback: nothing listens there.
  testing::Child service(
      {MORVATH_BIN, "-c", WriteConfig(redis_down ? "127.0.0.1:1" : kRedisAddr, redis_down ? kMqttPort : "1")});
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_EQ(service.Stdout().find("JobHandler:"), std::string::npos);
  EXPECT_NE(service.Stderr().find("level=error"), std::string::npos) << service.Stderr();
  EXPECT_TRUE(gateway_.Activations().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, StartupFailure,
                         ::testing::Values(Transport{"redis-down", "mqtt"}, Transport{"broker-down", "mqtt"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace morvath
