// The cluster client against the 3-master cluster of scripts/stack (label "server").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/slot.h"
#include "tests/redisdb/redis_env.h"

namespace morvath::redisdb {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::Raw;
using testing::RawInt;
using testing::RawText;

// Holds a client with the function that releases it, since whoever builds one must call release
// itself. A default Cluster has a null client, which stands for a failed build.
struct Cluster {
  std::shared_ptr<Client> client;
  ReleaseFunc release;
};

// Returns a value, so it cannot use a fatal ASSERT. It records the failure and hands back an empty
// Cluster, and the tests check client before using it.
Cluster NewCluster(std::vector<std::string> addrs) {
  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = std::move(addrs);
  auto built = NewRedisDB(cfg);
  if (!built) {
    ADD_FAILURE() << "Redis cluster at " << cfg.Addrs[0] << ": " << built.error().Text();
    return {};
  }
  return {built->component, built->release};
}

// Slot owners as the node at `addr` sees them ("" for an unserved slot).
std::vector<std::string> SlotOwners(const std::string& addr) {
  // Every slot starts as "", so slots that no range covers stay "". If the reply is missing or not
  // an array, all of them do, and KeyOn then finds no key and fails the test.
  std::vector<std::string> owners(kClusterSlots);
  auto slots = Raw(addr, {"CLUSTER", "SLOTS"});
  if (!slots || slots->type != REDIS_REPLY_ARRAY) return owners;
  for (size_t i = 0; i < slots->elements; ++i) {
    // An entry of CLUSTER SLOTS is the first slot, the last slot, then the nodes with the master
    // first. Element 2 is therefore the master, and it begins with its host and port.
    const redisReply& range = *slots->element[i];
    std::string owner =
        std::string(range.element[2]->element[0]->str) + ":" + std::to_string(range.element[2]->element[1]->integer);
    // Both ends belong to the range: 0 to 5460 fills 5461 entries.
    for (long long s = range.element[0]->integer; s <= range.element[1]->integer; ++s) owners[s] = owner;
  }
  return owners;
}

// `base` plus a number, so that the key's slot is served by `addr` (and is not `avoid`).
std::string KeyOn(const std::vector<std::string>& owners, const std::string& addr, const std::string& base,
                  int avoid = -1) {
  // Counting from 0 makes the result repeatable: the same owners, address, base and avoided slot
  // give the same key. ClusterTest relies on this to work out which slot the migration test will
  // pick.
  for (int i = 0; i < 100000; ++i) {
    std::string key = base + std::to_string(i);
    if (owners[KeySlot(key)] == addr && KeySlot(key) != avoid) return key;
  }
  ADD_FAILURE() << "no key for " << addr;
  return base;
}

// Keys of the slot that ClusterMigrationTest moves start with this.
constexpr const char* kMigrateBase = "redisdb-migrate-test:";

// Gives each test its own client, a slot map read directly from the first node, and a list of keys
// to delete afterwards. Keys made by Key() enter that list by themselves; a test that names its
// own keys must add them.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = NewCluster(stack::RedisClusterAddrs());
    ASSERT_NE(cluster_.client, nullptr);
    owners_ = SlotOwners(stack::RedisClusterAddrs()[0]);
    // The slot that ClusterMigrationTest moves (possibly at the same time, in another
    // process) is left alone.
    migrating_slot_ = KeySlot(KeyOn(owners_, stack::RedisClusterAddrs()[0], kMigrateBase));
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no client to delete
    // with or release.
    if (!cluster_.client) return;
    // One Del per key, because the keys lie in different slots and Redis refuses a command that
    // spans slots. Deleting a key twice or one never written does no harm.
    for (const auto& k : keys_) (void)cluster_.client->Del(ctx_, {k});
    cluster_.release();
  }
  // A key served by `addr`, deleted after the test.
  std::string Key(const std::string& addr, const std::string& base) {
    // The same address and base give the same key again, so two different keys on one master need
    // different bases, as "script-a" and "script-b" do.
    keys_.push_back(KeyOn(owners_, addr, "redisdb-cluster-test:" + base, migrating_slot_));
    return keys_.back();
  }

  Context ctx_;
  Cluster cluster_;
  std::vector<std::string> owners_;
  std::vector<std::string> keys_;
  int migrating_slot_ = -1;
};

