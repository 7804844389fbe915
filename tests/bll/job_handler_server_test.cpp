// The "prevData" business handler against the stack's Redis, the MongoDB test server and
// the core REST double: asset reads, windows filled from the store, positions, merging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/app/bll/pre_data.h"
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
    core_.SetResponder([](const fakes::core::RecordedRequest&) {
      return Reply{.body = R"({"results":[{"series":[{"name":"m","columns":["time","v"],
        "values":[["2026-12-14T10:00:03Z",30],["2026-12-14T10:00:02Z",20],["2026-12-14T10:00:01Z",10]]}]}]})"};
    });

    pre_data_ = std::make_unique<PreData>(Options());
  }
  // The service's settings: the stack's stores, the core double, the test's window store
  // and lookup pool (the assembly's size).
  PreDataOptions Options() {
    auto model = std::make_shared<model::PreData>();
    model->RedisDB = redis_;
    model->DB = mongo_;
    PreDataOptions options{.windows = windows_, .model = std::move(model), .lookups = lookups_};
    options.api.Services.Core = core_.Addr();
    return options;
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
  std::shared_ptr<config::TagValCache> windows_ = std::make_shared<config::TagValCache>();
  std::shared_ptr<ThreadPool> lookups_ = std::make_shared<ThreadPool>(16);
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
  PreDataOptions options = Options();
  options.metrics = counted;
  PreData service(std::move(options));
  CacheAsset("a1", R"({"id":"a1","model":"m1"})");
  const Value settings = Settings({{"a1", "t1"}}, AllPositions());
  const Value positions = {{"first", 30.0}, {"second", 20.0}, {"third", 10.0}};
  auto ask = [&] {
    auto result = service.HandlePrevData(ctx_, project_, settings);
    EXPECT_TRUE(result) << result.error().Text();
    return result ? (*result)["a1"]["t1"] : Value();
  };
  auto& windows = *windows_;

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

// The tag a history query asks for (its one field, unquoted).
std::string QueriedTag(const fakes::core::RecordedRequest& request) {
  auto query = json::Parse(request.Param("query").value_or(""));
  if (!query || !query->is_array() || query->empty()) return "";
  const Value& fields = (*query)[0].value("fields", Value::array());
  if (fields.empty() || !fields[0].is_string()) return "";
  std::string field = fields[0].get<std::string>();
  return field.size() >= 2 ? field.substr(1, field.size() - 2) : field;
}

// A job's cold tags: each distinct window key is asked of the store once, all of them at
// once; the error lines, counts and windows kept are those of the tags taken in order,
// whatever order the lookups finish in.
TEST_F(JobHandlerTest, ColdTagsAreLookedUpOncePerKeyAllAtOnce) {
  testing_support::LogCapture logs;
  auto counted = std::make_shared<metrics::Metrics>();
  PreDataOptions options = Options();
  options.metrics = counted;
  PreData service(std::move(options));
  CacheAsset("a1", R"({"id":"a1","model":"m1"})");
  CacheAsset("bad", R"({"id":"bad","model":5})");

  // Every lookup is held until all 12 distinct keys are in flight together (a safety limit
  // keeps a service that never gets there from hanging). t4 and t9 fail; t9, first in the
  // job, fails last.
  constexpr int kDistinct = 12;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  core_.SetResponder([&](const fakes::core::RecordedRequest& request) {
    {
      std::unique_lock lock(gate_mu);
      gate_cv.notify_all();
      gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return open || core_.InFlight() >= kDistinct; });
      open = true;
      gate_cv.notify_all();
    }
    const std::string tag = QueriedTag(request);
    if (tag == "t4" || tag == "t9") {
      return Reply{.status = 500, .body = tag + " failed", .delay = std::chrono::milliseconds(tag == "t9" ? 400 : 100)};
    }
    return Reply{
        .body = R"({"results":[{"series":[{"values":[["2026-12-14T10:00:02Z",2],["2026-12-14T10:00:01Z",1]]}]}]})",
        .delay = std::chrono::milliseconds(100)};
  });

  std::vector<std::pair<std::string, std::string>> tags = {{"a1", "t9"}, {"a1", "t0"}, {"bad", "t0"}};
  for (const char* t : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t10", "t11"}) tags.emplace_back("a1", t);
  tags.insert(tags.end(), {{"a1", "t2"}, {"a1", "t9"}});
  auto result = service.HandlePrevData(ctx_, project_, Settings(tags, AllPositions()));
  ASSERT_TRUE(result) << result.error().Text();

  std::map<std::string, int> asked;
  for (const auto& request : core_.Requests()) ++asked[QueriedTag(request)];
  EXPECT_EQ(asked.size(), 12u);
  for (const auto& [tag, times] : asked) EXPECT_EQ(times, 1) << tag;
  EXPECT_EQ(core_.PeakInFlight(), kDistinct);

  std::vector<std::string> errors;
  for (const auto& line : logs.Lines()) {
    if (line.msg.starts_with("查询资产(")) errors.push_back(line.msg);
  }
  const std::string in_project = ",project:" + project_;
  EXPECT_THAT(errors, ::testing::ElementsAre("查询资产(a1)前几项值失败:t9 failed" + in_project,
                                             ::testing::StartsWith("查询资产(bad)缓存失败:"),
                                             "查询资产(a1)前几项值失败:t4 failed" + in_project,
                                             "查询资产(a1)前几项值失败:t9 failed" + in_project));

  const Value positions = {{"first", 2.0}, {"second", 2.0}};
  const Value& a1 = (*result)["a1"];
  for (const char* t : {"t0", "t1", "t2", "t3", "t5", "t6", "t7", "t8", "t10", "t11"}) EXPECT_EQ(a1[t], positions) << t;
  EXPECT_FALSE(a1.contains("t4"));
  EXPECT_FALSE(a1.contains("t9"));
  EXPECT_FALSE(result->contains("bad"));
  EXPECT_EQ(windows_->WindowCount(), 10u);
  EXPECT_EQ(config::LoadWithProject(project_, "a1|t2", *windows_), (config::Window{Value(1.0), Value(2.0)}));

  EXPECT_EQ(counted->history_lookups_ok.Value(), 10u);
  EXPECT_EQ(counted->history_lookups_error.Value(), 2u);
  EXPECT_EQ(counted->history_lookup_duration.Read().count, 12u);
  EXPECT_EQ(counted->tags_answered_store.Value(), 11u);  // t2 twice
  EXPECT_EQ(counted->tags_answered_window.Value(), 0u);
  EXPECT_EQ(counted->tags_left_out_history.Value(), 3u);  // t9 twice
  EXPECT_EQ(counted->tags_left_out_asset.Value(), 1u);
}

