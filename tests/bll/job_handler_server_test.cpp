// The "prevData" business handler against the stack's Redis, the MongoDB test server and
// the core REST double: asset reads, windows filled from the store, positions, merging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "internal/app/bll/pre_data.h"
#include "internal/app/config/config.h"
#include "internal/app/config/tag_cache.h"
#include "service/api/client.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/bll/log_capture.h"
#include "tests/fakes/core/core_double.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using fakes::core::Reply;
using ::testing::HasSubstr;

class JobHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morvath::config::Redis redis_cfg;
    redis_cfg.Addrs = {stack::RedisAddr()};
    auto redis = redisdb::NewRedisDB(redis_cfg);
    ASSERT_TRUE(redis) << "Redis of the local stack is not reachable (scripts/stack up redis): "
                       << redis.error().Text();
    redis_ = redis->component;
    release_redis_ = redis->release;
    morvath::config::Mongo mongo_cfg;
    mongo_cfg.Addr = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
    mongo_cfg.HeartbeatInterval = 10;
    auto mongo = mongodb::NewMongoDB(mongo_cfg);
    ASSERT_TRUE(mongo) << "MongoDB test server not reachable (scripts/stack up mongo): " << mongo.error().Text();
    mongo_ = mongo->component;
    release_mongo_ = mongo->release;
    ASSERT_TRUE(core_.Start());

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    project_ = "handler-" + std::to_string(::getpid()) + "-" + info->name();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto token =
        json::Marshal(api::AuthToken{.TokenType = "Bearer", .ExpiresAt = now.count() + 3600, .AccessToken = "tok"});
    ASSERT_TRUE(redis_->HSet(ctx_, "authToken", {Value(project_), Value(*token)}));
    config::C.API = api::Config{};
    config::C.API.Services.Core = core_.Addr();
    core_.On("GET", "/core/data/query", Reply{.body = R"({"results":[{"series":[{"name":"m","columns":["time","v"],
        "values":[["2026-12-14T10:00:03Z",30],["2026-12-14T10:00:02Z",20],["2026-12-14T10:00:01Z",10]]}]}]})"});

    auto model = std::make_shared<model::PreData>();
    model->RedisDB = redis_;
    model->DB = mongo_;
    pre_data_ = std::make_unique<PreData>(model, nullptr, nullptr);
  }
  void TearDown() override {
    if (redis_) {
      (void)redis_->HDel(ctx_, "authToken", {project_});
      for (const char* suffix : {"node", "node/lock", "m1/model", "m1/model/lock"}) {
        (void)redis_->Del(ctx_, {project_ + "/" + suffix});
      }
    }
    if (release_mongo_) release_mongo_();
    if (release_redis_) release_redis_();
  }

  void CacheAsset(const std::string& id, const std::string& text) {
    ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/node", {Value(id), Value(text)}));
  }
  // Settings asking for `preType` of the (asset, tag) pairs.
  static Value Settings(const std::vector<std::pair<std::string, std::string>>& tags, Value preType) {
    Value list = Value::array();
    for (const auto& [asset, tag] : tags) list.push_back({{"id", tag}, {"name", "n"}, {"node", {{"id", asset}}}});
    return {{"tags", list}, {"preType", std::move(preType)}};
  }
  static Value AllPositions() { return Value{"first", "second", "third"}; }

  Context ctx_ = Context::Background();
  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<mongodb::Client> mongo_;
  ReleaseFunc release_redis_, release_mongo_;
  fakes::core::CoreDouble core_;
  std::string project_;
  std::unique_ptr<PreData> pre_data_;
};

TEST_F(JobHandlerTest, AnswersEveryTagWhoseAssetCanBeRead) {
  testing_support::LogCapture logs;
  CacheAsset("a1", R"({"id":"a1","model":"m1"})");
  CacheAsset("bad", R"({"id":"bad","model":5})");  // does not fit the record
  ASSERT_TRUE(mongodb::SaveOne(ctx_, mongo_->Collection(project_, "node"), Value{{"id", "a2"}, {"model", "m1"}}));

  auto result = pre_data_->HandlePrevData(
      ctx_, project_, Settings({{"a1", "t1"}, {"bad", "t9"}, {"a2", "t1"}, {"a1", "t2"}}, AllPositions()));
  ASSERT_TRUE(result) << result.error().Text();

  const Value positions = {{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};
  ASSERT_EQ(result->size(), 2u) << result->dump();
  const Value& a1 = (*result)["a1"];
  EXPECT_EQ(a1["t1"], positions);
  EXPECT_EQ(a1["t2"], positions);
  EXPECT_EQ(a1["#$node"], (Value{{"id", "a1"}, {"_tableName", "node"}}));
  EXPECT_TRUE(a1["time"].is_number_integer());
  EXPECT_EQ((*result)["a2"]["t1"], positions);
  EXPECT_FALSE(result->contains("bad"));

  // The asset found only in MongoDB is now cached; the unreadable one was logged once for its tag.
  EXPECT_EQ(redis_->HGet(ctx_, project_ + "/node", "a2").value_or("<none>"), R"({"id":"a2","model":"m1"})");
  int logged = 0;
  for (const auto& line : logs.Lines()) {
    if (line.msg.starts_with("查询资产(bad)缓存失败:")) {
      ++logged;
      EXPECT_THAT(line.msg, HasSubstr(",project:" + project_));
      EXPECT_EQ(line.level, "error");
    }
  }
  EXPECT_EQ(logged, 1);

  // Three windows were missing: three store queries. A second run makes none.
  EXPECT_EQ(core_.Requests().size(), 3u);
  auto again = pre_data_->HandlePrevData(ctx_, project_, Settings({{"a1", "t1"}, {"a2", "t1"}}, AllPositions()));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)["a1"]["t1"], positions);
  EXPECT_EQ(core_.Requests().size(), 3u);
}

