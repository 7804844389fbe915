// The live stream divided among the instances of a fleet, on the real binary against the
// local brokers: MQTT's shared subscription deals each message to one instance, a death or
// the end of every subscription refills the windows, a rolling restart keeps them; a
// RabbitMQ fleet queue keeps what nobody took, so a dead instance loses nothing and
// windows survive every instance stopping.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/windows/keys.h"
#include "tests/e2e/service_fixture.h"
#include "tests/mq/state_log.h"

namespace morvath::e2e {
namespace {

using ::testing::HasSubstr;

class FleetStream : public ServiceTest {
 protected:
  void SetUp() override {
    static std::atomic<int> next{0};
    SetUpProject(fmt::format("fleetstream{}x{}", ::getpid(), next++));
    prefix_ = project_ + ":";
  }
  void TearDown() override {
    instances_.clear();
    if (redis_) {
      (void)redis_->Del(Context::Background(), {prefix_ + "fleet", app::windows::AssetKey(prefix_, project_, "a1")});
    }
    if (!queue_.empty()) {
      (void)mq::testing::DeleteQueue(kRabbitPort, queue_);
      (void)mq::testing::DeleteQueue(kRabbitPort, queue_ + ".restart-marker");
    }
    ServiceTest::TearDown();
  }

  // The configuration of a fleet instance on `mq_type` (its own group and prefix), with an
  // admin listener on `admin` (0: none).
  std::string Config(const std::string& mq_type, int admin, const std::string& file) {
    ServiceConfig cfg{.mq_type = mq_type, .http_port = admin};
    if (mq_type == "rabbit") queue_ = "morvath.e2e." + project_;
    const std::string path = WriteConfig(cfg, file);
    std::ofstream(path, std::ios::app) << fmt::format(
        "windows:\n  store: redis\n  prefix: \"{}\"\n  group: \"{}\"\n  heartbeatms: 200\n", prefix_, project_);
    return path;
  }

  struct Instance {
    std::unique_ptr<testing::Child> child;
    int admin = 0;
  };
  // Starts an instance and waits until it takes jobs.
  Instance& Start(const std::string& mq_type) {
    const int admin = FreePort();
    const std::string path = Config(mq_type, admin, fmt::format("morvath-{}.yaml", admin));
    auto& in = instances_.emplace_back(
        Instance{std::make_unique<testing::Child>(std::vector<std::string>{MORVATH_BIN, "-c", path}), admin});
    EXPECT_TRUE(in.child->Started());
    EXPECT_TRUE(in.child->WaitForStdout("JobHandler:")) << in.child->Stderr();
    WaitReadiness(admin, 200);
    return in;
  }
  void Stop(Instance& in) {
    in.child->Signal(SIGTERM);
    ASSERT_TRUE(WaitExit(*in.child, 30s)) << in.child->Stderr();
    EXPECT_EQ(in.child->ExitCode(), 0) << in.child->Stderr();
  }
  static double WindowUpdates(const Instance& in) {
    return Sample(HttpGet(in.admin, "/metrics").body, "morvath_window_updates_total").value_or(-1);
  }

  // a1|t1 of the job's answer.
  Value T1() { return RunJob(kSettings)["Task_1"]["a1"]["t1"]; }
  // Publishes a1|t1 = `value` stamped `ms` (milliseconds since the epoch).
  void PublishAt(mq::MQ& queue, double value, int64_t ms) {
    Publish(queue, {"data", project_, "a1"},
            fmt::format(R"({{"modelId":"m1","time":{},"fields":{{"t1":{}}}}})", ms, value));
  }
  // Waits until the job's answer has `first` as its newest value.
  bool NewestIs(double first) {
    return Eventually([&] { return T1().value("first", Value()) == Value(first); }, 20s, 100ms);
  }

  static constexpr const char* kSettings =
      R"({"tags":[{"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}}],"preType":["first","second","third"]})";
  const Value from_history_{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};
  std::string prefix_;
  std::string queue_;
  std::deque<Instance> instances_;  // a deque: Start's references stay valid
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Three instances in one shared subscription: every message lands once, each instance
// takes some of them. One tag per message, each with a window of its own, so that every
// message inserts a value whatever order the instances apply them in: the instances'
// insertions add up to the messages exactly.
TEST_F(FleetStream, ThreeInstancesDivideTheMqttStream) {
  for (int i = 0; i < 3; ++i) Start("mqtt");
  constexpr int kMessages = 60;
  Value tags = Value::array();
  for (int i = 1; i <= kMessages; ++i) {
    tags.push_back({{"id", fmt::format("t{}", i)}, {"name", "flow"}, {"node", {{"id", "a1"}, {"name", "pump"}}}});
  }
  const std::string settings = Value{{"tags", tags}, {"preType", {"first"}}}.dump();
  Value answer = RunJob(settings)["Task_1"]["a1"];
  for (int i = 1; i <= kMessages; ++i) ASSERT_EQ(answer[fmt::format("t{}", i)]["first"], 30.0) << answer.dump();
  EXPECT_EQ(HistoryQueries(), static_cast<std::size_t>(kMessages));

  ReleaseFunc release;
  auto publisher = Publisher("mqtt", release);
  ASSERT_TRUE(publisher);
  const int64_t base = NowMs();
  for (int i = 1; i <= kMessages; ++i) {
    Publish(*publisher, {"data", project_, "a1"},
            fmt::format(R"({{"modelId":"m1","time":{},"fields":{{"t{}":{}}}}})", base + i, i, 100 + i));
  }
  release();
  double total = 0;
  Eventually(
      [&] {
        total = 0;
        for (const auto& in : instances_) total += WindowUpdates(in);
        return total >= kMessages;
      },
      20s);
  EXPECT_EQ(total, kMessages) << "every message applied once";
  for (const auto& in : instances_) EXPECT_GT(WindowUpdates(in), 0) << "every instance takes some";
  answer = RunJob(settings)["Task_1"]["a1"];
  for (int i = 1; i <= kMessages; ++i) EXPECT_EQ(answer[fmt::format("t{}", i)]["first"], 100.0 + i) << i;
  EXPECT_EQ(HistoryQueries(), static_cast<std::size_t>(kMessages)) << "answered from the shared windows";
}

