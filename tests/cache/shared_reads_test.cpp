// Shared asset record reads: concurrent reads of one record are one store read, a waiter
// leaving at its deadline does not end the read for the others, a read runs under the
// context of the caller running it (and again under a remaining waiter's when that one
// leaves), and the read ends when its last waiter leaves. Redis is a gated double; MongoDB
// (not reached: Redis answers every record) is the test server of scripts/stack. Over a
// stopped MongoDB (a private test server, SIGSTOP) with the stack's Redis, a cancelled read
// ends with its caller and a record Redis holds never waits for another's MongoDB read.
#include "service/init/cache/node/shared_reads.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "service/init/redisdb/redisdb.h"
#include "tests/support/gated_redis.h"
#include "tests/support/private_mongo.h"
#include "tests/support/stack_env.h"

namespace morvath::cache::node {
namespace {

using namespace std::chrono_literals;
using testing_support::GatedRedis;

bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
  return done();
}

class SharedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Mongo cfg;
    cfg.Addr = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
    cfg.PoolSize = 2;
    auto mongo = mongodb::NewMongoDB(cfg);
    ASSERT_TRUE(mongo) << "MongoDB test server not reachable, run scripts/stack up: " << mongo.error().Text();
    mongo_ = *mongo;
    reads_ = std::make_unique<SharedReads>(redis_, mongo_.component, metrics_);
  }
  void TearDown() override {
    redis_->Open();
    reads_.reset();
    if (mongo_.release) mongo_.release();
  }

  std::shared_ptr<GatedRedis> redis_ = std::make_shared<GatedRedis>();
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  Built<std::shared_ptr<mongodb::Client>> mongo_;
  std::unique_ptr<SharedReads> reads_;
};

