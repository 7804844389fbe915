// The asset cache against the real Redis (single server and 3-master cluster) and the
// MongoDB test server, all started by scripts/stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "service/init/cache/node/node.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/support/stack_env.h"

namespace morvath::cache::node {
namespace {

// Any mode other than "cluster" gives the single server and leaves Type at its default.
config::Redis RedisConfig(const std::string& mode) {
  config::Redis cfg;
  if (mode == "cluster") {
    cfg.Type = "cluster";
    cfg.Addrs = stack::RedisClusterAddrs();
  } else {
    cfg.Addrs = {stack::RedisAddr()};
  }
  return cfg;
}

config::Mongo MongoConfig() {
  config::Mongo cfg;
  // Three seconds are enough to find a local server; a stopped one then fails SetUp instead of
  // stalling the run.
  cfg.Addr = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
  cfg.PoolSize = 8;
  cfg.HeartbeatInterval = 10;
  return cfg;
}

Value J(const char* text) { return Value::parse(text); }

// Parameter: "single" or "cluster".
class NodeCacheTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto redis = redisdb::NewRedisDB(RedisConfig(GetParam()));
    ASSERT_TRUE(redis) << "Redis (" << GetParam() << ") not reachable, run scripts/stack up: " << redis.error().Text();
    redis_ = redis->component;
    // Stored before the next connection is tried, so TearDown can free Redis even when MongoDB is
    // not reachable.
    releases_.push_back(redis->release);
    auto mongo = mongodb::NewMongoDB(MongoConfig());
    ASSERT_TRUE(mongo) << "MongoDB test server not reachable, run scripts/stack up mongo: " << mongo.error().Text();
    mongo_ = mongo->component;
    releases_.push_back(mongo->release);
    // A fresh project per test run: markers are never removed by the cache itself.
    std::random_device rd;
    project_ = fmt::format("cache_{}_{:08x}", GetParam(), rd());
  }
  void TearDown() override {
    // One key per call, because a Redis cluster refuses a DEL whose keys lie in different hash
    // slots. This runs before the releases, as it still needs the client.
    for (const auto& key : touched_) (void)redis_->Del(ctx_, {key});
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) (*it)();
  }

  // Builds the full key and also notes it for deletion in TearDown, so some tests call it for that
  // effect alone. It uses the project name of the moment: keys noted before project_ changes keep
  // their old name and are still removed.
  std::string Key(const std::string& suffix) {
    std::string key = project_ + "/" + suffix;
    touched_.push_back(key);
    return key;
  }
  // Puts the document into MongoDB without touching Redis, so the next Get for it starts as a
  // miss.
  void SaveAsset(const char* json) {
    auto r = mongodb::SaveOne(ctx_, mongo_->Collection(project_, "node"), J(json));
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The field `id` of hash `key`, or "<nil>".
  std::string Field(const std::string& key, const std::string& id = "a1") {
    // Keeps three outcomes apart: the stored text, "<nil>" when the hash or the field is absent,
    // and "<error ...>" for anything else. A Redis failure therefore can't pass for a missing
    // entry.
    auto v = redis_->HGet(ctx_, key, id);
    if (!v) return redisdb::IsNil(v.error()) ? "<nil>" : "<error " + v.error().Text() + ">";
    return *v;
  }
  int64_t Existing(const std::vector<std::string>& suffixes) {
    int64_t n = 0;
    // A failed query counts as 100, so the sum can't come out as 0 and an error is not mistaken
    // for absent keys.
    for (const auto& s : suffixes) n += redis_->Exists(ctx_, {Key(s)}).value_or(100);
    return n;
  }

  Context ctx_;
  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<mongodb::Client> mongo_;
  std::vector<ReleaseFunc> releases_;
  std::string project_;
  std::vector<std::string> touched_;
};

