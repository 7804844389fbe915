// The live road with a hanging store, through the real brokers and Redis: a private MongoDB
// test server is stopped (SIGSTOP) while messages flow. Values of messages that carry a
// model id keep landing; messages of assets no store answers for are dropped as
// asset_wait, none as overload. And the memory of assets
// without model: one store read per asset per 10 s (injected clock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/bll/log_capture.h"
#include "tests/support/private_mongo.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::LogCapture;
using Window = config::Window;

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return done();
}

std::string UniqueProject(std::string_view what) {
  std::random_device rd;
  return fmt::format("lr_{}_{}_{:08x}", what, getpid(), rd());
}

// Redis of the stack and the model record holding it and `mongo`.
class StoreFixture {
 public:
  Status Open(const std::string& mongo_uri) {
    morvath::config::Redis redis_cfg;
    redis_cfg.Addrs = {stack::RedisAddr()};
    auto redis = redisdb::NewRedisDB(redis_cfg);
    if (!redis) return Fail("Redis not reachable, run scripts/stack up: " + redis.error().Text());
    releases_.push_back(redis->release);
    morvath::config::Mongo mongo_cfg;
    mongo_cfg.Addr = mongo_uri + "/?serverSelectionTimeoutMS=2000";
    mongo_cfg.PoolSize = 4;
    auto mongo = mongodb::NewMongoDB(mongo_cfg);
    if (!mongo) return Fail("MongoDB test server not reachable: " + mongo.error().Text());
    releases_.push_back(mongo->release);
    model = std::make_shared<model::PreData>();
    model->RedisDB = redis->component;
    model->DB = mongo->component;
    return Ok();
  }
  ~StoreFixture() {
    model.reset();
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) (*it)();
  }

  std::shared_ptr<model::PreData> model;

 private:
  std::vector<ReleaseFunc> releases_;
};

class LiveRoadHangTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mongo_.ready()) << mongo_.Output();
    ASSERT_TRUE(stores_.Open(mongo_.Uri()));
    morvath::config::MQTT mqtt;
    mqtt.Host = "127.0.0.1";
    mqtt.Port = stack::StackPort("MORVATH_MQTT_PORT", 1884);
    rabbit_.Host = "127.0.0.1";
    rabbit_.Port = stack::StackPort("MORVATH_RABBIT_PORT", 5673);
    rabbit_.Username = "guest";
    rabbit_.Password = "guest";
    rabbit_.Exchange = fmt::format("morvath-liveroad-{}", getpid());
    rabbit_.Queue = fmt::format("morvath-liveroad-q-{}", getpid());
    mq_cfg_.MQType = GetParam();
    auto built = mq::NewMQ(mq_cfg_, mqtt, rabbit_, nullptr);
    ASSERT_TRUE(built) << GetParam() << " broker not reachable, run scripts/stack up: " << built.error().Text();
    mq_ = *built;
    pre_ = std::make_unique<PreData>(PreDataOptions{.windows = windows_,
                                                    .model = stores_.model,
                                                    .mq = mq_.component,
                                                    .metrics = metrics_,
                                                    .mq_config = mq_cfg_,
                                                    .rabbitmq = rabbit_,
                                                    .asset_check = {.wait = 1s}});
  }
  void TearDown() override {
    mongo_.Resume();
    if (mq_.release) mq_.release();
    pre_.reset();
  }
  Status Publish(const std::string& asset, std::string_view payload) {
    Context ctx = Context().WithValue("exchange", rabbit_.Exchange);
    return mq_.component->Publish(ctx, {"data", project_, asset}, payload);
  }
  Window Load(const std::string& key) {
    return config::LoadWithProject(project_, key, *windows_).value_or(Window{Value("missing")});
  }
  uint64_t Dropped(metrics::DropReason reason) const { return metrics_->Dropped(reason).Value(); }

  testing::PrivateMongo mongo_;
  StoreFixture stores_;
  morvath::config::MQ mq_cfg_;
  morvath::config::RabbitMQ rabbit_;
  Built<std::shared_ptr<mq::MQ>> mq_;
  std::shared_ptr<config::TagValCache> windows_ = std::make_shared<config::TagValCache>();
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::unique_ptr<PreData> pre_;
  std::string project_ = UniqueProject("hang");
  LogCapture log_;
};