TEST_F(SharedReadsTest, ConcurrentReadsOfOneAssetFromJobsAndLiveChecksAreOneRead) {
  // Half the callers read as a job does (GetMany of several assets), half as a live check
  // does (Get of one): every one of them names asset "a1".
  constexpr int kCallers = 16;
  std::vector<std::thread> callers;
  std::vector<std::string> models(kCallers);
  // The first caller (a job) starts the read of "a1" and "a2"; the others join it.
  for (int i = 0; i < kCallers; ++i) {
    if (i == 1) ASSERT_TRUE(Eventually([&] { return redis_->Entered() == 1; }));
    callers.emplace_back([&, i] {
      Context ctx = Context().WithTimeout(30s);
      if (i % 2 == 0) {
        auto records = reads_->GetMany(ctx, "p1", {"a1", "a2"});
        if (records[0] && records[1]) models[i] = records[0]->Model + "/" + records[0]->ID;
      } else {
        entity::Node node;
        if (reads_->Get(ctx, "p1", "a1", node)) models[i] = node.Model + "/" + node.ID;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return reads_->Waiting() == kCallers; }));
  redis_->Open();
  for (auto& t : callers) t.join();
  EXPECT_THAT(models, ::testing::Each("m1/a1"));
  // One read for "a1" and "a2" together, none per caller.
  EXPECT_EQ(redis_->Entered(), 1);
  EXPECT_EQ(reads_->ReadsStarted(), 1u);
  EXPECT_EQ(metrics_->asset_reads_redis.Value(), 2u);
}

TEST_F(SharedReadsTest, AWaiterLeavingAtItsDeadlineDoesNotEndTheReadForTheOthers) {
  std::optional<Status> patient;
  std::thread late([&] {
    entity::Node node;
    patient = reads_->Get(Context().WithTimeout(30s), "p1", "a1", node);
    if (*patient && node.Model != "m1") patient = Fail("wrong record: " + node.Model);
  });
  ASSERT_TRUE(Eventually([&] { return reads_->Waiting() == 1; }));
  entity::Node node;
  auto hasty = reads_->Get(Context().WithTimeout(50ms), "p1", "a1", node);  // joins, then leaves
  ASSERT_FALSE(hasty);
  EXPECT_TRUE(hasty.error().Is(ErrorKind::kDeadlineExceeded)) << hasty.error().Text();

  redis_->Open();
  late.join();
  ASSERT_TRUE(patient.has_value());
  EXPECT_TRUE(*patient) << patient->error().Text();
  EXPECT_EQ(redis_->Entered(), 1);
  EXPECT_EQ(redis_->Abandoned(), 0);
}

TEST_F(SharedReadsTest, TheReadOfALaterWaiterOutlivesTheFirstWaitersDeadline) {
  // The read starts bounded by its first waiter (1 s); a waiter joining with 30 s keeps it
  // going: read again up to the later deadline, then answered.
  std::optional<Status> first;
  std::thread starter([&] {
    entity::Node node;
    first = reads_->Get(Context().WithTimeout(1s), "p1", "a1", node);
  });
  ASSERT_TRUE(Eventually([&] { return redis_->Entered() == 1; }));
  std::optional<Status> second;
  std::thread joiner([&] {
    entity::Node node;
    second = reads_->Get(Context().WithTimeout(30s), "p1", "a1", node);
  });
  ASSERT_TRUE(Eventually([&] { return reads_->Waiting() == 2; }));
  EXPECT_EQ(redis_->Entered(), 1);  // joined the read in flight
  starter.join();
  ASSERT_FALSE(*first);
  ASSERT_TRUE(Eventually([&] { return redis_->Entered() == 2 && redis_->Waiting() == 1; }));
  redis_->Open();
  joiner.join();
  EXPECT_TRUE(*second) << second->error().Text();
  EXPECT_EQ(reads_->ReadsStarted(), 2u);
}

// The read again for a waiter who joined later runs under that waiter's context: its
// cancel (a drain abandoning the job; no deadline at all) ends it.
TEST_F(SharedReadsTest, AReadAgainEndsWithTheWaiterRunningIt) {
  std::thread starter([&] {
    entity::Node node;
    EXPECT_FALSE(reads_->Get(Context().WithTimeout(300ms), "p1", "a1", node));
  });
  ASSERT_TRUE(Eventually([&] { return redis_->Entered() == 1; }));
  auto [ctx, cancel] = Context().WithCancel();
  std::optional<Status> joined;
  std::thread joiner([&, ctx = ctx] {
    entity::Node node;
    joined = reads_->Get(ctx, "p1", "a1", node);
  });
  starter.join();
  // The joiner reads again, on its own thread and context, and waits at the gate.
  ASSERT_TRUE(Eventually([&] { return redis_->Entered() == 2 && redis_->Waiting() == 1; }));
  cancel();
  joiner.join();
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(*joined);
  EXPECT_TRUE(joined->error().Is(ErrorKind::kCanceled)) << joined->error().Text();
  EXPECT_TRUE(Eventually([&] { return redis_->Abandoned() == 2 && redis_->Waiting() == 0; }));
  EXPECT_EQ(reads_->ReadsStarted(), 2u);
}

TEST_F(SharedReadsTest, TheReadEndsWhenItsLastWaiterLeaves) {
  entity::Node node;
  auto st = reads_->Get(Context().WithTimeout(100ms), "p1", "a1", node);
  ASSERT_FALSE(st);
  // Nobody waits any more: the read sees its context end at the gate and returns.
  EXPECT_TRUE(Eventually([&] { return redis_->Abandoned() == 1; }));
  EXPECT_EQ(redis_->Waiting(), 0);

  // A cancelled caller leaves as well (woken by the cancel), and so does its read.
  auto [ctx, cancel] = Context().WithCancel();
  std::optional<Status> cancelled;
  std::thread caller([&, ctx = ctx] {
    entity::Node n;
    cancelled = reads_->Get(ctx, "p1", "a2", n);
  });
  ASSERT_TRUE(Eventually([&] { return redis_->Entered() == 2; }));
  cancel();
  caller.join();
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(ErrorKind::kCanceled)) << cancelled->error().Text();
  EXPECT_TRUE(Eventually([&] { return redis_->Abandoned() == 2; }));

  // Later reads start anew and are answered.
  redis_->Open();
  ASSERT_TRUE(reads_->Get(Context().WithTimeout(30s), "p1", "a1", node));
  EXPECT_EQ(node.Model, "m1");
}