TEST_P(NodeCacheTest, HitReadsOnlyTheDataHash) {
  ASSERT_TRUE(redis_->HSet(ctx_, Key("node"), {Value("a1"), Value(R"({"id":"a1","model":"m1"})")}));
  // A released MongoDB client fails every operation: a hit must not need it.
  auto mongo = mongodb::NewMongoDB(MongoConfig());
  ASSERT_TRUE(mongo) << mongo.error().Text();
  mongo->release();

  entity::Node n;
  // Gets the released client, so success here means that the record came from Redis alone.
  auto st = Get(ctx_, *redis_, *mongo->component, project_, "a1", n);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(n.ID, "a1");
  EXPECT_EQ(n.Model, "m1");
  // A hit writes no markers and no index entries. The last two suffixes belong to the index of an
  // empty model name.
  EXPECT_EQ(Existing({"node/lock", "m1/model", "m1/model/lock", "/model", "/model/lock"}), 0);
}

TEST_P(NodeCacheTest, MissRefillsDataHashAndIndexesWithOneText) {
  SaveAsset(R"({"id":"a1","model":"m1","parent":["g1","g2"]})");
  entity::Node n;
  auto st = Get(ctx_, *redis_, *mongo_, project_, "a1", n);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(n.ID, "a1");
  EXPECT_EQ(n.Model, "m1");
  EXPECT_EQ(n.Parent, (std::vector<std::string>{"g1", "g2"}));

  const std::string want = R"({"id":"a1","model":"m1","parent":["g1","g2"]})";
  // One miss fills four hashes with the same text: the data hash, the index of model m1 and one
  // index for each of the two parents. Each has its own marker hash, named with /lock, where field
  // a1 holds 0.
  for (const char* hash : {"node", "m1/model", "g1/parent", "g2/parent"}) {
    EXPECT_EQ(Field(Key(hash)), want) << hash;
    EXPECT_EQ(Field(Key(std::string(hash) + "/lock")), "0") << hash;
  }

  // Later reads are hits, even after the document changed in MongoDB.
  ASSERT_TRUE(mongodb::UpdateByID(ctx_, mongo_->Collection(project_, "node"), "a1", J(R"({"model":"m2"})")));
  entity::Node again;
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "a1", again));
  EXPECT_EQ(again.Model, "m1");
}

TEST_P(NodeCacheTest, ExistingMarkerBlocksTheWrite) {
  SaveAsset(R"({"id":"a1","model":"m1"})");
  // Sets the marker by hand while the data hash stays empty, as if another caller had claimed the
  // write.
  ASSERT_TRUE(redis_->HSetNX(ctx_, Key("node/lock"), "a1", Value(0)));
  entity::Node n;
  auto st = Get(ctx_, *redis_, *mongo_, project_, "a1", n);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(n.Model, "m1");
  // The caller still gets the record from MongoDB, but the data hash is left unwritten. Markers
  // count per hash, so the model index below is filled all the same.
  EXPECT_EQ(Field(Key("node")), "<nil>");
  EXPECT_EQ(Field(Key("m1/model")), R"({"id":"a1","model":"m1"})") << "the model index has no marker yet";
}

TEST_P(NodeCacheTest, ParentAsTextFailsWithNestedMessages) {
  SaveAsset(R"({"id":"a1","model":"m1","parent":"g1"})");
  // Set is called directly first to obtain its own error text; Get must return that text behind
  // its own prefix.
  auto direct = Set(ctx_, *redis_, project_, "node", "a1", J(R"({"id":"a1","model":"m1","parent":"g1"})"));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Text().starts_with("解序列化错误, ")) << direct.error().Text();

  entity::Node n;
  auto st = Get(ctx_, *redis_, *mongo_, project_, "a1", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "更新缓存数据错误, " + direct.error().Text());
  // Neither the direct Set nor the one reached through Get left a key behind: the parent is found
  // unusable before the first write.
  EXPECT_EQ(Existing({"node", "node/lock", "m1/model", "m1/model/lock", "g1/parent"}), 0);
}

