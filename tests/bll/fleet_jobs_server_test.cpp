// "prevData" jobs and live data in fleet mode: two services (each with its own Fleet and
// window store) on the stack's Redis, single server and cluster, with the core REST double
// counting the history lookups. Asset records and tokens live in the stack's single Redis.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/app/bll/pre_data.h"
#include "internal/app/windows/fleet.h"
#include "internal/app/windows/keys.h"
#include "internal/app/windows/redis_store.h"
#include "internal/app/windows/redis_windows.h"
#include "service/api/client.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/fakes/core/core_double.h"
#include "tests/support/private_redis.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using fakes::core::Reply;
using namespace std::chrono_literals;

constexpr auto kHeartbeat = 100ms;
constexpr auto kGiveUp = 20s;  // an upper bound that shows a wait ended instead of hanging

// The core double's three rows of one tag, newest first.
constexpr const char* kHistory = R"({"results":[{"series":[{"name":"m","columns":["time","v"],
  "values":[["2026-12-14T10:00:03Z",30],["2026-12-14T10:00:02Z",20],["2026-12-14T10:00:01Z",10]]}]}]})";
const Value kFromHistory = {{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};
// 2026-12-14T10:00:00Z in ms.
constexpr int64_t kHistoryBase = 1797242400000;

struct Backend {
  std::string name;
  bool cluster = false;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + kGiveUp; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// One instance of the fleet: its Fleet (heartbeat thread), window store and service.
struct Instance {
  std::shared_ptr<windows::Fleet> fleet;
  ReleaseFunc release_fleet;
  std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
  std::unique_ptr<PreData> service;
  ~Instance() {
    service.reset();
    if (release_fleet) release_fleet();
  }
};

class FleetJobsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    morvath::config::Redis stack_cfg;
    stack_cfg.Addrs = {stack::RedisAddr()};
    auto redis = redisdb::NewRedisDB(stack_cfg);
    ASSERT_TRUE(redis) << "Redis of the local stack: " << redis.error().Text();
    redis_ = redis->component;
    release_redis_ = redis->release;
    morvath::config::Mongo mongo_cfg;
    mongo_cfg.Addr = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
    auto mongo = mongodb::NewMongoDB(mongo_cfg);
    ASSERT_TRUE(mongo) << "MongoDB test server: " << mongo.error().Text();
    mongo_ = mongo->component;
    release_mongo_ = mongo->release;
    ASSERT_TRUE(core_.Start());
    core_.SetResponder([](const fakes::core::RecordedRequest&) { return Reply{.body = kHistory}; });

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    project_ = fmt::format("fleetjobs-{}-{}", getpid(), info->name());
    prefix_ = fmt::format("fleetjobs:{}:{}:", getpid(), info->name());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto token =
        json::Marshal(api::AuthToken{.TokenType = "Bearer", .ExpiresAt = now.count() + 3600, .AccessToken = "tok"});
    ASSERT_TRUE(redis_->HSet(ctx_, "authToken", {Value(project_), Value(*token)}));
    ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/node", {Value("a1"), Value(R"({"id":"a1","model":"m1"})")}));

    morvath::config::Redis windows_cfg;
    if (GetParam().cluster) {
      windows_cfg.Type = "cluster";
      windows_cfg.Addrs = stack::RedisClusterAddrs();
    } else {
      windows_cfg.Addrs = {stack::RedisAddr()};
    }
    auto windows_redis = redisdb::NewRedisDB(windows_cfg);
    ASSERT_TRUE(windows_redis) << windows_redis.error().Text();
    windows_redis_ = windows_redis->component;
    release_windows_redis_ = windows_redis->release;
  }

  void TearDown() override {
    instances_.clear();
    if (windows_redis_) {
      (void)windows_redis_->Del(ctx_, {windows::AssetKey(prefix_, project_, "a1")});
      (void)windows_redis_->Del(ctx_, {prefix_ + "fleet"});
      release_windows_redis_();
    }
    if (redis_) {
      (void)redis_->HDel(ctx_, "authToken", {project_});
      for (const char* suffix : {"node", "node/lock"}) (void)redis_->Del(ctx_, {project_ + "/" + suffix});
      release_redis_();
    }
    if (release_mongo_) release_mongo_();
  }

  // A fleet instance on `client` (the windows' Redis by default), once its first heartbeat
  // gave it a generation.
  Instance& Join(std::shared_ptr<redisdb::Client> client = nullptr, std::chrono::milliseconds claim = 10s) {
    if (!client) client = windows_redis_;
    auto& in = *instances_.emplace_back(std::make_unique<Instance>());
    auto fleet = windows::Fleet::New(client, windows::FleetOptions{.prefix = prefix_, .heartbeat = kHeartbeat});
    EXPECT_TRUE(fleet) << fleet.error().Text();
    if (!fleet) return in;
    in.fleet = fleet->component;
    in.release_fleet = fleet->release;
    EXPECT_TRUE(Eventually([&] { return in.fleet->Current().has_value(); })) << "no first heartbeat";
    auto windows = std::make_shared<windows::RedisWindows>(
        client, windows::RedisWindowsOptions{.prefix = prefix_, .claim = claim, .ttl = 60s});
    auto model = std::make_shared<model::PreData>();
    model->RedisDB = redis_;
    model->DB = mongo_;
    PreDataOptions options{.store = windows::NewRedisStore({.windows = windows,
                                                            .fleet = in.fleet,
                                                            .time_unit = windows::TimeUnit::kMillis,
                                                            .taos = false,
                                                            .metrics = in.metrics}),
                           .model = std::move(model),
                           .metrics = in.metrics,
                           .lookups = std::make_shared<ThreadPool>(4)};
    options.api.Services.Core = core_.Addr();
    in.service = std::make_unique<PreData>(std::move(options));
    return in;
  }

  static Value Settings() {
    return {{"tags", Value::array({{{"id", "t1"}, {"name", "n"}, {"node", {{"id", "a1"}}}}})},
            {"preType", {"first", "second", "third"}}};
  }
  // The job's answer for a1/t1 (null when the job failed), under `ctx`.
  Value Ask(Instance& in, const Context& ctx) {
    auto result = in.service->HandlePrevData(ctx, project_, Settings());
    EXPECT_TRUE(result) << result.error().Text();
    return result ? result->value("a1", Value::object()).value("t1", Value()) : Value();
  }
  Value Ask(Instance& in) { return Ask(in, ctx_.WithTimeout(kGiveUp)); }
  std::size_t Lookups() const { return core_.Requests().size(); }

  // One live message of a1 with a model id: t1 = `value` at `time` (ms).
  void Live(Instance& in, double value, int64_t time) {
    const std::vector<std::string> parts = {"data", project_, "a1"};
    in.service->syncPreData("data/" + project_ + "/a1", parts,
                            fmt::format(R"({{"modelId":"m1","time":{},"fields":{{"t1":{}}}}})", time, value));
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<redisdb::Client> redis_, windows_redis_;
  std::shared_ptr<mongodb::Client> mongo_;
  ReleaseFunc release_redis_, release_mongo_, release_windows_redis_;
  fakes::core::CoreDouble core_;
  std::string project_, prefix_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

// The second instance finds the window the first filled, or, while the first's lookup is
// under way, waits for its fill: one history lookup in all either way.
TEST_P(FleetJobsTest, TwoInstancesShareOneWindowAndOneLookup) {
  for (const bool during_fill : {false, true}) {
    SCOPED_TRACE(during_fill ? "second job while the first looks up" : "second job after the first");
    core_.ClearRequests();
    (void)windows_redis_->Del(ctx_, {windows::AssetKey(prefix_, project_, "a1")});
    instances_.clear();
    Instance& one = Join();
    Instance& two = Join();
    core_.SetResponder([during_fill](const fakes::core::RecordedRequest&) {
      return Reply{.body = kHistory, .delay = during_fill ? 500ms : 0ms};
    });
    if (during_fill) {
      auto first = std::async(std::launch::async, [&] { return Ask(one); });
      ASSERT_TRUE(Eventually([&] { return core_.InFlight() == 1; }));  // the first holds the claim now
      EXPECT_EQ(Ask(two), kFromHistory);
      EXPECT_EQ(first.get(), kFromHistory);
    } else {
      EXPECT_EQ(Ask(one), kFromHistory);
      EXPECT_EQ(Ask(two), kFromHistory);
    }
    EXPECT_EQ(Lookups(), 1u);
    EXPECT_EQ(two.metrics->tags_answered_window.Value(), 1u);
    EXPECT_EQ(two.metrics->history_lookups_ok.Value(), 0u);
  }
}

// Live values land by their times, once: out of order and repeated, the job answers the
// newest three. A value stamped far behind the clock is counted (and is older than every
// value of the full window: not inserted).
TEST_P(FleetJobsTest, LiveValuesLandByTimeOnce) {
  Instance& one = Join();
  Instance& two = Join();
  EXPECT_EQ(Ask(one), kFromHistory);
  const int64_t t = kHistoryBase + 60'000;
  Live(one, 3, t + 3000);
  Live(two, 1, t + 1000);
  Live(one, 2, t + 2000);
  Live(two, 3, t + 3000);  // the same value at the same time: a duplicate
  Live(one, 1, t + 1000);
  Live(two, 9, 1000);  // 1970, in seconds by its magnitude: far behind
  one.service->WaitIdle();
  two.service->WaitIdle();
  const Value newest = {{"first", 3.0}, {"second", 2.0}, {"third", 1.0}};
  EXPECT_EQ(Ask(one), newest);
  EXPECT_EQ(Ask(two), newest);
  EXPECT_EQ(Lookups(), 1u);
  EXPECT_EQ(one.metrics->window_updates.Value() + two.metrics->window_updates.Value(), 3u);
  EXPECT_EQ(two.metrics->live_values_far_behind.Value(), 1u);
}

// A claim whose lookup failed, or whose job left before the outcome, is given up at once:
// the other instance then claims and keeps the window (a claim held to its expiry, a
// minute here, would leave it waiting out its job and keeping nothing).
TEST_P(FleetJobsTest, AGivenUpLookupReleasesTheClaim) {
  struct Case {
    std::string name;
    Reply first_reply;
    std::chrono::milliseconds first_job;  // the first job's deadline
  };
  const std::vector<Case> cases = {
      {"lookup fails", Reply{.status = 500, .body = "down"}, kGiveUp},
      {"job leaves", Reply{.body = kHistory, .delay = 3s}, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.ClearRequests();
    (void)windows_redis_->Del(ctx_, {windows::AssetKey(prefix_, project_, "a1")});
    instances_.clear();
    Instance& one = Join(nullptr, 60s);
    Instance& two = Join(nullptr, 60s);
    core_.SetResponder([reply = c.first_reply](const fakes::core::RecordedRequest&) { return reply; });
    auto first = one.service->HandlePrevData(ctx_.WithTimeout(c.first_job), project_, Settings());
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_FALSE(first->contains("a1")) << first->dump();  // left out: no history
    core_.SetResponder([](const fakes::core::RecordedRequest&) { return Reply{.body = kHistory}; });
    // Far shorter than the claim: a job that had to wait for it would end unanswered.
    EXPECT_EQ(Ask(two, ctx_.WithTimeout(10s)), kFromHistory);
    const std::size_t lookups = Lookups();
    EXPECT_EQ(Ask(one), kFromHistory);  // from the window the second kept
    EXPECT_EQ(Lookups(), lookups);
  }
}

// The cases on a private single server only.
class FleetJobsPrivateTest : public FleetJobsTest {};

// Without a generation (heartbeats against a hung Redis) nothing is read from Redis: every
// job is answered through history.
TEST_P(FleetJobsPrivateTest, NoGenerationAnswersThroughHistory) {
  testing::PrivateRedis hung;
  ASSERT_TRUE(hung.ready()) << hung.Output();
  morvath::config::Redis cfg;
  cfg.Addrs = {hung.Addr()};
  auto client = redisdb::NewRedisDB(cfg);
  ASSERT_TRUE(client) << client.error().Text();
  {
    Instance& in = Join(client->component);
    EXPECT_EQ(Ask(in), kFromHistory);
    EXPECT_EQ(Ask(in), kFromHistory);
    EXPECT_EQ(Lookups(), 1u);  // the second from the window in Redis

    hung.Pause();
    ASSERT_TRUE(Eventually([&] { return !in.fleet->Current().has_value(); })) << "a generation while Redis hangs";
    EXPECT_EQ(Ask(in), kFromHistory);
    EXPECT_EQ(Ask(in), kFromHistory);
    EXPECT_EQ(Lookups(), 3u);
    EXPECT_EQ(in.metrics->tags_answered_window.Value(), 1u);
    hung.Resume();
  }
  instances_.clear();
  client->release();
}

// Live messages applied by several threads at once share round trips: every message is
// carried by exactly one apply call, and the window ends with the three latest by time
// whichever thread applied them.
TEST_P(FleetJobsTest, ConcurrentLiveMessagesLandOnceAndShareRoundTrips) {
  Instance& in = Join();
  EXPECT_EQ(Ask(in), kFromHistory);
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  const int64_t base = kHistoryBase + 60'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = i * kThreads + t;  // 0 .. kThreads * kEach - 1, each once
        Live(in, 100 + n, base + n);
      }
    });
  }
  for (auto& t : threads) t.join();
  constexpr int kTotal = kThreads * kEach;
  EXPECT_EQ(in.metrics->live_apply_messages.Value(), static_cast<uint64_t>(kTotal));
  const uint64_t trips = in.metrics->WindowCalls(metrics::WindowOp::kApply).Value();
  EXPECT_GE(trips, 1u);
  EXPECT_LE(trips, static_cast<uint64_t>(kTotal));
  EXPECT_EQ(Ask(in),
            (Value{{"first", 100.0 + kTotal - 1}, {"second", 100.0 + kTotal - 2}, {"third", 100.0 + kTotal - 3}}));
  EXPECT_EQ(Lookups(), 1u);
}