// The job's deadline bounds its lookups: those still running are left out with the
// deadline's text, and finish later on what they share (the service and its window store
// are gone by then), keeping no window.
TEST_F(JobHandlerTest, LookupsStillRunningAtTheDeadlineAreLeftOut) {
  testing_support::LogCapture logs;
  auto counted = std::make_shared<metrics::Metrics>();
  auto service = [&] {
    PreDataOptions options = Options();
    options.metrics = counted;
    return std::make_unique<PreData>(std::move(options));
  }();
  CacheAsset("a1", R"({"id":"a1","model":"m1"})");
  core_.On("GET", "/core/data/query", Reply{.body = R"({"results":[]})", .delay = std::chrono::seconds(3)});

  const Context job = Context::Background().WithTimeout(std::chrono::milliseconds(500));
  auto result = service->HandlePrevData(job, project_, Settings({{"a1", "t1"}, {"a1", "t2"}}, AllPositions()));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->empty()) << result->dump();
  int left_out = 0;
  for (const auto& line : logs.Lines()) {
    left_out += line.msg == "查询资产(a1)前几项值失败:context deadline exceeded,project:" + project_;
  }
  EXPECT_EQ(left_out, 2);
  EXPECT_EQ(counted->tags_left_out_history.Value(), 2u);

  std::weak_ptr<config::TagValCache> windows = windows_;
  service.reset();
  pre_data_.reset();
  windows_.reset();
  EXPECT_TRUE(windows.expired());
  lookups_->WaitIdle();  // the lookups in flight end with the core double's answer
  const auto asked = core_.Requests().size();
  EXPECT_LE(asked, 2u);
  EXPECT_EQ(counted->history_lookups_ok.Value() + counted->history_lookups_error.Value(), asked);
}

TEST_F(JobHandlerTest, PositionsFollowTheWindow) {
  CacheAsset("a1", R"({"id":"a1","model":"m1"})");
  auto& windows = *windows_;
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