TEST_P(NodeCacheTest, MissingAssetIsEmptyAndNotCached) {
  entity::Node n;
  // A value set beforehand shows that decoding {} leaves the fields alone. A caller that reuses a
  // record would therefore keep old data for a missing asset.
  n.Model = "stale";
  auto st = Get(ctx_, *redis_, *mongo_, project_, "a1", n);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(n.Model, "stale") << "an empty record decodes to nothing";
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "node", "a1");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}");
  // The absence is not remembered in Redis, which is why the asset saved next is found by the
  // following Get.
  EXPECT_EQ(Existing({"node", "node/lock", "/model", "/model/lock"}), 0);

  // Created later, it is found and cached.
  SaveAsset(R"({"id":"a1","model":"m1"})");
  entity::Node later;
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "a1", later));
  EXPECT_EQ(later.Model, "m1");
  EXPECT_EQ(Field(Key("node")), R"({"id":"a1","model":"m1"})");
}

TEST_P(NodeCacheTest, RecordWithoutModelLandsInTheEmptyModelIndex) {
  SaveAsset(R"({"id":"a1","name":"loose"})");
  entity::Node n;
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "a1", n));
  // The empty model name gives a key with two slashes, the project followed by //model.
  EXPECT_EQ(Field(Key("/model")), R"({"id":"a1","name":"loose"})");
  EXPECT_EQ(Field(Key("/model/lock")), "0");
}

TEST_P(NodeCacheTest, RedisFailuresCarryTheirStepMessage) {
  // A plain string where a hash is expected makes Redis answer WRONGTYPE at that step.
  struct Case {
    std::string poisoned;
    std::string prefix;
  } cases[] = {
      {"node/lock", "增加缓存锁错误, "},          {"node", "更新缓存数据错误, "},
      {"m1/model/lock", "增加缓存数据锁错误, "},  {"m1/model", "更新缓存模型资产数据错误, "},
      {"g2/parent/lock", "增加缓存数据锁错误, "}, {"g2/parent", "更新缓存模型资产数据错误, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poisoned);
    // The name grows by one x per case, so neither the plain string nor the markers of an earlier
    // case can affect the next.
    project_ += "x";  // a fresh project per case
    std::string key = Key(c.poisoned);
    ASSERT_TRUE(redis_->Set(ctx_, key, Value("not a hash"), std::chrono::milliseconds(0)));
    // Notes the keys that Set may write before it reaches the poisoned one, so TearDown removes
    // them too.
    for (const char* s : {"node", "node/lock", "m1/model", "m1/model/lock", "g1/parent", "g1/parent/lock", "g2/parent",
                          "g2/parent/lock"}) {
      Key(s);
    }
    auto st = Set(ctx_, *redis_, project_, "node", "a1", J(R"({"id":"a1","model":"m1","parent":["g1","g2"]})"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.prefix)) << st.error().Text();
    // The step's prefix comes first and the Redis error itself must still be in the text.
    EXPECT_NE(st.error().Text().find("WRONGTYPE"), std::string::npos) << st.error().Text();
    // Applies to failed data writes only; in the other cases the marker key itself is the plain
    // string.
    if (!c.poisoned.ends_with("/lock")) {
      // The data write failed: its marker is gone again, so a later call may write it; the
      // markers of the writes that succeeded before it stay.
      EXPECT_EQ(Field(Key(c.poisoned + "/lock")), "<nil>");
      // With m1/model poisoned, node/lock stays at 0 because the data hash was written. With node
      // poisoned, it is the very marker that was taken back.
      EXPECT_EQ(Field(Key("node/lock")), c.poisoned == "node" ? "<nil>" : "0");
    }
  }
}

TEST_P(NodeCacheTest, ReadErrorsAreReturnedUnchanged) {
  // Not a hash: the Redis error itself.
  ASSERT_TRUE(redis_->Set(ctx_, Key("node"), Value("x"), std::chrono::milliseconds(0)));
  entity::Node n;
  auto st = Get(ctx_, *redis_, *mongo_, project_, "a1", n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("WRONGTYPE")) << st.error().Text();

  // A cached text that does not fit the record: returned as it stands by GetByDB, and
  // Get fails with the decoder's error.
  project_ += "y";
  const char* wrong = R"({"id":"a1","model":5})";
  ASSERT_TRUE(redis_->HSet(ctx_, Key("node"), {Value("a1"), Value(wrong)}));
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "node", "a1");
  ASSERT_TRUE(text) << text.error().Text();
  // GetByDB hands out the cached text without decoding it, so a wrong field type goes unnoticed
  // until Get.
  EXPECT_EQ(*text, wrong);
  entity::Node bad, reference;
  // Decoding the same text here yields the expected error, so the test doesn't depend on the
  // decoder's wording.
  auto decoded = json::Unmarshal(wrong, reference);
  ASSERT_FALSE(decoded);
  st = Get(ctx_, *redis_, *mongo_, project_, "a1", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), decoded.error().Text());
  // A failed Get can leave the record partly filled, so its status must be checked before any
  // field is used.
  EXPECT_EQ(bad.ID, "a1") << "decoding goes on past the bad field";
}

