// Fleet mode as an operator meets it on the real binary: `--invalidate-windows` against the
// local Redis, `--check` with the window store reachable and not, and the readiness check
// "windows" following a windows' Redis of the test's own that hangs longer than the
// heartbeat expiry and comes back.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>

#include "internal/app/windows/keys.h"
#include "tests/e2e/service_fixture.h"
#include "tests/mq/state_log.h"
#include "tests/support/private_redis.h"

namespace morvath::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FleetOps : public ServiceTest {
 protected:
  void SetUp() override {
    static std::atomic<int> next{0};
    SetUpProject(fmt::format("fleetops{}x{}", ::getpid(), next++));
    prefix_ = project_ + ":";
  }
  void TearDown() override {
    if (redis_) {
      (void)redis_->Del(Context::Background(), {prefix_ + "fleet", app::windows::AssetKey(prefix_, project_, "a1")});
    }
    // The fleet's RabbitMQ queue outlives its consumers: the test removes it.
    (void)mq::testing::DeleteQueue(kRabbitPort, "morvath.e2e." + project_);
    (void)mq::testing::DeleteQueue(kRabbitPort, "morvath.e2e." + project_ + ".restart-marker");
    ServiceTest::TearDown();
  }

  // A configuration of the stack with `windows` (the section's lines) appended.
  std::string FleetConfig(const std::string& windows, ServiceConfig cfg = {}) const {
    const std::string path = WriteConfig(cfg);
    std::ofstream(path, std::ios::app) << "windows:\n" << windows;
    return path;
  }
  std::string StoreLines() const { return fmt::format("  store: redis\n  prefix: \"{}\"\n", prefix_); }

  // One tag, a1|t1, and the three positions.
  static constexpr const char* kSettings =
      R"({"tags":[{"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}}],"preType":["first","second","third"]})";
  std::string prefix_;
};

// The generation printed after "generation ", or -1.
int64_t PrintedGeneration(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(, generation (\d+)\n$)"))) return -1;
  return std::stoll(m[1]);
}

TEST_F(FleetOps, InvalidateWindowsMovesTheGenerationEachTime) {
  const std::string path = FleetConfig(StoreLines());
  const std::string where =
      fmt::format("windows invalidated: redis at {}, prefix \"{}\", generation ", kRedisAddr, prefix_);
  int64_t last = 0;
  for (int round = 0; round < 2; ++round) {
    testing::Child cmd({MORVATH_BIN, "--conf", path, "--invalidate-windows"});
    ASSERT_EQ(cmd.ExitCode(), 0) << cmd.Stdout() << cmd.Stderr();
    const std::string out = cmd.Stdout();
    EXPECT_THAT(out, ::testing::StartsWith(where));
    const int64_t gen = PrintedGeneration(out);
    EXPECT_GT(gen, last) << out;
    auto stored = redis_->HGet(Context::Background(), prefix_ + "fleet", "gen");
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_EQ(*stored, std::to_string(gen));
    last = gen;
  }
  // Moving it joined nothing: no member was written.
  auto hash = redis_->HGetAll(Context::Background(), prefix_ + "fleet");
  ASSERT_TRUE(hash.has_value());
  for (const auto& [field, value] : *hash) EXPECT_THAT(field, Not(::testing::StartsWith("member:")));
}

TEST_F(FleetOps, InvalidateWindowsFailsOutsideFleetModeAndOnAnUnreachableRedis) {
  struct Case {
    std::string name;
    std::string windows;  // "" : no windows section
    std::string error;
  } cases[] = {
      {"memory", "",
       "--invalidate-windows: the windows are kept in each instance's memory (windows.store is not redis); there is "
       "nothing shared to invalidate"},
      {"unreachable", StoreLines() + fmt::format("  redis:\n    addrs: [\"127.0.0.1:{}\"]\n", FreePort()),
       "--invalidate-windows: windows redis (windows.redis.addrs=127.0.0.1:"},
  };
  for (const auto& c : cases) {
    const std::string path = c.windows.empty() ? WriteConfig(ServiceConfig{}) : FleetConfig(c.windows);
    testing::Child cmd({MORVATH_BIN, "-c", path, "--invalidate-windows"});
    EXPECT_EQ(cmd.ExitCode(), 1) << c.name;
    EXPECT_EQ(cmd.Stdout(), "") << c.name;
    EXPECT_THAT(cmd.Stderr(), HasSubstr("level=error msg=\"" + c.error)) << c.name;
  }
}

