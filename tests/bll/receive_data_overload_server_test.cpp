// The asset check's bound through the real brokers: with every asset record read held at a
// gate, messages without model id fill the asset check stage (its threads and its queue);
// the messages beyond it are dropped and counted as asset_wait with one warning, never as
// overload (the live intake itself is never held by a store), the ones taken still reach
// their windows once the reads answer, and the stage takes messages again afterwards. MQTT
// runs on a private Mosquitto (no other test's messages), RabbitMQ on the shared node with
// an exchange and a queue of this test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "tests/bll/log_capture.h"
#include "tests/support/gated_redis.h"
#include "tests/support/private_mosquitto.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogCapture;
using Window = config::Window;

constexpr std::size_t kCheckThreads = 2;
constexpr std::size_t kCheckQueue = 3;
constexpr int kBeyond = 12;  // messages published beyond what the check threads and queue hold

class ReceiveDataOverloadTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    morvath::config::MQTT mqtt;
    mqtt.Host = "127.0.0.1";
    if (GetParam() == "mqtt") {
      broker_ = std::make_unique<testing::PrivateMosquitto>("overload");
      ASSERT_TRUE(broker_->Up()) << "private mosquitto did not start";
      mqtt.Port = broker_->port();
    }
    rabbit_.Host = "127.0.0.1";
    rabbit_.Port = stack::StackPort("MORVATH_RABBIT_PORT", 5673);
    rabbit_.Username = "guest";
    rabbit_.Password = "guest";
    rabbit_.Exchange = fmt::format("morvath-overload-{}", getpid());
    rabbit_.Queue = fmt::format("morvath-overload-q-{}", getpid());
    mq_cfg_.MQType = GetParam();
    auto built = mq::NewMQ(mq_cfg_, mqtt, rabbit_, nullptr);
    ASSERT_TRUE(built) << GetParam() << " broker not reachable, run scripts/stack up: " << built.error().Text();
    mq_ = *built;

    morvath::config::Mongo mongo_cfg;
    mongo_cfg.Addr = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
    mongo_cfg.PoolSize = 2;
    auto mongo = mongodb::NewMongoDB(mongo_cfg);
    ASSERT_TRUE(mongo) << "MongoDB test server not reachable, run scripts/stack up: " << mongo.error().Text();
    mongo_ = *mongo;
    auto model = std::make_shared<model::PreData>();
    model->RedisDB = redis_;
    model->DB = mongo_.component;

    pre_ = std::make_unique<PreData>(PreDataOptions{
        .windows = windows_,
        .model = model,
        .mq = mq_.component,
        .metrics = metrics_,
        .mq_config = mq_cfg_,
        .rabbitmq = rabbit_,
        .asset_check = {.threads = kCheckThreads, .capacity = kCheckQueue, .wait = std::chrono::seconds(60)}});
  }
  void TearDown() override {
    if (redis_) redis_->Open();  // lets held handlers end
    if (mq_.release) mq_.release();
    pre_.reset();
    if (mongo_.release) mongo_.release();
  }
  // A message without model id (its asset is checked), or with one when `model` is set.
  Status Publish(const std::string& asset, int value, bool model = false) {
    Context ctx = Context().WithValue("exchange", rabbit_.Exchange);
    return mq_.component->Publish(
        ctx, {"data", "p1", asset},
        fmt::format(R"({{{}"fields":{{"t":{}}}}})", model ? R"("modelId":"m1",)" : "", value));
  }
  Window Load(int asset) {
    return config::LoadWithProject("p1", fmt::format("a{}|t", asset), *windows_).value_or(Window{Value("missing")});
  }
  uint64_t Overloaded() const { return metrics_->Dropped(metrics::DropReason::kOverload).Value(); }
  uint64_t AssetWait() const { return metrics_->Dropped(metrics::DropReason::kAssetWait).Value(); }
  bool Eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  std::unique_ptr<testing::PrivateMosquitto> broker_;
  morvath::config::MQ mq_cfg_;
  morvath::config::RabbitMQ rabbit_;
  Built<std::shared_ptr<mq::MQ>> mq_;
  Built<std::shared_ptr<mongodb::Client>> mongo_;
  std::shared_ptr<morvath::testing_support::GatedRedis> redis_ =
      std::make_shared<morvath::testing_support::GatedRedis>();
  std::shared_ptr<config::TagValCache> windows_ = std::make_shared<config::TagValCache>();
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::unique_ptr<PreData> pre_;
  LogCapture log_;
};