TEST_P(NodeCacheTest, ConcurrentMissesWriteOnce) {
  SaveAsset(R"({"id":"a1","model":"m1","parent":["g1"]})");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      entity::Node n;
      // Each thread has a record of its own and counts only a successful read with the right
      // model. A thread that finds the marker taken must still answer with what it read from
      // MongoDB.
      if (Get(ctx_, *redis_, *mongo_, project_, "a1", n) && n.Model == "m1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Key is called only after the threads are joined, since the list it appends to has no lock.
  for (const char* hash : {"node", "m1/model", "g1/parent"}) {
    EXPECT_EQ(Field(Key(hash)), R"({"id":"a1","model":"m1","parent":["g1"]})") << hash;
  }
}

TEST_P(NodeCacheTest, ManyReadsAnswerEachIdInOrder) {
  // a1 cached, a2 only in MongoDB (read and cached), a3 nowhere (empty, not cached).
  ASSERT_TRUE(redis_->HSet(ctx_, Key("node"), {Value("a1"), Value(R"({"id":"a1","model":"m1"})")}));
  SaveAsset(R"({"id":"a2","model":"m2"})");
  // These three calls only note keys for removal: reading a2 will create them.
  Key("node/lock");
  Key("m2/model");
  Key("m2/model/lock");
  metrics::Metrics counted;
  // The ids are given in reverse, so the answers must follow the order of the request and not
  // where each was found.
  auto texts = GetManyByDB(ctx_, *redis_, *mongo_, project_, "node", {"a3", "a2", "a1"}, &counted);
  ASSERT_EQ(texts.size(), 3u);
  // a1 is the one Redis read; a2 and a3 are the two MongoDB reads.
  EXPECT_EQ(counted.asset_reads_redis.Value(), 1u);
  EXPECT_EQ(counted.asset_reads_mongodb.Value(), 2u);  // a missing document is a read too
  EXPECT_EQ(counted.asset_read_errors.Value(), 0u);
  for (const auto& t : texts) ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*texts[0], "{}");
  EXPECT_EQ(*texts[1], R"({"id":"a2","model":"m2"})");
  EXPECT_EQ(*texts[2], R"({"id":"a1","model":"m1"})");
  EXPECT_EQ(Field(Key("node"), "a2"), R"({"id":"a2","model":"m2"})");
  EXPECT_EQ(Field(Key("node"), "a3"), "<nil>");
  EXPECT_TRUE(GetManyByDB(ctx_, *redis_, *mongo_, project_, "node", {}).empty());

  // A failed read is the error of every id.
  project_ += "z";
  ASSERT_TRUE(redis_->Set(ctx_, Key("node"), Value("x"), std::chrono::milliseconds(0)));
  auto failed = GetManyByDB(ctx_, *redis_, *mongo_, project_, "node", {"a1", "a2"}, &counted);
  ASSERT_EQ(failed.size(), 2u);
  // The same counters go on from the first call, where errors stood at 0: one failed read for two
  // ids adds 2.
  EXPECT_EQ(counted.asset_read_errors.Value(), 2u);
  for (const auto& t : failed) {
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Text().starts_with("WRONGTYPE")) << t.error().Text();
  }
}

// Runs each test against the single server and the cluster. The parameter also ends the test name
// and goes into the project name.
INSTANTIATE_TEST_SUITE_P(Redis, NodeCacheTest, testing::Values("single", "cluster"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace morvath::cache::node