TEST_P(LiveRoadHangTest, ValuesWithAModelIdLandWhileMongoHangs) {
  constexpr int kAssets = 5;
  constexpr int kRounds = 30;
  for (int a = 0; a < kAssets; ++a) config::StoreWithProjectInterface(project_, fmt::format("k{}|t", a), {}, *windows_);
  ASSERT_TRUE(pre_->ReceiveData());

  mongo_.Pause();
  int unknown = 0;
  for (int round = 1; round <= kRounds; ++round) {
    for (int a = 0; a < kAssets; ++a) {
      ASSERT_TRUE(Publish(fmt::format("k{}", a), fmt::format(R"({{"modelId":"m1","fields":{{"t":{}}}}})", round)));
    }
    // Beside them: assets no store answers for (Redis misses, MongoDB hangs).
    for (int j = 0; j < 5; ++j, ++unknown) {
      ASSERT_TRUE(Publish(fmt::format("u{}_{}", round, j), R"({"fields":{"t":1}})"));
    }
    std::this_thread::sleep_for(50ms);
  }

  const Window last{Value(kRounds - 2), Value(kRounds - 1), Value(kRounds)};
  for (int a = 0; a < kAssets; ++a) {
    const std::string key = fmt::format("k{}|t", a);
    EXPECT_TRUE(Eventually([&] { return Load(key) == last; })) << key << ": " << Value(Load(key)).dump();
  }
  EXPECT_EQ(metrics_->live_applied.Value(), static_cast<uint64_t>(kAssets * kRounds));

  // Every message of an unknown asset ends dropped; none for overload.
  auto unknown_dropped = [&] {
    return Dropped(metrics::DropReason::kAssetWait) + Dropped(metrics::DropReason::kAsset) +
           Dropped(metrics::DropReason::kNoModel);
  };
  EXPECT_TRUE(Eventually([&] { return unknown_dropped() == static_cast<uint64_t>(unknown); })) << unknown_dropped();
  EXPECT_GT(Dropped(metrics::DropReason::kAssetWait), 0u);
  EXPECT_EQ(Dropped(metrics::DropReason::kOverload), 0u);
}

// Messages of an asset no store knows that queue for the asset check while its first read
// hangs: once that read finds no model, the ones queued behind it are dropped as no_model
// without a read of their own.
TEST_P(LiveRoadHangTest, MessagesQueuedBehindTheirAssetsReadCostNoRead) {
  constexpr int kMessages = 20;
  ASSERT_TRUE(pre_->ReceiveData());
  mongo_.Pause();
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(Publish("ghost", R"({"fields":{"t":1}})"));
  ASSERT_TRUE(Eventually([&] { return mongo_.Unanswered() > 0; })) << "no read reached MongoDB";
  std::this_thread::sleep_for(200ms);  // the messages reach the check stage's queue
  mongo_.Resume();
  EXPECT_TRUE(Eventually([&] { return Dropped(metrics::DropReason::kNoModel) == kMessages; }))
      << Dropped(metrics::DropReason::kNoModel) << " of " << kMessages << " dropped as no_model, "
      << Dropped(metrics::DropReason::kAssetWait) << " as asset_wait";
  EXPECT_EQ(metrics_->asset_reads_mongodb.Value(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Brokers, LiveRoadHangTest, ::testing::Values("mqtt", "rabbit"),
                         [](const auto& info) { return info.param; });

// The memory of assets without model, through syncPreData against Redis and the stack's
// MongoDB test server, on an injected clock.
class NoModelMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.Open(stack::MongoAddr()));
    pre_ = std::make_unique<PreData>(
        PreDataOptions{.windows = windows_,
                       .model = stores_.model,
                       .metrics = metrics_,
                       .asset_check = {.no_model_size = 2,
                                       .now = [this] { return std::chrono::steady_clock::time_point(now_.load()); }}});
  }
  void Send(const std::string& asset) {
    pre_->syncPreData("ignored", {"data", project_, asset}, R"({"fields":{"t":1}})");
  }
  uint64_t MongoReads() const { return metrics_->asset_reads_mongodb.Value(); }
  Window Load() { return config::LoadWithProject(project_, "ghost|t", *windows_).value_or(Window{Value("missing")}); }

  std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
  StoreFixture stores_;
  std::shared_ptr<config::TagValCache> windows_ = std::make_shared<config::TagValCache>();
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::unique_ptr<PreData> pre_;
  std::string project_ = UniqueProject("nomodel");
  LogCapture log_;
};

TEST_F(NoModelMemoryTest, AnAssetNoStoreKnowsCostsOneReadPerTenSeconds) {
  config::StoreWithProjectInterface(project_, "ghost|t", {Value(0)}, *windows_);
  for (int i = 0; i < 5; ++i) Send("ghost");
  EXPECT_EQ(MongoReads(), 1u);
  EXPECT_EQ(metrics_->Dropped(metrics::DropReason::kNoModel).Value(), 5u);
  EXPECT_THAT(Load(), ElementsAre(Value(0)));
  // Every drop keeps its log line.
  std::string five;
  for (int i = 0; i < 5; ++i) five += "error 资产(ghost)的model为空字符串:\n";
  EXPECT_EQ(log_.Text(), five);

  now_ = now_.load() + std::chrono::milliseconds(9999);
  Send("ghost");
  EXPECT_EQ(MongoReads(), 1u);
  now_ = now_.load() + std::chrono::milliseconds(1);  // 10 s after it was remembered
  Send("ghost");
  EXPECT_EQ(MongoReads(), 2u);
  EXPECT_EQ(metrics_->Dropped(metrics::DropReason::kNoModel).Value(), 7u);

  // The memory holds two assets: a third pushes the oldest ("ghost") out.
  Send("ghost2");
  Send("ghost3");
  EXPECT_EQ(MongoReads(), 4u);
  Send("ghost");
  EXPECT_EQ(MongoReads(), 5u);
  Send("ghost3");
  EXPECT_EQ(MongoReads(), 5u);
}

}  // namespace
}  // namespace morvath::app::bll
