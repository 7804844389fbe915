// History lookups shared between jobs, against the stack's Redis, the MongoDB test server
// and the core REST double: one request per key however many jobs wait for it, a job that
// gives up does not fail the others, and a lookup nobody waits for leaves its thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "internal/app/bll/job_handler.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "service/api/client.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/client.h"
#include "service/util/mutex.h"
#include "tests/bll/log_capture.h"
#include "tests/fakes/core/core_double.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using fakes::core::Reply;
using namespace std::chrono_literals;

constexpr const char* kAnswer =
    R"({"results":[{"series":[{"values":[["2026-12-14T10:00:02Z",2],["2026-12-14T10:00:01Z",1]]}]}]})";

// Holds the core double's answers until opened (or until a safety limit, so that a
// service that never gets there fails instead of hanging).
class Gate {
 public:
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void Wait() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    MutexLock lock(mu_);
    while (!open_ && std::chrono::steady_clock::now() < until) cv_.WaitUntil(lock, until);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
};

// Waits (up to a safety limit) until `done` holds; returns whether it did.
template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class SharedLookupTest : public ::testing::Test {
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
    project_ = "shared-" + std::to_string(::getpid()) + "-" + info->name();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto token =
        json::Marshal(api::AuthToken{.TokenType = "Bearer", .ExpiresAt = now.count() + 3600, .AccessToken = "tok"});
    ASSERT_TRUE(redis_->HSet(ctx_, "authToken", {Value(project_), Value(*token)}));
    ASSERT_TRUE(redis_->HSet(ctx_, project_ + "/node", {Value("a1"), Value(R"({"id":"a1","model":"m1"})")}));
  }
  void TearDown() override {
    core_.Stop();
    service_.reset();
    if (lookups_) lookups_->Shutdown();
    if (redis_) {
      (void)redis_->HDel(ctx_, "authToken", {project_});
      for (const char* suffix : {"node", "node/lock"}) (void)redis_->Del(ctx_, {project_ + "/" + suffix});
    }
    if (release_mongo_) release_mongo_();
    if (release_redis_) release_redis_();
  }

  void StartService(std::size_t lookup_threads) {
    lookups_ = std::make_shared<ThreadPool>(lookup_threads);
    auto model = std::make_shared<model::PreData>();
    model->RedisDB = redis_;
    model->DB = mongo_;
    PreDataOptions options{.windows = windows_, .model = std::move(model), .metrics = metrics_, .lookups = lookups_};
    options.api.Services.Core = core_.Addr();
    service_ = std::make_unique<PreData>(std::move(options));
  }
  static Value Settings(const std::vector<std::string>& tags) {
    Value list = Value::array();
    for (const auto& tag : tags) list.push_back({{"id", tag}, {"name", "n"}, {"node", {{"id", "a1"}}}});
    return {{"tags", list}, {"preType", {"first", "second", "third"}}};
  }
  const SharedLookups& Lookups() const { return service_->Jobs().Lookups(); }

  Context ctx_ = Context::Background();
  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<mongodb::Client> mongo_;
  ReleaseFunc release_redis_, release_mongo_;
  fakes::core::CoreDouble core_;
  std::string project_;
  std::shared_ptr<config::TagValCache> windows_ = std::make_shared<config::TagValCache>();
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::shared_ptr<ThreadPool> lookups_;
  std::unique_ptr<PreData> service_;
};

// 40 jobs at once on the same 10 cold tags: one request per tag, every job answered.
TEST_F(SharedLookupTest, ManyJobsOnTheSameTagsSendOneRequestPerKey) {
  constexpr int kJobs = 40;
  const std::vector<std::string> tags = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
  StartService(16);
  Gate gate;
  core_.SetResponder([&](const fakes::core::RecordedRequest&) {
    gate.Wait();
    return Reply{.body = kAnswer};
  });

  std::vector<std::future<Result<Value>>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::async(std::launch::async, [&] {
      return service_->HandlePrevData(Context::Background().WithTimeout(30s), project_, Settings(tags));
    }));
  }
  // Every job waits for all ten keys before any answer is let through.
  EXPECT_TRUE(Eventually([&] { return Lookups().Waiters() == kJobs * tags.size(); })) << Lookups().Waiters();
  EXPECT_EQ(Lookups().InFlight(), tags.size());
  gate.Open();

  const Value positions = {{"first", 2.0}, {"second", 2.0}};
  for (auto& job : jobs) {
    auto result = job.get();
    ASSERT_TRUE(result) << result.error().Text();
    for (const auto& tag : tags) EXPECT_EQ((*result)["a1"][tag], positions) << tag;
  }
  std::map<std::string, int> asked;
  for (const auto& request : core_.Requests()) {
    auto query = json::Parse(request.Param("query").value_or(""));
    ASSERT_TRUE(query && query->is_array() && !query->empty());
    ++asked[(*query)[0]["fields"][0].get<std::string>()];
  }
  EXPECT_EQ(asked.size(), tags.size());
  for (const auto& [field, times] : asked) EXPECT_EQ(times, 1) << field;
  EXPECT_EQ(metrics_->history_lookups_ok.Value(), tags.size());
  EXPECT_EQ(metrics_->tags_answered_store.Value(), kJobs * tags.size());
  EXPECT_EQ(Lookups().InFlight(), 0u);
}