// Live data stopping moves the generation: the window filled before is a miss, and the
// next job looks up again.
TEST_P(FleetJobsTest, LiveDataDownMovesTheGeneration) {
  Instance& in = Join();
  EXPECT_EQ(Ask(in), kFromHistory);
  EXPECT_EQ(Ask(in), kFromHistory);
  EXPECT_EQ(Lookups(), 1u);
  const int64_t before = *in.fleet->Current();
  in.service->OnLiveDataState(false, "connection lost", 0ms);
  EXPECT_GT(in.fleet->Current().value_or(0), before);
  EXPECT_EQ(in.metrics->Invalidations(metrics::InvalidateReason::kLiveDown, metrics::InvalidateScope::kAll).Value(),
            1u);
  EXPECT_EQ(Ask(in), kFromHistory);
  EXPECT_EQ(Lookups(), 2u);
  // The only member subscribes again: the outage was a gap in the stream (nobody received
  // it), so the window filled meanwhile is not served either.
  in.service->OnLiveDataState(true, "", 1000ms);
  EXPECT_EQ(Ask(in), kFromHistory);
  EXPECT_EQ(Lookups(), 3u);
  EXPECT_EQ(Ask(in), kFromHistory);
  EXPECT_EQ(Lookups(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Redis, FleetJobsTest, ::testing::Values(Backend{"single", false}, Backend{"cluster", true}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Redis, FleetJobsPrivateTest, ::testing::Values(Backend{"single", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morvath::app::bll