TEST_F(ClusterTest, KeySlotsAgreeWithTheServer) {
  // Only the text between the first "{" and the next "}" is hashed, if there is any. "foo{}{bar}"
  // has an empty tag and is hashed whole, "foo{{bar}}zap" hashes "{bar", "foo{bar}{zap}" hashes
  // "bar", "a{b" has no closing brace and is hashed whole, and "}{x}" hashes "x".
  for (const std::string key : {"", "a", "plain-key", "{user1000}.following", "foo{}{bar}", "foo{{bar}}zap",
                                "foo{bar}{zap}", "a{b", "}{x}", "资产:node"}) {
    // RawInt yields -999 when the call fails, which is no slot, so a failed call cannot pass as
    // agreement.
    EXPECT_EQ(KeySlot(key), RawInt(stack::RedisClusterAddrs()[0], {"CLUSTER", "KEYSLOT", key})) << key;
  }
}

TEST_F(ClusterTest, CommandsReachTheMasterOfTheirKey) {
  ASSERT_EQ(stack::RedisClusterAddrs().size(), 3u);
  for (const std::string& addr : stack::RedisClusterAddrs()) {
    const std::string key = Key(addr, "string");
    const std::string hash = Key(addr, "hash");
    // The stored value is the address of the expected master. A direct read from that node follows
    // no redirection, so it matches only if the client wrote there.
    ASSERT_TRUE(cluster_.client->Set(ctx_, key, addr, 0ms).has_value()) << addr;
    // The value lives on that master.
    EXPECT_EQ(RawText(addr, {"GET", key}), addr);
    EXPECT_EQ(cluster_.client->Get(ctx_, key).value_or(""), addr);

    EXPECT_EQ(cluster_.client->HSetNX(ctx_, hash, "f", "first"), true);
    // The field exists by now, so the second write is refused and the reads below must still see
    // "first".
    EXPECT_EQ(cluster_.client->HSetNX(ctx_, hash, "f", "second"), false);
    EXPECT_EQ(cluster_.client->HGet(ctx_, hash, "f").value_or(""), "first");
    EXPECT_EQ(RawText(addr, {"HGET", hash, "f"}), "first");
    auto miss = cluster_.client->HGet(ctx_, hash, "absent");
    ASSERT_FALSE(miss.has_value());
    EXPECT_TRUE(IsNil(miss.error())) << miss.error().Text();
  }
}

TEST_F(ClusterTest, ScriptsGoToTheirFirstKeysMasterAndKeysGroupByMaster) {
  const auto addrs = stack::RedisClusterAddrs();
  ASSERT_EQ(addrs.size(), 3u);
  // Two keys on the first master (different slots), one on each other.
  const std::vector<std::string> keys = {Key(addrs[0], "script-a"), Key(addrs[1], "script"), Key(addrs[2], "script"),
                                         Key(addrs[0], "script-b")};
  // Keys 0 and 3 share a master but not a slot. With equal slots, the grouping below could not
  // tell grouping by node from grouping by slot.
  ASSERT_NE(KeySlot(keys[0]), KeySlot(keys[3]));
  auto groups = cluster_.client->GroupByNode(ctx_, keys);
  ASSERT_TRUE(groups.has_value()) << groups.error().Text();
  // The groups hold indexes into keys, not the keys: 0 and 3 for the first master, 1 for the
  // second, 2 for the third.
  EXPECT_THAT(*groups, ::testing::ElementsAre(::testing::ElementsAre(0u, 3u), ::testing::ElementsAre(1u),
                                              ::testing::ElementsAre(2u)));
  for (const char* command : {"EVAL", "evalsha"}) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string script = "return redis.call('SET', KEYS[1], ARGV[1])";
      // SCRIPT LOAD answers with the SHA1 of the text, so the value from one master is valid on
      // all of them.
      const std::string sha = RawText(addrs[0], {"SCRIPT", "LOAD", script});
      // Each master keeps its own script cache; without this, EVALSHA would answer NOSCRIPT on a
      // master that never saw the script.
      for (const std::string& addr : addrs) RawText(addr, {"SCRIPT", "LOAD", script});
      auto pipe = cluster_.client->Pipeline();
      // The "1" is the number of keys, so keys[i] becomes KEYS[1] and the command name ARGV[1].
      // Storing the name makes the evalsha round write a different value from the EVAL round, so a
      // leftover from the first cannot pass for the second.
      pipe->Do({command, std::string(command) == "EVAL" ? script : sha, "1", keys[i], command});
      auto replies = pipe->Exec(ctx_);
      ASSERT_TRUE(replies.has_value()) << replies.error().Text();
      ASSERT_TRUE(replies->front().has_value()) << command << " " << replies->front().error().Text();
      EXPECT_EQ(RawText(owners_[KeySlot(keys[i])], {"GET", keys[i]}), command);
    }
  }
}