// A job that gives up at its deadline leaves the shared call to the job still waiting,
// which gets the answer; each job writes the lines of its own tags: the row line of the
// answer and, for the one that gave up, its deadline.
TEST_F(SharedLookupTest, AJobLeavingAtItsDeadlineDoesNotFailTheOthers) {
  testing_support::LogCapture logs;
  StartService(4);
  Gate gate;
  core_.SetResponder([&](const fakes::core::RecordedRequest&) {
    gate.Wait();
    // One row without a value: each job that receives the answer logs its line.
    return Reply{.body = R"({"results":[{"series":[{"values":[["2026-12-14T10:00:02Z",2],["x",null]]}]}]})"};
  });

  auto patient = std::async(std::launch::async, [&] {
    return service_->HandlePrevData(Context::Background().WithTimeout(30s), project_, Settings({"t1"}));
  });
  ASSERT_TRUE(Eventually([&] { return Lookups().Waiters() == 1; }));
  auto hasty = service_->HandlePrevData(Context::Background().WithTimeout(200ms), project_, Settings({"t1"}));
  ASSERT_TRUE(hasty) << hasty.error().Text();
  EXPECT_TRUE(hasty->empty()) << hasty->dump();
  EXPECT_EQ(Lookups().InFlight(), 1u);  // still running for the patient job
  gate.Open();

  auto result = patient.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ((*result)["a1"]["t1"], (Value{{"first", 2.0}}));
  EXPECT_EQ(core_.Requests().size(), 1u);
  EXPECT_EQ(metrics_->history_lookups_ok.Value(), 1u);
  EXPECT_EQ(metrics_->history_lookups_error.Value(), 0u);

  std::vector<std::string> lines;
  for (const auto& line : logs.Lines()) {
    if (line.level == "error") lines.push_back(line.msg);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "查询资产(a1)前几项值失败:context deadline exceeded,project:" + project_,
                       "无对应时序数据值:",
                   }));
}

// A job cancelled while its lookup waits for the core service (as a drain that abandons
// it does): the lookup ends, and the pool's only thread is free again while the double
// still holds the request.
TEST_F(SharedLookupTest, AnAbandonedLookupLeavesItsThread) {
  StartService(1);
  core_.On("GET", "/core/data/query", Reply{.body = kAnswer, .delay = 60s});

  auto [job_ctx, cancel] = Context::Background().WithTimeout(60s).WithCancel();
  auto job = std::async(std::launch::async,
                        [&, ctx = job_ctx] { return service_->HandlePrevData(ctx, project_, Settings({"t1"})); });
  ASSERT_TRUE(Eventually([&] { return core_.InFlight() == 1; }));
  cancel();
  auto result = job.get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->empty()) << result->dump();

  auto idle = std::async(std::launch::async, [pool = lookups_] { pool->WaitIdle(); });
  EXPECT_EQ(idle.wait_for(20s), std::future_status::ready) << "the lookup still holds the pool's thread";
  EXPECT_EQ(core_.InFlight(), 1);  // the double has not answered: the thread left on its own
  EXPECT_EQ(metrics_->history_lookups_error.Value(), 1u);
  EXPECT_EQ(Lookups().InFlight(), 0u);
  // A later job asks again.
  core_.On("GET", "/core/data/query", Reply{.body = kAnswer});
  auto again = service_->HandlePrevData(Context::Background().WithTimeout(30s), project_, Settings({"t1"}));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)["a1"]["t1"], (Value{{"first", 2.0}, {"second", 2.0}}));
}

// A drain that abandons a job whose lookup waits for the core service cancels the job's
// calls: the lookup pool's only thread is free again while the double still holds the
// request.
TEST_F(SharedLookupTest, ADrainThatAbandonsAJobEndsItsLookup) {
  fakes::gateway::GatewayDouble gateway;
  ASSERT_TRUE(gateway.Start());
  morvath::config::Zeebe zeebe_cfg;
  zeebe_cfg.GatewayAddress = gateway.Address();
  zeebe_cfg.UsePlaintextConnection = true;
  auto zb = zeebe::NewZeebe(zeebe_cfg);
  ASSERT_TRUE(zb) << zb.error().Text();
  core_.On("GET", "/core/data/query", Reply{.body = kAnswer, .delay = 60s});

  lookups_ = std::make_shared<ThreadPool>(1);
  auto model = std::make_shared<model::PreData>();
  model->RedisDB = redis_;
  model->DB = mongo_;
  model->ZBClient = zb->component;
  PreDataOptions options{.windows = windows_, .model = std::move(model), .metrics = metrics_, .lookups = lookups_};
  options.api.Services.Core = core_.Addr();
  service_ = std::make_unique<PreData>(std::move(options));
  service_->JobHandler();

  zeebe::ActivatedJob job;
  job.Type = "prevData";
  job.BpmnProcessId = "drain";
  job.ElementId = "Task_1";
  job.Retries = 3;
  job.CustomHeaders = Value{{"config", Settings({"t1"}).dump()}}.dump();
  job.Variables = Value{{"#project", project_}}.dump();
  gateway.AddJob(job);
  ASSERT_TRUE(Eventually([&] { return core_.InFlight() == 1; }));

  EXPECT_EQ(service_->DrainJobs(std::chrono::steady_clock::now() + 200ms), 1);
  auto idle = std::async(std::launch::async, [pool = lookups_] { pool->WaitIdle(); });
  EXPECT_EQ(idle.wait_for(20s), std::future_status::ready) << "the abandoned job's lookup still holds the thread";
  EXPECT_EQ(core_.InFlight(), 1);  // the double has not answered: the lookup left on its own
  EXPECT_TRUE(Eventually([&] { return metrics_->history_lookups_error.Value() == 1; }));
  // The abandoned job's frame then completes the job (its tag left out), too late for the
  // drain, and fails it when that is refused: both commands are lost, and the handler has
  // returned.
  EXPECT_TRUE(Eventually([&] { return metrics_->job_commands_lost.Value() == 2; }))
      << metrics_->job_commands_lost.Value();
  EXPECT_TRUE(gateway.Completions().empty());
  service_.reset();
  zb->release();
  gateway.Stop();
}

}  // namespace
}  // namespace morvath::app::bll
