// Live data overload through the real brokers: a slow handler (every asset lookup held at
// a gate) fills the live data queue; the messages beyond it are dropped and counted as
// overload with one warning, the ones taken still reach their windows once the handler
// moves again, and the intake takes messages again after the overload. MQTT runs on a
// private Mosquitto (no other test's messages), RabbitMQ on the shared node with an
// exchange and a queue of this test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "tests/bll/log_capture.h"
#include "tests/support/private_mosquitto.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogCapture;
using Window = config::Window;

constexpr int64_t kQueue = 3;
constexpr int kBeyond = 12;  // messages published beyond what the workers and the queue hold

// Asset records whose every read waits until Open(); each asset's record has model "m1".
// Nothing else of Redis is used by a message whose record is read.
class GatedRedis final : public redisdb::Client {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Reads that have reached the gate so far.
  int Entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }

  Result<std::string> HGet(const Context&, const std::string&, const std::string& field) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.wait(lock, [this] { return open_; });
    return fmt::format(R"({{"id":"{}","model":"m1"}})", field);
  }

  Result<int64_t> Del(const Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<int64_t> Exists(const Context&, const std::vector<std::string>&) override { return Unused(); }
  Result<std::string> Get(const Context&, const std::string&) override { return Unused(); }
  Result<int64_t> HDel(const Context&, const std::string&, const std::vector<std::string>&) override {
    return Unused();
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context&, const std::string&) override { return Unused(); }
  Result<std::vector<Value>> HMGet(const Context&, const std::string&, const std::vector<std::string>&) override {
    return Unused();
  }
  Result<bool> HMSet(const Context&, const std::string&, const std::vector<Value>&) override { return Unused(); }
  Result<int64_t> HSet(const Context&, const std::string&, const std::vector<Value>&) override { return Unused(); }
  Result<bool> HSetNX(const Context&, const std::string&, const std::string&, const Value&) override {
    return Unused();
  }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { return nullptr; }
  Result<std::string> Set(const Context&, const std::string&, const Value&, std::chrono::milliseconds) override {
    return Unused();
  }
  Result<bool> SetNX(const Context&, const std::string&, const Value&, std::chrono::milliseconds) override {
    return Unused();
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { return nullptr; }
  Result<std::string> Ping(const Context&) override { return std::string("PONG"); }

 private:
  static std::unexpected<Error> Unused() { return Fail("not used by a live message whose record is read"); }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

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
    mq_cfg_.QueueSize = kQueue;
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

    pre_ = std::make_unique<PreData>(PreDataOptions{.windows = windows_,
                                                    .model = model,
                                                    .mq = mq_.component,
                                                    .metrics = metrics_,
                                                    .mq_config = mq_cfg_,
                                                    .rabbitmq = rabbit_});
  }
  void TearDown() override {
    if (redis_) redis_->Open();  // lets held handlers end
    if (mq_.release) mq_.release();
    pre_.reset();
    if (mongo_.release) mongo_.release();
  }
  Status Publish(const std::string& asset, int value) {
    Context ctx = Context().WithValue("exchange", rabbit_.Exchange);
    return mq_.component->Publish(ctx, {"data", "p1", asset}, fmt::format(R"({{"fields":{{"t":{}}}}})", value));
  }
  Window Load(int asset) {
    return config::LoadWithProject("p1", fmt::format("a{}|t", asset), *windows_).value_or(Window{Value("missing")});
  }
  uint64_t Overloaded() const { return metrics_->Dropped(metrics::DropReason::kOverload).Value(); }

  std::unique_ptr<testing::PrivateMosquitto> broker_;
  morvath::config::MQ mq_cfg_;
  morvath::config::RabbitMQ rabbit_;
  Built<std::shared_ptr<mq::MQ>> mq_;
  Built<std::shared_ptr<mongodb::Client>> mongo_;
  std::shared_ptr<GatedRedis> redis_ = std::make_shared<GatedRedis>();
  std::shared_ptr<config::TagValCache> windows_ = std::make_shared<config::TagValCache>();
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::unique_ptr<PreData> pre_;
  LogCapture log_;
};

TEST_P(ReceiveDataOverloadTest, FullQueueDropsAndCountsTheRestAndTakenMessagesStillLand) {
  // Messages without model id read their asset record: each worker holds one at the gate,
  // the queue holds kQueue more, and every later one finds the queue full.
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int taken = workers + static_cast<int>(kQueue);
  const int published = taken + kBeyond;
  for (int a = 0; a <= published; ++a) config::StoreWithProjectInterface("p1", fmt::format("a{}|t", a), {}, *windows_);
  ASSERT_TRUE(pre_->ReceiveData());
  for (int i = 0; i < published; ++i) ASSERT_TRUE(Publish(fmt::format("a{}", i), i));

  // The first message beyond waits out its second; the later ones are dropped at once.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Overloaded() < static_cast<uint64_t>(kBeyond) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Overloaded(), static_cast<uint64_t>(kBeyond));
  EXPECT_EQ(redis_->Entered(), workers);
  EXPECT_EQ(metrics_->live_applied.Value(), 0u);  // nothing passed the gate yet

  redis_->Open();
  pre_->WaitIdle();
  // Deliveries keep their order into the queue: the first `taken` messages are the ones kept.
  for (int i = 0; i < published; ++i) {
    if (i < taken) {
      EXPECT_THAT(Load(i), ElementsAre(Value(i))) << i;
    } else {
      EXPECT_THAT(Load(i), IsEmpty()) << i;
    }
  }
  EXPECT_EQ(metrics_->live_applied.Value(), static_cast<uint64_t>(taken));
  EXPECT_EQ(metrics_->window_updates.Value(), static_cast<uint64_t>(taken));
  EXPECT_EQ(Overloaded(), static_cast<uint64_t>(kBeyond));

  // Room again: the next message is taken and lands.
  ASSERT_TRUE(Publish(fmt::format("a{}", published), 1000));
  limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Load(published).empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(Load(published), ElementsAre(Value(1000)));
  EXPECT_EQ(Overloaded(), static_cast<uint64_t>(kBeyond));

  // One warning for the whole burst (the next one may come 10 s later at the earliest).
  std::vector<std::string> warnings;
  for (const auto& line : log_.Lines()) {
    if (line.level == "warning") warnings.push_back(line.msg);
  }
  EXPECT_THAT(warnings, ElementsAre("live data intake overloaded: dropped 1 message(s) in 0.0s (the queue of 3 "
                                    "stayed full)"));
}

INSTANTIATE_TEST_SUITE_P(Brokers, ReceiveDataOverloadTest, ::testing::Values("mqtt", "rabbit"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace morvath::app::bll
