// The MongoDB connector against the in-memory MongoDB test server (scripts/stack up mongo).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "service/init/mongodb/mongodb.h"
#include "tests/support/stack_env.h"

namespace morvath::mongodb {
namespace {

using namespace std::chrono_literals;

// The base address already opens the query part with "?", so extra options are joined with "&":
// "maxPoolSize=1" ends up as ?serverSelectionTimeoutMS=3000&maxPoolSize=1. The timeout makes a
// missing server fail a test after about three seconds.
std::string MongoURI(const std::string& options = "") {
  std::string uri = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
  return options.empty() ? uri : uri + "&" + options;
}

// The heartbeat and idle values are in seconds, while the driver settings checked further down are
// in milliseconds.
config::Mongo Config(const std::string& options = "", uint64_t pool = 4, uint16_t heartbeat = 10, uint16_t idle = 60) {
  config::Mongo cfg;
  cfg.Addr = MongoURI(options);
  cfg.PoolSize = pool;
  cfg.HeartbeatInterval = heartbeat;
  cfg.MaxConnIdleTime = idle;
  return cfg;
}

Value J(const char* text) { return Value::parse(text); }

class MongoTest : public testing::Test {
 protected:
  void SetUp() override {
    auto built = NewMongoDB(Config());
    ASSERT_TRUE(built) << "MongoDB test server not reachable (scripts/stack up mongo): " << built.error().Text();
    client_ = built->component;
    release_ = built->release;
    // One database per test keeps tests independent of each other and of other suites.
    db_ = std::string("mongodb_test_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    // The database name is the same on each run of a test, so documents left by an earlier run
    // would upset the counts. Both collections used here are emptied first.
    for (const char* name : {"node", "model"}) ASSERT_TRUE(DeleteMany(ctx_, Coll(name), Value::object()));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then release_ was not assigned.
    if (release_) release_();
  }
  Collection Coll(const std::string& name = "node") { return client_->Collection(db_, name); }
  void Save(const char* json, const std::string& name = "node") {
    auto r = SaveOne(ctx_, Coll(name), J(json));
    ASSERT_TRUE(r) << r.error().Text();
  }
  Value Read(const std::string& id) {
    // A failed read is recorded as a test failure, but the function still returns v. ASSERT macros
    // cannot be used here because they need a void function.
    Value v = Value::object();
    auto st = FindByID(ctx_, Coll(), v, id);
    EXPECT_TRUE(st) << st.error().Text();
    return v;
  }

  Context ctx_;
  std::shared_ptr<Client> client_;
  ReleaseFunc release_;
  std::string db_;
};

// Covers a URI with an unknown scheme and a port where no server is expected. The second address
// sets its own timeout of 300 ms to fail quickly, and the error has to name the host.
TEST(NewMongoDB, FailsOnBadURIOrUnreachableServer) {
  config::Mongo cfg = Config();
  cfg.Addr = "nomongo://x";
  auto bad = NewMongoDB(cfg);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Text().empty());

  cfg.Addr = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300";
  auto down = NewMongoDB(cfg);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Text().find("127.0.0.1:1"), std::string::npos) << down.error().Text();
}

// The configured values replace whatever the URI says, as the driver itself reports them.
TEST(NewMongoDB, ConfigOverridesURISettings) {
  // The second row shows the override: the URI asks for 2000 ms, 5 ms and 50 connections, the
  // config for 30 s, 0 and 3, and the driver reports 30000, 0 and 3. In the third row a heartbeat
  // of 0 yields 10000, so the 2000 in the URI is dropped there as well.
  struct Case {
    std::string options;
    uint64_t pool;
    uint16_t heartbeat, idle;
    int32_t want_heartbeat_ms, want_idle_ms, want_uri_pool;
  } cases[] = {
      {"", 4, 10, 60, 10000, 60000, 4},
      {"heartbeatFrequencyMS=2000&maxIdleTimeMS=5&maxPoolSize=50", 3, 30, 0, 30000, 0, 3},
      {"heartbeatFrequencyMS=2000", 1, 0, 1, 10000, 1000, 1},  // heartbeat 0: the driver default
      {"maxPoolSize=1", 0, 5, 0, 5000, 0, INT32_MAX},          // pool 0: no bound
  };
  for (const auto& c : cases) {
    auto built = NewMongoDB(Config(c.options, c.pool, c.heartbeat, c.idle));
    ASSERT_TRUE(built) << built.error().Text();
    auto s = built->component->Settings();
    EXPECT_EQ(s.heartbeat_frequency_ms, c.want_heartbeat_ms) << c.options;
    EXPECT_EQ(s.max_idle_time_ms, c.want_idle_ms) << c.options;
    EXPECT_EQ(s.max_pool_size_uri, c.want_uri_pool) << c.options;
    built->release();
  }
}

// Holds `n` pooled connections at once; returns how many got one before `timeout`.
int HoldConcurrently(Client& client, int n, std::chrono::milliseconds timeout) {
  // Guards inside and done, which the worker threads share with the caller.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      // The deadline limits how long a thread waits for a pooled connection, so callers beyond the
      // pool size give up and the join below can finish.
      auto ctx = Context().WithTimeout(timeout);
      (void)client.Collection("pool", "c").WithHandle(ctx, [&](auto*) -> Status {
        // The callback keeps its connection until done is set, so inside reaches n just when n
        // connections are out at once.
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
        return Ok();
      });
    });
  }
  int got = 0;
  {
    std::unique_lock lock(mu);
    // Waits two seconds longer than the callers do. If the pool is too small the count stays below
    // n, and this takes the full time: 2.5 s for a timeout of 500 ms.
    cv.wait_for(lock, timeout + 2s, [&] { return inside == n; });
    // The count is taken and done is set under one lock, so a caller that gets in later is not
    // counted and does not block.
    got = inside;
    done = true;
    cv.notify_all();
  }
  // The threads use this function's locals by reference, so they have to end before it returns.
  for (auto& t : threads) t.join();
  return got;
}