TEST_P(ReceiveDataOverloadTest, FullAssetCheckDropsAndCountsTheRestAndTakenMessagesStillLand) {
  // Messages without model id read their asset record: each check thread holds one at the
  // gate, the check queue holds kCheckQueue more, and every later one finds it full.
  const int threads = static_cast<int>(kCheckThreads);
  const int taken = threads + static_cast<int>(kCheckQueue);
  const int published = taken + kBeyond;
  for (int a = 0; a <= published; ++a) config::StoreWithProjectInterface("p1", fmt::format("a{}|t", a), {}, *windows_);
  ASSERT_TRUE(pre_->ReceiveData());
  for (int i = 0; i < threads; ++i) ASSERT_TRUE(Publish(fmt::format("a{}", i), i));
  ASSERT_TRUE(Eventually([&] { return redis_->Entered() == threads; }));
  for (int i = threads; i < published; ++i) ASSERT_TRUE(Publish(fmt::format("a{}", i), i));

  EXPECT_TRUE(Eventually([&] { return AssetWait() >= static_cast<uint64_t>(kBeyond); }));
  EXPECT_EQ(AssetWait(), static_cast<uint64_t>(kBeyond));
  EXPECT_EQ(redis_->Entered(), threads);
  EXPECT_EQ(metrics_->live_applied.Value(), 0u);  // nothing passed the gate yet
  // A message with a model id meanwhile lands: the intake is not held by the checks.
  ASSERT_TRUE(Publish(fmt::format("a{}", published), 7, /*model=*/true));
  EXPECT_TRUE(Eventually([&] { return !Load(published).empty(); }));
  EXPECT_THAT(Load(published), ElementsAre(Value(7)));

  redis_->Open();
  pre_->WaitIdle();
  // Which messages were taken depends on the intake workers' order; how many does not.
  int landed = 0;
  for (int i = 0; i < published; ++i) {
    const Window w = Load(i);
    if (w.empty()) continue;
    EXPECT_THAT(w, ElementsAre(Value(i))) << i;
    ++landed;
  }
  EXPECT_EQ(landed, taken);
  EXPECT_EQ(metrics_->window_updates.Value(), metrics_->live_applied.Value());
  EXPECT_EQ(Overloaded(), 0u);

  // Room again: the next message is taken and lands.
  const int next = published + 1;
  config::StoreWithProjectInterface("p1", fmt::format("a{}|t", next), {}, *windows_);
  ASSERT_TRUE(Publish(fmt::format("a{}", next), 1000));
  EXPECT_TRUE(Eventually([&] { return !Load(next).empty(); }));
  EXPECT_THAT(Load(next), ElementsAre(Value(1000)));
  EXPECT_EQ(AssetWait(), static_cast<uint64_t>(kBeyond));

  // One warning for the whole burst (the next one may come 10 s later at the earliest).
  std::vector<std::string> warnings;
  for (const auto& line : log_.Lines()) {
    if (line.level == "warning") warnings.push_back(line.msg);
  }
  EXPECT_THAT(warnings, ElementsAre("live data asset check overloaded: dropped 1 message(s) in 0.0s (asset records "
                                    "not read within 60000 ms, or 5 messages already waiting)"));
}

INSTANTIATE_TEST_SUITE_P(Brokers, ReceiveDataOverloadTest, ::testing::Values("mqtt", "rabbit"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace morvath::app::bll