// While live data is stopped, windows would not move: every window is dropped, none is
// stored, and each job asks the store; once it resumes, windows are kept again. The answers
// are counted by where they came from.
TEST_F(JobHandlerTest, LiveDataLossDropsWindowsUntilItResumes) {
  testing_support::LogCapture logs;
  auto counted = std::make_shared<metrics::Metrics>();
  auto model = std::make_shared<model::PreData>();
  model->RedisDB = redis_;
  model->DB = mongo_;
  PreData service(model, nullptr, nullptr, counted);
  CacheAsset("a1", R"({"id":"a1","model":"m1"})");
  const Value settings = Settings({{"a1", "t1"}}, AllPositions());
  const Value positions = {{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};
  auto ask = [&] {
    auto result = service.HandlePrevData(ctx_, project_, settings);
    EXPECT_TRUE(result) << result.error().Text();
    return result ? (*result)["a1"]["t1"] : Value();
  };
  auto& windows = config::GlobalTagValCache();

  EXPECT_EQ(ask(), positions);
  EXPECT_EQ(ask(), positions);
  EXPECT_EQ(core_.Requests().size(), 1u);  // the second answer came from the window

  service.OnLiveDataState(false, "connection lost", std::chrono::milliseconds(0));
  EXPECT_EQ(windows.WindowCount(), 0u);
  EXPECT_EQ(ask(), positions);
  EXPECT_EQ(ask(), positions);
  EXPECT_EQ(core_.Requests().size(), 3u);  // no window kept while live data is stopped
  EXPECT_EQ(windows.WindowCount(), 0u);

  service.OnLiveDataState(true, "", std::chrono::milliseconds(5000));
  EXPECT_EQ(ask(), positions);
  EXPECT_EQ(ask(), positions);
  EXPECT_EQ(core_.Requests().size(), 4u);
  EXPECT_EQ(windows.WindowCount(), 1u);

  EXPECT_EQ(counted->tags_answered_store.Value(), 4u);
  EXPECT_EQ(counted->tags_answered_window.Value(), 2u);
  EXPECT_EQ(counted->history_lookups_ok.Value(), 4u);
  EXPECT_EQ(counted->history_lookup_duration.Read().count, 4u);
  EXPECT_EQ(counted->asset_reads_redis.Value(), 6u);

  bool stopped = false, resumed = false;
  for (const auto& line : logs.Lines()) {
    stopped |=
        line.level == "warning" && line.msg.starts_with("live data stopped (connection lost): 1 windows dropped");
    resumed |= line.level == "info" && line.msg == "live data resumed after 5.0s: 1 windows had been dropped";
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(resumed);
}

TEST_F(JobHandlerTest, PositionsFollowTheWindow) {
  CacheAsset("a1", R"({"id":"a1","model":"m1"})");
  auto& windows = config::GlobalTagValCache();
  config::StoreWithProjectInterface(project_, "a1|two", {Value(1), Value(2)}, windows);
  config::StoreWithProjectInterface(project_, "a1|one", {Value(7)}, windows);
  config::StoreWithProjectInterface(project_, "a1|none", {}, windows);

  struct Case {
    const char* name;
    Value preType;
    Value two, one, none;
  } cases[] = {
      {"all", AllPositions(), {{"first", 2}, {"second", 2}}, {{"first", 7}}, Value::object()},
      {"unknown and repeated", {"fourth", "first", "first"}, {{"first", 2}}, {{"first", 7}}, Value::object()},
      {"only unknown", {"fourth"}, Value::object(), Value::object(), Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result =
        pre_data_->HandlePrevData(ctx_, project_, Settings({{"a1", "two"}, {"a1", "one"}, {"a1", "none"}}, c.preType));
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ((*result)["a1"]["two"], c.two);
    EXPECT_EQ((*result)["a1"]["one"], c.one);
    EXPECT_EQ((*result)["a1"]["none"], c.none);
  }
  EXPECT_TRUE(core_.Requests().empty());
}

TEST_F(JobHandlerTest, SettingsThatDoNotFitFailAndReadNothing) {
  auto result = pre_data_->HandlePrevData(ctx_, project_, Value{{"tags", "t1"}, {"preType", AllPositions()}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "json: cannot unmarshal string into field tags of type list");
  EXPECT_TRUE(core_.Requests().empty());

  auto empty = pre_data_->HandlePrevData(ctx_, project_, Value{{"tags", Value::array()}});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace morvath::app::bll
