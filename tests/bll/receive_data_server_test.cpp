// Live data intake end to end: messages published on the real brokers reach the windows;
// the asset check runs against the real Redis and the MongoDB test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/bll/log_capture.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::LogCapture;
using Window = config::Window;

// Joins the label, the process id and a random 32-bit number padded to eight hex digits, as in
// rd_mqtt_4711_0a1b2c3d. The tests share one window store and the same servers, so this name is
// what keeps their topics, windows and keys apart.
std::string UniqueProject(std::string_view what) {
  std::random_device rd;
  return fmt::format("rd_{}_{}_{:08x}", what, getpid(), rd());
}

// The window store of every service these tests build.
const std::shared_ptr<config::TagValCache>& TestWindows() {
  // Built on the first call and then shared by the tests of this process, so a window stored by
  // one test is still there for the next.
  static const auto windows = std::make_shared<config::TagValCache>();
  return windows;
}

// An absent window comes back as a single text "missing". That differs from an empty window, and a
// failing matcher prints it instead of the test reading an empty optional.
Window Load(const std::string& project, const std::string& key) {
  return config::LoadWithProject(project, key, *TestWindows()).value_or(Window{Value("missing")});
}

// Waits until the window differs from `before` (or a generous safety limit passes).
Window WaitForChange(const std::string& project, const std::string& key, const Window& before) {
  // On a timeout the unchanged window is returned and the caller's matcher reports it. The wait
  // ends at the first difference, so it suits a window that receives one message; several messages
  // need a wait on the size.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Window w = Load(project, key);
  while (w == before && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w = Load(project, key);
  }
  return w;
}

struct Transport {
  const char* name;
  morvath::config::MQ mq;
  std::string separator;
};

// The process id keeps test processes on one broker apart. Repeated calls within a process give
// the same names, which lets separately built configurations refer to the same exchange and queue.
morvath::config::RabbitMQ RabbitConfig() {
  morvath::config::RabbitMQ c;
  c.Host = "127.0.0.1";
  c.Port = stack::StackPort("MORVATH_RABBIT_PORT", 5673);
  c.Username = "guest";
  c.Password = "guest";
  c.Exchange = fmt::format("morvath-live-{}", getpid());
  c.Queue = fmt::format("morvath-live-q-{}", getpid());
  return c;
}

morvath::config::MQTT MqttConfig() {
  morvath::config::MQTT c;
  c.Host = "127.0.0.1";
  c.Port = stack::StackPort("MORVATH_MQTT_PORT", 1884);
  return c;
}

// Runs each test once per broker: the parameter is the MQType handed to both the broker client and
// the service.
class ReceiveDataTransportTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Must be set before the client is built, because mq_cfg_ is read there and copied into the
    // service options below.
    mq_cfg_.MQType = GetParam();
    auto built = mq::NewMQ(mq_cfg_, MqttConfig(), rabbit_cfg_, nullptr);
    ASSERT_TRUE(built) << GetParam() << " broker not reachable, run scripts/stack up: " << built.error().Text();
    mq_ = *built;
    pre_ = std::make_unique<PreData>(
        PreDataOptions{.windows = TestWindows(), .mq = mq_.component, .mq_config = mq_cfg_, .rabbitmq = rabbit_cfg_});
  }
  void TearDown() override {
    // The release function is empty when SetUp stopped at its assertion. The broker is released
    // while pre_ still exists, so a message delivered up to that point finds a live service.
    if (mq_.release) mq_.release();
    pre_.reset();
  }
  // The exchange name travels in the context, while the address is given as parts. The client
  // joins them with its own separator, so one call serves both brokers.
  Status Publish(const std::string& project, const std::string& asset, std::string_view payload) {
    Context ctx = Context().WithValue("exchange", rabbit_cfg_.Exchange);
    return mq_.component->Publish(ctx, {"data", project, asset}, payload);
  }

  morvath::config::MQ mq_cfg_;
  morvath::config::RabbitMQ rabbit_cfg_ = RabbitConfig();
  Built<std::shared_ptr<mq::MQ>> mq_;
  std::unique_ptr<PreData> pre_;
  LogCapture log_;
};