TEST_F(ClusterTest, OneSeedIsEnoughToReachEveryMaster) {
  for (const std::string& seed : stack::RedisClusterAddrs()) {
    // The client is told of one node only and has to learn the other masters from the cluster.
    Cluster one = NewCluster({seed});
    ASSERT_NE(one.client, nullptr);
    for (const std::string& addr : stack::RedisClusterAddrs()) {
      const std::string key = Key(addr, "seed");
      // All three rounds write the same keys, but the value is the current seed, so each read
      // below proves a write of its own round.
      ASSERT_TRUE(one.client->Set(ctx_, key, seed, 0ms).has_value());
      EXPECT_EQ(RawText(addr, {"GET", key}), seed);
    }
    one.release();
  }
}

TEST_F(ClusterTest, HashTaggedKeysShareASlotAndMultiKeyCommands) {
  const std::string a = "redisdb-cluster-test:{asset-42}.a";
  const std::string b = "redisdb-cluster-test:{asset-42}.b";
  // These keys were not made by Key(), so they are listed by hand for TearDown in case the test
  // stops before its own Del.
  keys_.insert(keys_.end(), {a, b});
  ASSERT_EQ(KeySlot(a), KeySlot(b));
  ASSERT_TRUE(cluster_.client->Set(ctx_, a, 1, 0ms).has_value());
  ASSERT_TRUE(cluster_.client->Set(ctx_, b, 2, 0ms).has_value());
  EXPECT_EQ(cluster_.client->Exists(ctx_, {a, b}).value_or(-1), 2);

  auto tx = cluster_.client->TxPipeline();
  tx->Do({"INCR", a});
  tx->Do({"INCRBY", b, "10"});
  auto replies = tx->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  // The keys were set to 1 and 2, so INCR gives 2 and INCRBY 10 gives 12.
  EXPECT_EQ((*replies)[0].value_or(Value()), 2);
  EXPECT_EQ((*replies)[1].value_or(Value()), 12);
  EXPECT_EQ(cluster_.client->Del(ctx_, {a, b}).value_or(-1), 2);

  // Keys of different slots in one command: Redis refuses, the error comes back unchanged.
  const std::string x = Key(stack::RedisClusterAddrs()[0], "x");
  // A slot has one master, so keys served by two different masters cannot share a slot.
  const std::string y = Key(stack::RedisClusterAddrs()[1], "y");
  auto cross = cluster_.client->Del(ctx_, {x, y});
  ASSERT_FALSE(cross.has_value());
  EXPECT_THAT(cross.error().Text(), HasSubstr("CROSSSLOT"));
}