TEST(NewMongoDB, PoolSizeBoundsConnectionsAndOverridesURI) {
  {
    auto built = NewMongoDB(Config("maxPoolSize=1", 3));
    ASSERT_TRUE(built) << built.error().Text();
    EXPECT_EQ(HoldConcurrently(*built->component, 3, 5s), 3) << "PoolSize 3 must beat the URI's maxPoolSize=1";
    // Runs on the same client as the line above, so the three connections must have gone back to
    // the pool first.
    EXPECT_EQ(HoldConcurrently(*built->component, 4, 500ms), 3) << "a fourth caller must wait for a connection";
    built->release();
  }
  {
    auto built = NewMongoDB(Config("maxPoolSize=1", 0));
    ASSERT_TRUE(built) << built.error().Text();
    EXPECT_EQ(HoldConcurrently(*built->component, 12, 5s), 12) << "PoolSize 0 leaves the pool unbounded";
    built->release();
  }
}

TEST(NewMongoDB, ReleasedClientRefusesOperations) {
  auto built = NewMongoDB(Config());
  ASSERT_TRUE(built) << built.error().Text();
  // The collection is taken before the release on purpose: a handle that outlives its client has
  // to return an error from its operations.
  auto coll = built->component->Collection("x", "y");
  built->release();
  built->release();  // idempotent
  Value v;
  auto st = FindByID(Context(), coll, v, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mongo: client is disconnected");
}

TEST_F(MongoTest, FindByIDMissIsTheNoDocumentsError) {
  Save(R"({"id":"other"})");
  Value v = Value::object();
  auto st = FindByID(ctx_, Coll(), v, "missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mongo: no documents in result");
  EXPECT_TRUE(IsNoDocuments(st.error()));
  // A miss leaves the target as it was, here an empty object.
  EXPECT_EQ(v, Value::object());
}

// Follows one document through both conversions. The nested "_id" in tags comes back as "id", just
// like the one at the top level.
TEST_F(MongoTest, SaveOneAndFindByIDConvertIDs) {
  auto r = SaveOne(ctx_, Coll(), J(R"({"id":"a1","model":"m1","tags":[{"_id":"t1","v":1.5}],"n":{"id":"x"}})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->InsertedID, "a1");

  // Stored under "_id" as text: a filter on "_id" finds it, a filter on "id" does not.
  EXPECT_EQ(FindCount(ctx_, Coll(), {J(R"({"$match":{"_id":"a1"}})")}).value_or(-1), 1);
  EXPECT_EQ(FindCount(ctx_, Coll(), {J(R"({"$match":{"id":"a1"}})")}).value_or(-1), 0);

  EXPECT_EQ(Read("a1"), J(R"({"id":"a1","model":"m1","tags":[{"id":"t1","v":1.5}],"n":{"id":"x"}})"));
}

// Without an "id" the document gets an ObjectId, reported as an object with the key "$oid".
// Reading it back has to give the same form, so a caller can match the two.
TEST_F(MongoTest, SaveOneGeneratesObjectIdAndRefusesDuplicates) {
  auto r = SaveOne(ctx_, Coll(), J(R"({"name":"no id"})"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->InsertedID.is_object());
  ASSERT_TRUE(r->InsertedID.contains("$oid"));
  Value all;
  // An empty pipeline returns the whole collection, which holds this one document because SetUp
  // emptied it.
  ASSERT_TRUE(FindPipeline(ctx_, Coll(), all, {}));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], r->InsertedID);

  Save(R"({"id":"dup"})");
  auto again = SaveOne(ctx_, Coll(), J(R"({"id":"dup"})"));
  ASSERT_FALSE(again);
  // E11000 is the MongoDB server's code for a duplicate key.
  EXPECT_NE(again.error().Text().find("E11000"), std::string::npos) << again.error().Text();
}

TEST_F(MongoTest, FindCountCountsPipelineResults) {
  // value_or(-1) turns a failed query into a number that no count can equal, so an error cannot
  // pass for an empty result.
  EXPECT_EQ(FindCount(ctx_, Coll(), {}).value_or(-1), 0) << "empty collection";
  Save(R"({"id":"a","model":"m1"})");
  Save(R"({"id":"b","model":"m1"})");
  Save(R"({"id":"c","model":"m2"})");
  EXPECT_EQ(FindCount(ctx_, Coll(), {}).value_or(-1), 3);
  EXPECT_EQ(FindCount(ctx_, Coll(), {J(R"({"$match":{"model":"m1"}})")}).value_or(-1), 2);
  EXPECT_EQ(FindCount(ctx_, Coll(), {J(R"({"$match":{"model":"none"}})")}).value_or(-1), 0);
}

TEST_F(MongoTest, FindPipelineRunsStagesAndConvertsEveryDocument) {
  Save(R"({"id":"m1","name":"pump"})", "model");
  Save(R"({"id":"a","model":"m1","v":3})");
  Save(R"({"id":"b","model":"m1","v":1})");
  Save(R"({"id":"c","model":"m2","v":2})");
  // Stages go to the server in its own terms, so the join has to name "_id" and not "id". The
  // results are converted afterwards, the joined documents included.
  std::vector<Value> pipeline = {
      J(R"({"$match":{"model":"m1"}})"),
      J(R"({"$lookup":{"from":"model","localField":"model","foreignField":"_id","as":"m"}})"),
      J(R"({"$sort":{"v":1}})"),
      J(R"({"$project":{"v":1,"m":1}})"),
  };
  std::vector<Value> docs;
  auto st = FindPipeline(ctx_, Coll(), docs, pipeline);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(docs.size(), 2u);
  // The ascending sort puts b with v = 1 before a with v = 3; c was filtered out by its model.
  EXPECT_EQ(docs[0], J(R"({"id":"b","v":1,"m":[{"id":"m1","name":"pump"}]})"));
  EXPECT_EQ(docs[1]["id"], "a");

  // Takes the results as one JSON array where the call above filled a vector. Grouping gives m1
  // with 2 and m2 with 1, and skipping the first leaves m2.
  Value groups;
  st = FindPipeline(ctx_, Coll(), groups,
                    {J(R"({"$group":{"_id":"$model","n":{"$sum":1}}})"), J(R"({"$sort":{"_id":1}})"),
                     J(R"({"$skip":1})"), J(R"({"$limit":1})")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(groups, J(R"([{"id":"m2","n":1}])"));

  st = FindPipeline(ctx_, Coll(), groups, {J(R"({"$nosuchstage":{}})")});
  EXPECT_FALSE(st) << "a server error must come back as an error";
}

// The steps build on each other's results, so their order matters: each expected count depends on
// what earlier calls left in the collection.
TEST_F(MongoTest, UpdateReplaceAndDeleteReportCounts) {
  Save(R"({"id":"a","model":"m1","n":1})");
  Save(R"({"id":"b","model":"m1","n":2})");
  Save(R"({"id":"c","model":"m2","n":3})");

  // Takes plain fields and merges them into the document, so model survives. UpdateMany further
  // down takes update operators such as $inc instead.
  auto u = UpdateByID(ctx_, Coll(), "a", J(R"({"n":10,"extra":"x"})"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->MatchedCount, 1);
  EXPECT_EQ(u->ModifiedCount, 1);
  EXPECT_EQ(Read("a"), J(R"({"id":"a","model":"m1","n":10,"extra":"x"})"));

  // An id that matches nothing is a success with a count of 0, not an error.
  u = UpdateByID(ctx_, Coll(), "nobody", J(R"({"n":1})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->MatchedCount, 0);

  // Replacing drops the old fields, so n is gone, while the id stays.
  u = ReplaceByID(ctx_, Coll(), "b", J(R"({"model":"m9"})"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->MatchedCount, 1);
  EXPECT_EQ(Read("b"), J(R"({"id":"b","model":"m9"})"));

  u = UpdateAll(ctx_, Coll(), J(R"({"flag":true})"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->MatchedCount, 3);
  EXPECT_EQ(u->ModifiedCount, 3);

  // b now has the model m9, so the filter finds a alone, and its n goes from 10 to 15.
  u = UpdateMany(ctx_, Coll(), J(R"({"model":"m1"})"), J(R"({"$inc":{"n":5}})"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->MatchedCount, 1);
  EXPECT_EQ(Read("a")["n"], 15);

  // Nothing matches, so the server inserts a document made from the filter's fields plus those in
  // $set.
  u = UpdateManyWithOption(ctx_, Coll(), J(R"({"_id":"z","model":"m3"})"), J(R"({"$set":{"n":7}})"),
                           UpdateOptions{.Upsert = true, .ArrayFilters = std::nullopt});
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->MatchedCount, 0);
  EXPECT_EQ(u->UpsertedCount, 1);
  EXPECT_EQ(u->UpsertedID, "z");
  EXPECT_EQ(Read("z"), J(R"({"id":"z","model":"m3","n":7})"));

  auto d = DeleteByID(ctx_, Coll(), "c");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->DeletedCount, 1);
  // Removes a and b. c is already deleted, and z was inserted after UpdateAll had set the flag.
  d = DeleteMany(ctx_, Coll(), J(R"({"flag":true})"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->DeletedCount, 2);
  EXPECT_EQ(FindCount(ctx_, Coll(), {}).value_or(-1), 1);  // only the upserted one is left
}

// Messages larger than the socket's buffers go in many pieces, both ways, with and without
// a deadline.
TEST_F(MongoTest, LargeMessagesArriveWhole) {
  // 12 MiB stays below MongoDB's limit of 16 MiB for one document.
  const std::string huge(12 * 1024 * 1024, 'y');
  auto saved = SaveOne(Context().WithTimeout(30s), Coll(), Value{{"id", "huge"}, {"filler", huge}});
  ASSERT_TRUE(saved) << saved.error().Text();
  Value back;
  ASSERT_TRUE(FindByID(Context().WithTimeout(30s), Coll(), back, "huge"));
  // A plain boolean check keeps a mismatch from printing both 12 MB strings.
  EXPECT_TRUE(back["filler"] == huge) << "the 12 MB document came back changed";
  // The pipeline below reads the whole collection and expects exactly kDocs documents.
  ASSERT_TRUE(DeleteByID(ctx_, Coll(), "huge"));


  constexpr int kDocs = 24;
  // 24 documents of 100 KiB make a result of about 2.4 MB.
  const std::string filler(100 * 1024, 'x');
  for (int i = 0; i < kDocs; ++i) {
    auto r = SaveOne(ctx_, Coll(), Value{{"id", "big" + std::to_string(i)}, {"n", i}, {"filler", filler}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  for (const Context& ctx : {Context(), Context().WithTimeout(30s)}) {
    std::vector<Value> docs;
    // Sorting by n restores the order of insertion, so docs[i] can be compared with the i-th
    // document.
    auto st = FindPipeline(ctx, Coll(), docs, {J(R"({"$sort":{"n":1}})")});
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(docs.size(), static_cast<std::size_t>(kDocs));
    for (int i = 0; i < kDocs; ++i) {
      EXPECT_EQ(docs[i]["id"], "big" + std::to_string(i));
      EXPECT_EQ(docs[i]["filler"], filler);
    }
  }
}

TEST_F(MongoTest, DoneContextFailsBeforeSending) {
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  Value v;
  auto st = FindByID(ctx, Coll(), v, "a");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
  // This deadline passed a second ago, so the call has to fail with its own error kind, distinct
  // from the cancelled case above.
  auto expired = Context().WithDeadline(Context::Clock::now() - 1s);
  auto saved = SaveOne(expired, Coll(), J(R"({"id":"late"})"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(ErrorKind::kDeadlineExceeded));
  // Counts through ctx_, which is still live, to show that the refused save left no document
  // behind.
  EXPECT_EQ(FindCount(ctx_, Coll(), {}).value_or(-1), 0) << "nothing was written";
}

}  // namespace
}  // namespace morvath::mongodb