TEST_P(ReceiveDataTransportTest, PublishedValuesReachTheWindows) {
  // Subscribing comes before the first publish; a message sent earlier could find no receiver.
  ASSERT_TRUE(pre_->ReceiveData());
  const std::string project = UniqueProject(GetParam());
  auto& windows = *TestWindows();
  // The windows must exist before the message arrives, since live data fills existing windows
  // only. t1 starts full at three values, so the incoming 5 pushes out the 1 and leaves 2, 3, 5.
  config::StoreWithProjectInterface(project, "a1|t1", {Value(1.0), Value(2.0), Value(3.0)}, windows);
  config::StoreWithProjectInterface(project, "a1|t2", {}, windows);
  config::StoreWithProjectInterface(project, "a1/x|t1", {Value(9.0)}, windows);

  ASSERT_TRUE(Publish(project, "a1", R"({"modelId":"m1","fields":{"t1":5,"t2":"on","t3":1}})"));
  // The third argument has to equal the stored window exactly; with anything else the wait would
  // return at once with the old values.
  EXPECT_THAT(WaitForChange(project, "a1|t1", {Value(1.0), Value(2.0), Value(3.0)}),
              ElementsAre(Value(2.0), Value(3.0), Value(5.0)));
  EXPECT_THAT(WaitForChange(project, "a1|t2", {}), ElementsAre(Value("on")));
  // t3 came in the same message as t1 and t2 but had no window, and none may appear for it.
  EXPECT_FALSE(config::LoadWithProject(project, "a1|t3", windows));

  // MQTT: data/p/a1/x; RabbitMQ: data.p.a1/x (its separator is "."): asset "a1/x" both ways.
  ASSERT_TRUE(Publish(project, "a1/x", R"({"modelId":"m1","fields":{"t1":10}})"));
  EXPECT_THAT(WaitForChange(project, "a1/x|t1", {Value(9.0)}), ElementsAre(Value(9.0), Value(10.0)));
  // The message for a1/x must not be taken for one of a1, so this window still holds the result of
  // the first message.
  EXPECT_THAT(Load(project, "a1|t1"), ElementsAre(Value(2.0), Value(3.0), Value(5.0)));
}

TEST_P(ReceiveDataTransportTest, ManyMessagesAtOnceAllReachTheirWindows) {
  ASSERT_TRUE(pre_->ReceiveData());
  const std::string project = UniqueProject(GetParam());
  auto& windows = *TestWindows();
  constexpr int kAssets = 50;
  constexpr int kPerAsset = 3;  // three values fill an empty window exactly
  // Each window starts empty and gets exactly three values, so none is pushed out and a lost
  // message shows up as a missing number.
  for (int a = 0; a < kAssets; ++a) config::StoreWithProjectInterface(project, fmt::format("a{}|t", a), {}, windows);
  for (int i = 0; i < kPerAsset; ++i) {
    for (int a = 0; a < kAssets; ++a) {
      // Doubled braces are literal ones for fmt: with i = 2 the payload is
      // {"modelId":"m","fields":{"t":2}}. The asset loop is the inner one, so 50 assets take turns
      // and 150 messages go out in total.
      ASSERT_TRUE(Publish(project, fmt::format("a{}", a), fmt::format(R"({{"modelId":"m","fields":{{"t":{}}}}})", i)));
    }
  }
  for (int a = 0; a < kAssets; ++a) {
    const std::string key = fmt::format("a{}|t", a);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Window w = Load(project, key);
    // Waits for the size, because a mere change would already be seen after the first of the three
    // values.
    while (w.size() < kPerAsset && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      w = Load(project, key);
    }
    std::vector<double> got;
    for (const auto& v : w) got.push_back(v.get<double>());
    // Sorting leaves the order of arrival out of the check; only the set 0, 1, 2 matters.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<double>{0, 1, 2})) << key;
  }
}

// The parameter also becomes the end of the test name, so a new value may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Brokers, ReceiveDataTransportTest, ::testing::Values("mqtt", "rabbit"),
                         [](const auto& info) { return info.param; });

TEST(ReceiveDataRabbit, MissingExchangeOrQueueIsLoggedAndReturned) {
  LogCapture log;
  morvath::config::MQ mq_cfg{.MQType = "Rabbit", .TopicPrefix = ""};
  auto built = mq::NewMQ(mq_cfg, MqttConfig(), RabbitConfig(), nullptr);
  ASSERT_TRUE(built) << "RabbitMQ not reachable, run scripts/stack up: " << built.error().Text();
  for (int which = 0; which < 2; ++which) {
    // A fresh configuration per round leaves just one name empty: the exchange in round 0, the
    // queue in round 1.
    morvath::config::RabbitMQ rabbit_cfg = RabbitConfig();
    (which == 0 ? rabbit_cfg.Exchange : rabbit_cfg.Queue).clear();
    PreData pre(PreDataOptions{.mq = built->component, .mq_config = mq_cfg, .rabbitmq = rabbit_cfg});
    // Drops whatever was logged up to here, so that the count below covers ReceiveData alone.
    log.Clear();
    auto st = pre.ReceiveData();
    ASSERT_FALSE(st.has_value());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    // The logged line must contain the text of the returned error, so log and caller tell the same
    // cause.
    EXPECT_THAT(lines[0].msg, HasSubstr(st.error().Text()));
  }
  built->release();
}