TEST_F(ClusterTest, PipelinesSpanMasters) {
  std::vector<std::string> keys;
  for (const std::string& addr : stack::RedisClusterAddrs()) keys.push_back(Key(addr, "pipe"));
  auto p = cluster_.client->Pipeline();
  for (const auto& k : keys) p->Do({"SET", k, k});
  for (const auto& k : keys) p->Do({"GET", k});
  p->Do({"GET", Key(stack::RedisClusterAddrs()[2], "absent")});
  p->Do({"HGET", keys[0], "f"});  // wrong type: fails alone
  auto replies = p->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  // With three masters there are 8 replies in the order of the calls: SETs at 0 to 2, GETs at 3 to
  // 5, the absent key at 6 and the wrong-type HGET at 7.
  ASSERT_EQ(replies->size(), 2 * keys.size() + 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*replies)[i].value_or(Value()), "OK");
    EXPECT_EQ((*replies)[keys.size() + i].value_or(Value()), keys[i]);
    EXPECT_EQ(RawText(stack::RedisClusterAddrs()[i], {"GET", keys[i]}), keys[i]);
  }
  // The fallback is "x" and not null, so a failed reply cannot pass for the null of an absent key.
  EXPECT_EQ((*replies)[2 * keys.size()].value_or(Value("x")), Value(nullptr));
  ASSERT_FALSE((*replies)[2 * keys.size() + 1].has_value());
  EXPECT_THAT((*replies)[2 * keys.size() + 1].error().Text(), HasSubstr("WRONGTYPE"));

  // A transactional pipeline over several slots: one MULTI/EXEC per slot.
  auto tx = cluster_.client->TxPipeline();
  for (const auto& k : keys) tx->Do({"APPEND", k, "+"});
  auto tx_replies = tx->Exec(ctx_);
  ASSERT_TRUE(tx_replies.has_value()) << tx_replies.error().Text();
  for (size_t i = 0; i < keys.size(); ++i) {
    // APPEND answers with the new length. Each value was the key's own name, so it is now one
    // character longer.
    EXPECT_EQ((*tx_replies)[i].value_or(Value()), static_cast<int64_t>(keys[i].size() + 1));
  }
}

TEST_F(ClusterTest, ScriptCallsGoToTheMasterOfTheirFirstKey) {
  for (const std::string& addr : stack::RedisClusterAddrs()) {
    const std::string key = Key(addr, "script");
    auto p = cluster_.client->Pipeline();
    p->Do({"EVAL", "return redis.call('SET', KEYS[1], ARGV[1])", "1", key, addr});
    // The lower-case name shows that the key is found whatever the case of the command. The script
    // reads what the one before it wrote, so their order must hold too.
    p->Do({"eval", "return redis.call('GET', KEYS[1])", "1", key});
    p->Do({"EVAL", "return 7", "0"});  // keyless: any master
    auto replies = p->Exec(ctx_);
    ASSERT_TRUE(replies.has_value()) << replies.error().Text();
    ASSERT_EQ(replies->size(), 3u);
    for (const auto& r : *replies) ASSERT_TRUE(r.has_value()) << addr << ": " << r.error().Text();
    EXPECT_EQ(*(*replies)[1], addr);
    EXPECT_EQ(*(*replies)[2], 7);
    EXPECT_EQ(RawText(addr, {"GET", key}), addr);
  }
}