TEST_F(FleetOps, CheckTriesTheWindowStore) {
  const int closed = FreePort();
  struct Case {
    std::string name;
    std::string windows;
    std::string addrs;
    int exit_code;
  } cases[] = {
      {"shared", StoreLines(), kRedisAddr, 0},
      {"unreachable", StoreLines() + fmt::format("  redis:\n    addrs: [\"127.0.0.1:{}\"]\n", closed),
       fmt::format("127.0.0.1:{}", closed), 1},
  };
  for (const auto& c : cases) {
    testing::Child check({MORVATH_BIN, "--conf", FleetConfig(c.windows), "--check"});
    EXPECT_EQ(check.ExitCode(), c.exit_code) << c.name << check.Stdout() << check.Stderr();
    const std::string out = check.Stdout();
    const std::string label = fmt::format("window store: redis at {}, prefix \"{}\": ", c.addrs, prefix_);
    auto at = out.find(label);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    if (c.exit_code == 0) {
      EXPECT_EQ(line, label + "ok");
      EXPECT_EQ(Count(out, ": ok\n"), 6u) << out;
    } else {
      EXPECT_THAT(line, HasSubstr(fmt::format("windows redis (windows.redis.addrs=127.0.0.1:{}): ", closed)));
      EXPECT_EQ(Count(out, ": ok\n"), 5u) << "every other server answers\n" << out;
    }
  }
}

TEST_F(FleetOps, ReadinessFailsWhileTheWindowsRedisHangsPastTheExpiry) {
  testing::PrivateRedis windows_redis;
  ASSERT_TRUE(windows_redis.ready()) << windows_redis.Output();
  const int admin = FreePort();
  const std::string path = FleetConfig(
      StoreLines() + fmt::format("  heartbeatms: 200\n  redis:\n    addrs: [\"{}\"]\n", windows_redis.Addr()),
      ServiceConfig{.http_port = admin});
  testing::Child service({MORVATH_BIN, "-c", path});
  ASSERT_TRUE(service.Started());
  Value up = json::Parse(WaitReadiness(admin, 200, 30s)).value_or(Value());
  EXPECT_EQ(up.value("windows", ""), "ok") << up.dump();
  EXPECT_TRUE(
      std::regex_search(service.Stderr(), std::regex("window store: redis at " + windows_redis.Addr() +
                                                     ", prefix \\\\\"" + prefix_ + "\\\\\", generation [0-9]+")))
      << service.Stderr();

  windows_redis.Pause();
  Value down;
  Eventually(
      [&] {
        down = json::Parse(WaitReadiness(admin, 503)).value_or(Value());
        return down.value("broker", "") != "ok";
      },
      10s);
  windows_redis.Resume();
  EXPECT_EQ(down.value("windows", ""), "no generation: no heartbeat of the windows' Redis succeeded within 600 ms")
      << down.dump();
  for (const char* other : {"redis", "mongodb", "gateway"}) EXPECT_EQ(down.value(other, ""), "ok");
  // Its share of the live stream goes to the others meanwhile: deliveries are stopped.
  EXPECT_EQ(down.value("broker", ""), "no subscription");

  WaitReadiness(admin, 200);
  service.Signal(SIGTERM);
  ASSERT_TRUE(WaitExit(service, 30s)) << service.Stderr();
  EXPECT_EQ(service.ExitCode(), 0) << service.Stderr();
  // A clean stop leaves the fleet: no member of this instance stays behind.
  auto client = redisdb::NewRedisDB(RedisSettings(windows_redis.Addr()));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto hash = client->component->HGetAll(Context::Background(), prefix_ + "fleet");
  client->release();
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();
  EXPECT_TRUE(hash->contains("gen"));
  for (const auto& [field, value] : *hash) EXPECT_THAT(field, Not(::testing::StartsWith("member:")));
}