// The asset check of messages without "modelId", against Redis and the MongoDB test server.
class ReceiveDataAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morvath::config::Redis redis_cfg;
    redis_cfg.Addrs = {stack::RedisAddr()};
    auto redis = redisdb::NewRedisDB(redis_cfg);
    ASSERT_TRUE(redis) << "Redis not reachable, run scripts/stack up: " << redis.error().Text();
    // Each release is stored as soon as its connection stands. If a later assertion ends SetUp,
    // TearDown still frees what was opened.
    releases_.push_back(redis->release);
    morvath::config::Mongo mongo_cfg;
    // Limits the search for a server to three seconds, so a stopped MongoDB fails the test
    // quickly.
    mongo_cfg.Addr = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
    mongo_cfg.PoolSize = 4;
    auto mongo = mongodb::NewMongoDB(mongo_cfg);
    ASSERT_TRUE(mongo) << "MongoDB test server not reachable, run scripts/stack up: " << mongo.error().Text();
    releases_.push_back(mongo->release);
    model_ = std::make_shared<model::PreData>();
    model_->RedisDB = redis->component;
    model_->DB = mongo->component;
    pre_ = std::make_unique<PreData>(PreDataOptions{.windows = TestWindows(), .model = model_});
    project_ = UniqueProject("asset");
  }
  void TearDown() override {
    // Keys are deleted first because that needs the Redis client. The service goes next, and the
    // connections are then released in reverse order of opening. model_ is still null if SetUp
    // ended early.
    if (model_ && model_->RedisDB) {
      for (const auto& key : touched_) (void)model_->RedisDB->Del(Context(), {key});
    }
    pre_.reset();
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) (*it)();
  }
  // Writes to MongoDB only, then notes the Redis keys that a later lookup may create. The double
  // slash is the index of an asset without a model, whose empty name stands between the slashes.
  void SaveAsset(const char* json) {
    auto r = mongodb::SaveOne(Context(), model_->DB->Collection(project_, "node"), Value::parse(json));
    ASSERT_TRUE(r) << r.error().Text();
    for (const char* suffix : {"/node", "/node/lock", "/m1/model", "/m1/model/lock", "//model", "//model/lock"}) {
      touched_.push_back(project_ + suffix);
    }
  }
  // Calls the handler directly on the test's thread, so windows and log can be checked right
  // afterwards without waiting.
  void Send(const std::string& asset, std::string_view payload) {
    pre_->syncPreData("ignored", {"data", project_, asset}, payload);
  }

  std::shared_ptr<model::PreData> model_;
  std::unique_ptr<PreData> pre_;
  std::vector<ReleaseFunc> releases_;
  std::vector<std::string> touched_;
  std::string project_;
  LogCapture log_;
};

TEST_F(ReceiveDataAssetTest, OnlyAssetsWithAModelFeedTheirWindows) {
  SaveAsset(R"({"_id":"a1","model":"m1","name":"pump"})");
  SaveAsset(R"({"_id":"a2","name":"no model"})");
  auto& windows = *TestWindows();
  // The three windows start alike at [1], so any difference afterwards comes from the asset
  // lookup.
  for (const char* key : {"a1|t1", "a2|t1", "a3|t1"}) {
    config::StoreWithProjectInterface(project_, key, {Value(1.0)}, windows);
  }
  Send("a1", R"({"fields":{"t1":2}})");
  Send("a2", R"({"fields":{"t1":2}})");
  Send("a3", R"({"fields":{"t1":2}})");  // MongoDB has no such asset: an empty record
  EXPECT_THAT(Load(project_, "a1|t1"), ElementsAre(Value(1.0), Value(2.0)));
  EXPECT_THAT(Load(project_, "a2|t1"), ElementsAre(Value(1.0)));
  EXPECT_THAT(Load(project_, "a3|t1"), ElementsAre(Value(1.0)));
  // The whole log is compared: one line for each dropped message, in sending order, and none for
  // a1.
  EXPECT_EQ(log_.Text(), "error 资产(a2)的model为空字符串:\nerror 资产(a3)的model为空字符串:\n");

  // The second message of a1 is answered from the Redis copy written by the first.
  Send("a1", R"({"fields":{"t1":3}})");
  EXPECT_THAT(Load(project_, "a1|t1"), ElementsAre(Value(1.0), Value(2.0), Value(3.0)));
}

TEST_F(ReceiveDataAssetTest, UndecodableAssetRecordDropsTheMessage) {
  // A cached record whose "model" is a number cannot be decoded.
  touched_.push_back(project_ + "/node");
  // The record is stored under its asset id, where the lookup reads before it turns to MongoDB.
  ASSERT_TRUE(model_->RedisDB->HSet(Context(), project_ + "/node",
                                    std::vector<Value>{Value("a4"), Value(R"({"id":"a4","model":5})")}));
  config::StoreWithProjectInterface(project_, "a4|t1", {Value(1.0)}, *TestWindows());
  Send("a4", R"({"fields":{"t1":2}})");
  EXPECT_THAT(Load(project_, "a4|t1"), ElementsAre(Value(1.0)));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_THAT(lines[0].msg, HasSubstr("查询资产(a4)缓存失败:"));
  // Being longer than the fixed prefix shows that the reason of the failure follows it.
  EXPECT_GT(lines[0].msg.size(), std::string("查询资产(a4)缓存失败:").size());
}

}  // namespace
}  // namespace morvath::app::bll