// Moves one slot between masters while clients hold the old slot map, and puts it back.
class ClusterMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto addrs = stack::RedisClusterAddrs();
    ASSERT_EQ(addrs.size(), 3u);
    from_ = addrs[0];
    to_ = addrs[1];
    other_ = addrs[2];
    // CLUSTER SETSLOT names nodes by id, not by address.
    for (const auto& a : addrs) ids_[a] = RawText(a, {"CLUSTER", "MYID"});
    auto owners = SlotOwners(from_);
    key_ = KeyOn(owners, from_, kMigrateBase);
    slot_ = KeySlot(key_);
    // The whole of key_ becomes the hash tag. It contains no braces itself, so the slot is the
    // same as that of key_.
    tagged_ = "{" + key_ + "}.new";
    counter_ = "{" + key_ + "}.count";
    ASSERT_EQ(KeySlot(tagged_), slot_);
  }
  // Runs even when an assertion ended the test half-way, so the shared cluster gets its slot back.
  void TearDown() override { Restore(); }

  // Sends ASKING and `cmd` on one connection; the reply to `cmd`.
  static internal::ReplyPtr Asking(const std::string& addr, const internal::Args& cmd) {
    auto conn = internal::Conn::Dial(Context::Background(), addr, "", internal::kDialTimeout);
    if (!conn) return nullptr;
    const internal::Args asking{"ASKING"};
    // ASKING counts only for the next command on the same connection, so the two go out together.
    // Reply 0 answers ASKING and is dropped.
    const internal::Args* cmds[] = {&asking, &cmd};
    auto replies = (*conn)->Exec(Context::Background(), cmds, internal::kReadWriteTimeout);
    if (!replies) return nullptr;
    return std::move((*replies)[1]);
  }

  std::vector<std::string> KeysIn(const std::string& addr) {
    std::vector<std::string> keys;
    auto r = Raw(addr, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot_), "1000"});
    if (r && r->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < r->elements; ++i) keys.emplace_back(r->element[i]->str, r->element[i]->len);
    }
    return keys;
  }

  void MigrateKeys(const std::string& src, const std::string& dst, bool asking) {
    auto keys = KeysIn(src);
    if (keys.empty()) return;
    auto colon = dst.rfind(':');
    // The empty string stands where a single key would go, since the keys follow KEYS. Then come
    // database 0 and a timeout of 5000 ms; REPLACE overwrites a copy already on the target.
    internal::Args cmd{"MIGRATE", dst.substr(0, colon), dst.substr(colon + 1), "", "0", "5000", "REPLACE", "KEYS"};
    cmd.insert(cmd.end(), keys.begin(), keys.end());
    auto r = asking ? Asking(src, cmd) : Raw(src, cmd);
    ASSERT_TRUE(r && r->type == REDIS_REPLY_STATUS) << (r && r->str ? r->str : "no reply");
  }

  void AssignSlot(const std::string& owner) {
    // The new owner first, then the old one, then the rest.
    for (const std::string& a : {owner, owner == from_ ? to_ : from_, other_}) {
      EXPECT_EQ(RawText(a, {"CLUSTER", "SETSLOT", std::to_string(slot_), "NODE", ids_[owner]}), "OK") << a;
    }
  }

  // Gives the slot back to `from_` from whatever state the test left, and deletes the
  // test's keys.
  void Restore() {
    const std::string s = std::to_string(slot_);
    // The view of to_ decides: if it counts itself as owner, the handover took place and a full
    // migration back is needed. Otherwise the slot still belongs to from_.
    if (SlotOwners(to_)[slot_] == to_) {
      // The receiving side is opened before the other starts to migrate, so an ASK never leads to
      // a node that would turn the command away.
      RawText(from_, {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[to_]});
      RawText(to_, {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[from_]});
      MigrateKeys(to_, from_, false);
      AssignSlot(from_);
    } else {
      // Keys moved half-way: the owner stops migrating, then takes them back from the
      // still-importing master (ASKING lets that master run MIGRATE on the slot).
      RawText(from_, {"CLUSTER", "SETSLOT", s, "STABLE"});
      MigrateKeys(to_, from_, true);
      // Comes last, because to_ accepts ASKING for this slot only while it is importing it.
      RawText(to_, {"CLUSTER", "SETSLOT", s, "STABLE"});
    }
    for (const auto& k : {key_, tagged_, counter_}) Raw(from_, {"DEL", k});
    // All three nodes must end with an empty slot and agree on from_, or later tests would start
    // from a different slot map.
    for (const auto& a : {from_, to_, other_}) EXPECT_EQ(KeysIn(a), std::vector<std::string>{}) << a;
    EXPECT_EQ(SlotOwners(from_)[slot_], from_);
    EXPECT_EQ(SlotOwners(to_)[slot_], from_);
    EXPECT_EQ(SlotOwners(other_)[slot_], from_);
  }

  Context ctx_;
  std::string from_, to_, other_;
  std::map<std::string, std::string> ids_;
  std::string key_, tagged_, counter_;
  int slot_ = 0;
};