// The windows live in Redis: an instance started after another one stopped answers from the
// window the first one filled, without a history lookup of its own, and live values reach
// it there. (Over RabbitMQ: the fleet queue keeps what arrives while no instance runs. Over
// MQTT that gap makes the windows refill: fleet_stream_test.)
TEST_F(FleetOps, ARestartedInstanceAnswersFromTheFleetsWindowWithoutALookup) {
  const std::string path = FleetConfig(StoreLines() + "  heartbeatms: 200\n", ServiceConfig{.mq_type = "rabbit"});
  const Value from_history{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};
  {
    testing::Child first({MORVATH_BIN, "-c", path});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForStdout("JobHandler:")) << first.Stderr();
    EXPECT_EQ(RunJob(kSettings)["Task_1"]["a1"]["t1"], from_history);
    EXPECT_EQ(HistoryQueries(), 1u);
    first.Signal(SIGTERM);
    ASSERT_TRUE(WaitExit(first, 30s)) << first.Stderr();
    EXPECT_EQ(first.ExitCode(), 0) << first.Stderr();
  }

  testing::Child second({MORVATH_BIN, "-c", path});
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(second.WaitForStdout("JobHandler:")) << second.Stderr();
  EXPECT_EQ(RunJob(kSettings)["Task_1"]["a1"]["t1"], from_history) << second.Stderr();
  EXPECT_EQ(HistoryQueries(), 1u) << "the second instance found the window the first one filled";

  // A live value without a time is taken at the Redis node's now: the newest of the window.
  ReleaseFunc release_publisher;
  auto publisher = Publisher("rabbit", release_publisher);
  ASSERT_TRUE(publisher);
  PublishT1(*publisher, 40);
  Value tag;
  Eventually(
      [&] {
        tag = RunJob(kSettings)["Task_1"]["a1"]["t1"];
        return tag.value("first", Value()) == Value(40.0);
      },
      20s, 100ms);
  release_publisher();
  EXPECT_EQ(tag["first"], 40.0) << second.Stderr();
  EXPECT_EQ(tag["second"], 30.0);
  EXPECT_EQ(HistoryQueries(), 1u);
  second.Signal(SIGTERM);
  ASSERT_TRUE(WaitExit(second, 30s)) << second.Stderr();
}

// While the windows' own Redis hangs longer than the heartbeat expiry, the instance holds no
// generation: jobs are answered through history, nothing is served from the hung store.
TEST_F(FleetOps, JobsAreAnsweredThroughHistoryWhileTheWindowsRedisHangs) {
  testing::PrivateRedis windows_redis;
  ASSERT_TRUE(windows_redis.ready()) << windows_redis.Output();
  const int admin = FreePort();
  const std::string path = FleetConfig(
      StoreLines() + fmt::format("  heartbeatms: 200\n  redis:\n    addrs: [\"{}\"]\n", windows_redis.Addr()),
      ServiceConfig{.http_port = admin});
  testing::Child service({MORVATH_BIN, "-c", path});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  const Value from_history{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};
  EXPECT_EQ(RunJob(kSettings)["Task_1"]["a1"]["t1"], from_history);
  EXPECT_EQ(RunJob(kSettings)["Task_1"]["a1"]["t1"], from_history);
  EXPECT_EQ(HistoryQueries(), 1u) << "the second job found the window";

  windows_redis.Pause();
  WaitReadiness(admin, 503);
  EXPECT_EQ(RunJob(kSettings)["Task_1"]["a1"]["t1"], from_history) << service.Stderr();
  EXPECT_EQ(HistoryQueries(), 2u) << "answered through history while the window store has no generation";
  windows_redis.Resume();

  WaitReadiness(admin, 200);
  service.Signal(SIGTERM);
  ASSERT_TRUE(WaitExit(service, 30s)) << service.Stderr();
}

}  // namespace
}  // namespace morvath::e2e