// One instance subscribed at every moment: the windows stay valid through a rolling restart,
// and the restarted instances answer without a lookup.
TEST_F(FleetStream, ARollingRestartKeepsTheMqttWindows) {
  Instance* a = &Start("mqtt");
  Instance* b = &Start("mqtt");
  EXPECT_EQ(T1(), from_history_);
  for (Instance** old : {&a, &b}) {
    Stop(**old);
    *old = &Start("mqtt");
    EXPECT_EQ(T1(), from_history_);
  }
  EXPECT_EQ(HistoryQueries(), 1u) << "no lookup after the rolling restart";
  ReleaseFunc release;
  auto publisher = Publisher("mqtt", release);
  ASSERT_TRUE(publisher);
  PublishAt(*publisher, 40, NowMs());
  release();
  EXPECT_TRUE(NewestIs(40));
  EXPECT_EQ(HistoryQueries(), 1u);
}

// Over MQTT a window may miss what a dead member had received, and what nobody received
// while no member was subscribed: a killed member's expiry, and every member stopping, each
// make the windows refill.
TEST_F(FleetStream, AKilledOrLastMqttMemberMakesTheWindowsRefill) {
  Instance& a = Start("mqtt");
  Instance& b = Start("mqtt");
  EXPECT_EQ(T1(), from_history_);
  a.child->Signal(SIGKILL);
  ASSERT_TRUE(WaitExit(*a.child, 10s));
  EXPECT_TRUE(Eventually(
      [&] {
        (void)T1();
        return HistoryQueries() == 2;
      },
      20s, 200ms))
      << "the killed member's expiry moved the generation";
  EXPECT_EQ(T1(), from_history_);
  EXPECT_THAT(b.child->Stderr(), HasSubstr("whose heartbeat expired without leaving"));

  Stop(b);
  Start("mqtt");
  EXPECT_EQ(T1(), from_history_);
  EXPECT_EQ(HistoryQueries(), 3u) << "every member stopped: the window was refilled";
}

// A RabbitMQ fleet queue keeps what nobody took: values published while the only instance
// is dead land when one consumes again, by time, and the windows stay valid across it.
TEST_F(FleetStream, TheRabbitQueueKeepsWhatNobodyTook) {
  Instance& first = Start("rabbit");
  EXPECT_EQ(T1(), from_history_);
  first.child->Signal(SIGKILL);
  ASSERT_TRUE(WaitExit(*first.child, 10s));

  ReleaseFunc release;
  auto publisher = Publisher("rabbit", release);
  ASSERT_TRUE(publisher);
  const int64_t base = NowMs();
  PublishAt(*publisher, 42, base + 2);
  PublishAt(*publisher, 41, base + 1);  // older, handled later: lands below 42
  release();

  Instance& second = Start("rabbit");
  EXPECT_TRUE(NewestIs(42)) << second.child->Stderr();
  EXPECT_EQ(T1(), (Value{{"first", 42.0}, {"second", 41.0}, {"third", 30.0}}));
  EXPECT_EQ(HistoryQueries(), 1u) << "nothing was lost: the window stayed valid";

  // Every instance stopped and started again: kept.
  Stop(second);
  Start("rabbit");
  EXPECT_EQ(T1()["first"], 42.0);
  EXPECT_EQ(HistoryQueries(), 1u);
}

// A queue of that name declared auto-deleting (as outside fleet mode) cannot be the fleet's.
TEST_F(FleetStream, AnAutoDeletingQueueIsRefusedPlainly) {
  // An instance outside fleet mode declares the queue auto-deleting and keeps it while it runs.
  const std::string plain = WriteConfig(ServiceConfig{.mq_type = "rabbit"}, "plain.yaml");
  testing::Child memory({MORVATH_BIN, "-c", plain});
  ASSERT_TRUE(memory.Started());
  ASSERT_TRUE(memory.WaitForStdout("JobHandler:")) << memory.Stderr();
  const std::string path = Config("rabbit", 0, "fleet.yaml");
  testing::Child fleet({MORVATH_BIN, "-c", path});
  ASSERT_TRUE(fleet.Started());
  ASSERT_TRUE(fleet.WaitForStdout("JobHandler:")) << fleet.Stderr();
  EXPECT_TRUE(
      Eventually([&] { return fleet.Stderr().find("live data subscription failed") != std::string::npos; }, 10s));
  EXPECT_THAT(fleet.Stderr(), HasSubstr(fmt::format("amqp: queue {} exists with other settings", queue_)));
  EXPECT_THAT(fleet.Stderr(), HasSubstr("the fleet needs a durable queue that is never auto-deleted"));
  fleet.Signal(SIGTERM);
  memory.Signal(SIGTERM);
  EXPECT_TRUE(WaitExit(fleet, 30s));
  EXPECT_TRUE(WaitExit(memory, 30s));
}

}  // namespace
}  // namespace morvath::e2e