TEST_F(ClusterMigrationTest, CommandsFollowAskAndMovedRedirections) {
  // Two clients, because following MOVED changes a client's map. The pipelines need one whose map
  // is still old after the plain commands have refreshed theirs.
  Cluster single = NewCluster(stack::RedisClusterAddrs());  // plain commands
  Cluster piped = NewCluster(stack::RedisClusterAddrs());   // pipelines
  ASSERT_TRUE(single.client && piped.client);
  auto& single_client = dynamic_cast<RedisClusterClient&>(*single.client);
  auto& piped_client = dynamic_cast<RedisClusterClient&>(*piped.client);
  ASSERT_EQ(single_client.NodeOf(ctx_, slot_).value_or(""), from_);
  ASSERT_EQ(piped_client.NodeOf(ctx_, slot_).value_or(""), from_);
  ASSERT_TRUE(single.client->Set(ctx_, key_, "stored before", 0ms).has_value());

  // Mid-migration: the key has moved, the slot still belongs to the old master, which
  // answers ASK for keys it no longer holds.
  const std::string s = std::to_string(slot_);
  ASSERT_EQ(RawText(to_, {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[from_]}), "OK");
  ASSERT_EQ(RawText(from_, {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[to_]}), "OK");
  // A failed ASSERT inside MigrateKeys only leaves that function; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(MigrateKeys(from_, to_, false));
  ASSERT_EQ(KeysIn(from_), std::vector<std::string>{});

  EXPECT_EQ(single.client->Get(ctx_, key_).value_or("failed"), "stored before");
  // A new key of a migrating slot is created on the importing master.
  ASSERT_TRUE(single.client->Set(ctx_, tagged_, "created mid-way", 0ms).has_value());
  // The old master must still be empty, which shows that the SET was carried out elsewhere and not
  // there.
  EXPECT_EQ(KeysIn(from_), std::vector<std::string>{});
  // The importing master does not own the slot yet and would answer a plain GET with MOVED, hence
  // ASKING.
  auto on_target = Asking(to_, {"GET", tagged_});
  ASSERT_NE(on_target, nullptr);
  EXPECT_EQ(std::string(on_target->str, on_target->len), "created mid-way");
  auto miss = single.client->HGet(ctx_, counter_, "f");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(IsNil(miss.error())) << miss.error().Text();
  // A transaction on the migrating slot: ASKING before MULTI.
  auto tx = piped.client->TxPipeline();
  tx->Do({"INCR", counter_});
  tx->Do({"INCR", counter_});
  auto tx_replies = tx->Exec(ctx_);
  ASSERT_TRUE(tx_replies.has_value()) << tx_replies.error().Text();
  EXPECT_EQ((*tx_replies)[0].value_or(Value()), 1);
  EXPECT_EQ((*tx_replies)[1].value_or(Value()), 2);
  // ASK does not change the map.
  EXPECT_EQ(single_client.NodeOf(ctx_, slot_).value_or(""), from_);

  // Migration done: the old master answers MOVED; both clients still hold the old map.
  AssignSlot(to_);
  EXPECT_EQ(single.client->Get(ctx_, key_).value_or("failed"), "stored before");
  EXPECT_EQ(single_client.NodeOf(ctx_, slot_).value_or(""), to_);
  // This client has sent nothing since the handover, so its map is still the old one and the
  // pipeline below has to meet MOVED.
  ASSERT_EQ(piped_client.NodeOf(ctx_, slot_).value_or(""), from_);
  auto p = piped.client->Pipeline();
  p->Do({"GET", key_});
  p->Do({"GET", tagged_});
  p->Do({"GET", counter_});
  auto replies = p->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  EXPECT_EQ((*replies)[0].value_or(Value()), "stored before");
  EXPECT_EQ((*replies)[1].value_or(Value()), "created mid-way");
  // The two INCR calls left 2; GET returns it as a string, where INCR returned integers.
  EXPECT_EQ((*replies)[2].value_or(Value()), "2");
  EXPECT_EQ(piped_client.NodeOf(ctx_, slot_).value_or(""), to_);
  EXPECT_EQ(RawText(to_, {"GET", key_}), "stored before");

  single.release();
  piped.release();
}

}  // namespace
}  // namespace morvath::redisdb
