// The whole service: the real morvath binary against the local stack (Redis, Mosquitto or
// RabbitMQ, the MongoDB test server) and in-process doubles of the workflow gateway and the
// core REST service.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/service_fixture.h"

namespace morvath::e2e {
namespace {

class EndToEnd : public ServiceTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { SetUpProject(fmt::format("e2e{}{}", GetParam().name, ::getpid())); }

  std::string WriteConfig(const std::string& redis_addr, int mqtt_port) {
    return ServiceTest::WriteConfig(
        ServiceConfig{.mq_type = GetParam().mq_type, .redis_addr = redis_addr, .mqtt_port = mqtt_port});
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
  ReleaseFunc release_publisher;
  auto publisher = Publisher(GetParam().mq_type, release_publisher);
  ASSERT_TRUE(publisher);
  PublishT1(*publisher, 40);
  EXPECT_EQ(WaitForFirst(40), (Value{{"first", 40.0}, {"second", 30.0}, {"third", 20.0}})) << service.Stderr();
  PublishT1(*publisher, 50);
  EXPECT_EQ(WaitForFirst(50), (Value{{"first", 50.0}, {"second", 40.0}, {"third", 30.0}}));
  EXPECT_EQ(HistoryQueries(), 1u);
  release_publisher();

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

// A server that is down ends start-up with exit status 1 and a line naming the dependency
// and its configuration key; nothing is served.
struct DownServer {
  std::string name;
  std::string redis_addr;
  int mqtt_port;
  std::string line;  // the start of the error text
};
void PrintTo(const DownServer& d, std::ostream* os) { *os << d.name; }

class StartupFailure : public ServiceTest, public ::testing::WithParamInterface<DownServer> {
 protected:
  void SetUp() override { SetUpProject(fmt::format("e2edown{}", ::getpid())); }
};

TEST_P(StartupFailure, ServerDownEndsStartUp) {
  const DownServer& down = GetParam();
  testing::Child service(
      {MORVATH_BIN, "-c", WriteConfig(ServiceConfig{.redis_addr = down.redis_addr, .mqtt_port = down.mqtt_port})});
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.ExitCode(), 1) << service.Stderr();
  EXPECT_EQ(service.Stdout().find("JobHandler:"), std::string::npos);
  EXPECT_NE(service.Stderr().find("level=error"), std::string::npos) << service.Stderr();
  EXPECT_NE(service.Stderr().find(down.line), std::string::npos) << service.Stderr();
  EXPECT_TRUE(gateway_.Activations().empty());
}

// Port 1 on loopback: nothing listens there.
INSTANTIATE_TEST_SUITE_P(Servers, StartupFailure,
                         ::testing::Values(DownServer{"redis_down", "127.0.0.1:1", kMqttPort,
                                                      "redis (redis.addrs=127.0.0.1:1): "},
                                           DownServer{"broker_down", kRedisAddr, 1, "mqtt (mqtt.host=127.0.0.1:1): "}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morvath::e2e