TEST(SharedReadsOverStoppedMongo, ACancelledReadEndsAndRecordsRedisHoldsNeverWaitForIt) {
  morvath::testing::PrivateMongo mongo;
  ASSERT_TRUE(mongo.ready()) << mongo.Output();
  config::Redis redis_cfg;
  redis_cfg.Addrs = {stack::RedisAddr()};
  auto redis = redisdb::NewRedisDB(redis_cfg);
  ASSERT_TRUE(redis) << "Redis not reachable, run scripts/stack up: " << redis.error().Text();
  config::Mongo mongo_cfg;
  // A wait that the context does not end lasts until the socket time-out (30 s).
  mongo_cfg.Addr = mongo.Uri() + "/?serverSelectionTimeoutMS=20000&socketTimeoutMS=30000";
  mongo_cfg.PoolSize = 2;
  mongo_cfg.HeartbeatInterval = 60;  // the monitor sends nothing while the server is stopped
  auto db = mongodb::NewMongoDB(mongo_cfg);
  ASSERT_TRUE(db) << db.error().Text();

  // "held" is in Redis; "absent" is in neither store, so its read goes on to MongoDB.
  const std::string project = fmt::format("srm_{}_{:08x}", getpid(), std::random_device()());
  const std::string table = project + "/node";
  ASSERT_TRUE(redis->component->HSet(Context().WithTimeout(10s), table,
                                     {Value("held"), Value(R"({"id":"held","model":"m1"})")}));
  {
    SharedReads reads(redis->component, db->component, nullptr);
    mongo.Pause();

    // A job reads "held" and "absent" in one batch: "held" comes from Redis at once and a
    // caller waiting for it alone gets it while "absent" still waits on MongoDB.
    auto [job_ctx, cancel_job] = Context().WithTimeout(60s).WithCancel();
    std::vector<Result<entity::Node>> job_records;
    std::thread job([&, ctx = job_ctx] { job_records = reads.GetMany(ctx, project, {"held", "absent"}); });
    EXPECT_TRUE(Eventually([&] { return mongo.Unanswered() >= 1; }));
    entity::Node early;
    auto early_st = reads.Get(Context().WithTimeout(10s), project, "held", early);
    EXPECT_TRUE(early_st) << early_st.error().Text();
    EXPECT_EQ(early.ID, "held");
    cancel_job();
    job.join();
    ASSERT_EQ(job_records.size(), 2u);
    EXPECT_TRUE(job_records[0]);
    ASSERT_FALSE(job_records[1]);
    EXPECT_TRUE(job_records[1].error().Is(ErrorKind::kCanceled)) << job_records[1].error().Text();

    auto [ctx, cancel] = Context().WithTimeout(60s).WithCancel();
    std::optional<Status> left;
    std::thread waiter([&, ctx = ctx] {
      entity::Node node;
      left = reads.Get(ctx, project, "absent", node);
    });
    // The read of "absent" waits on MongoDB (its request unread there) when its only waiter leaves.
    EXPECT_TRUE(Eventually([&] { return mongo.Unanswered() >= 2; }));
    cancel();
    waiter.join();
    ASSERT_TRUE(left.has_value());
    ASSERT_FALSE(*left);
    EXPECT_TRUE(left->error().Is(ErrorKind::kCanceled)) << left->error().Text();

    // Well before the socket time-out.
    entity::Node held;
    auto st = reads.Get(Context().WithTimeout(10s), project, "held", held);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(held.ID, "held");
    EXPECT_EQ(held.Model, "m1");
    EXPECT_EQ(reads.ReadsStarted(), 4u);
    EXPECT_GE(mongo.Unanswered(), 1) << "MongoDB was still stopped";
    mongo.Resume();
  }
  EXPECT_TRUE(redis->component->Del(Context().WithTimeout(10s), {table}));
  db->release();
  redis->release();
}

}  // namespace
}  // namespace morvath::cache::node
