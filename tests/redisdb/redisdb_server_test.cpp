// The connector against the single Redis server of scripts/stack (label "server": fails
// when the server is not running).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "tests/redisdb/redis_env.h"

namespace morvath::redisdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::Raw;
using testing::RawInt;
using testing::RawText;

// Each test works on keys under its own prefix and deletes them afterwards.
class SingleServerTest : public ::testing::Test {
 protected:
  // The fatal check comes before client_ and release_ are set, so a failed start leaves both
  // unset. The prefix holds the test's name, as in "redisdb-test:HashOperations:", which keeps the
  // keys of two tests apart.
  void SetUp() override {
    config::Redis cfg;
    cfg.Addrs = {stack::RedisAddr()};
    cfg.PoolSize = 4;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << "Redis at " << stack::RedisAddr() << ": " << built.error().Text();
    client_ = built->component;
    release_ = built->release;
    prefix_ = std::string("redisdb-test:") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp. release_ is assigned right after
  // client_, so the one check covers both.
  void TearDown() override {
    if (!client_) return;
    // The clean-up goes through Raw instead of client_, so it does not rest on the client under
    // test. It has to find the keys by pattern because tests don't record what they wrote.
    auto keys = Raw(stack::RedisAddr(), {"KEYS", prefix_ + "*"});
    if (keys && keys->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < keys->elements; ++i) Raw(stack::RedisAddr(), {"DEL", keys->element[i]->str});
    }
    release_();
  }
  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }

  Context ctx_;
  std::shared_ptr<Client> client_;
  ReleaseFunc release_;
  std::string prefix_;
};

// Each row builds a client from a type text and checks its dynamic type. An empty type selects the
// single-server client, and the three spellings of "cluster" show that letter case does not
// matter.
TEST(NewRedisDBServerTest, TypeSelectsTheClient) {
  struct Case {
    std::string type;
    std::vector<std::string> addrs;
    bool cluster;
  };
  const auto cluster = stack::RedisClusterAddrs();
  const Case cases[] = {
      {"", {stack::RedisAddr()}, false},
      {"single", {stack::RedisAddr()}, false},
      {"redis", {stack::RedisAddr()}, false},
      {"cluster", cluster, true},
      {"Cluster", cluster, true},
      {"CLUSTER", {cluster[1]}, true},
  };
  for (const Case& c : cases) {
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = c.addrs;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << c.type << ": " << built.error().Text();
    Client* client = built->component.get();
    // Both casts are checked, each against the row's flag, so a client that is neither of the two
    // classes fails as well. The raw pointer stays valid because built still owns the component.
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(client) != nullptr, c.cluster) << c.type;
    EXPECT_EQ(dynamic_cast<RedisClient*>(client) != nullptr, !c.cluster) << c.type;
    built->release();
  }
  // The cluster client refuses a server that is not part of a cluster.
  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = {stack::RedisAddr()};
  auto built = NewRedisDB(cfg);
  ASSERT_FALSE(built.has_value());
  // This is part of the server's own answer to a CLUSTER command, so the failure comes from asking
  // the server and not from a check of the configuration.
  EXPECT_THAT(built.error().Text(), HasSubstr("cluster support disabled"));
}

TEST(NewRedisDBServerTest, DoOnMastersAsksEachMasterOnce) {
  struct Case {
    std::string type;
    std::vector<std::string> addrs;
    std::vector<std::string> masters;
  };
  auto cluster = stack::RedisClusterAddrs();
  // The addresses received are compared as an ordered list with this sorted one. The test
  // therefore also fixes the order of the replies: ascending by address text.
  std::sort(cluster.begin(), cluster.end());
  const Case cases[] = {
      {"", {stack::RedisAddr()}, {stack::RedisAddr()}},
      {"cluster", {cluster[1]}, cluster},  // one seed: the masters come from the slot map
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = c.addrs;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    auto replies = built->component->DoOnMasters(Context::Background(), {"INFO", "server"});
    ASSERT_TRUE(replies.has_value()) << replies.error().Text();
    std::vector<std::string> addrs;
    for (const NodeReply& r : *replies) {
      addrs.push_back(r.addr);
      ASSERT_TRUE(r.reply.has_value()) << r.addr << ": " << r.reply.error().Text();
      // Each answer is that server's own.
      const std::string port = r.addr.substr(r.addr.rfind(':') + 1);
      // The port is what follows the last colon of the address. The closing line break in the
      // wanted text keeps a port 700 from matching a line with tcp_port:7001.
      EXPECT_THAT(r.reply->get<std::string>(), HasSubstr("tcp_port:" + port + "\r\n")) << r.addr;
    }
    EXPECT_EQ(addrs, c.masters);
    // An error reply from a server does not fail the call as a whole. The outer result holds a
    // value, and the refusal sits in the entry of each node.
    auto refused = built->component->DoOnMasters(Context::Background(), {"NOSUCHCOMMAND"});
    ASSERT_TRUE(refused.has_value()) << refused.error().Text();
    for (const NodeReply& r : *refused) {
      ASSERT_FALSE(r.reply.has_value()) << r.addr;
      EXPECT_THAT(r.reply.error().Text(), HasSubstr("unknown command")) << r.addr;
    }
    built->release();
  }
}

// The pair of cases swaps a live and a dead address. With the live one first the dead one does no
// harm; with the dead one first the live one is no fallback, and the error names the address that
// was tried.
TEST(NewRedisDBServerTest, SingleServerUsesOnlyTheFirstAddress) {
  config::Redis cfg;
  cfg.Addrs = {stack::RedisAddr(), "127.0.0.1:1"};
  auto built = NewRedisDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  built->release();

  cfg.Addrs = {"127.0.0.1:1", stack::RedisAddr()};
  built = NewRedisDB(cfg);
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().Text(), HasSubstr("127.0.0.1:1"));
}

// The value is written through the socket and read back over the server's ordinary address, which
// shows that both lead to the same server.
TEST(NewRedisDBServerTest, UnixSocketAddress) {
  config::Redis cfg;
  cfg.Addrs = {testing::SingleSocket()};
  auto built = NewRedisDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  Context ctx;
  const std::string key = "redisdb-test:unix-socket";
  ASSERT_TRUE(built->component->Set(ctx, key, "via socket", 0ms).has_value());
  EXPECT_EQ(RawText(stack::RedisAddr(), {"GET", key}), "via socket");
  // The key was set without an expiry, so this Del is also the clean-up. The count of 1 shows that
  // the key was there.
  EXPECT_EQ(built->component->Del(ctx, {key}).value_or(-1), 1);
  built->release();
}

TEST(NewRedisDBServerTest, PoolSizeZeroTakesTheDefaults) {
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. With 8
  // processors the rows below expect 80 for the single server and 40 for the cluster, while a size
  // given in the configuration is taken as it is.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::string type;
    std::vector<std::string> addrs;
    int64_t pool_size;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", {stack::RedisAddr()}, 0, 10 * cpus},
      {"", {stack::RedisAddr()}, 3, 3},
      {"cluster", stack::RedisClusterAddrs(), 0, 5 * cpus},
      {"cluster", stack::RedisClusterAddrs(), 7, 7},
  };
  for (const Case& c : cases) {
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = c.addrs;
    cfg.PoolSize = c.pool_size;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    // PoolSize is reached through CommandClient. The cast to a reference throws std::bad_cast if
    // the built client is of another kind, so no null check is needed.
    EXPECT_EQ(dynamic_cast<CommandClient&>(*built->component).PoolSize(), c.expected) << c.type << c.pool_size;
    built->release();
  }
}

TEST(NewRedisDBServerTest, PasswordIsSentAndItsRefusalEndsStartUp) {
  // The test server has no password: AUTH is refused and the refusal is the error.
  config::Redis cfg;
  cfg.Addrs = {stack::RedisAddr()};
  cfg.Password = "s3cret-value";
  auto built = NewRedisDB(cfg);
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().Text(), HasSubstr("AUTH"));
  // The refusal is passed on as error text, which may end up in a log, so the password must not be
  // part of it.
  EXPECT_THAT(built.error().Text(), ::testing::Not(HasSubstr("s3cret-value")));
}

// Captures the log entries.
class CaptureSink : public logger::Sink {
 public:
  // Entries are appended to one string, so a search can look for a text and for its second
  // occurrence across several writes. Returning Ok tells the logger that the write succeeded.
  Status Write(std::string_view data) override {
    text += data;
    return Ok();
  }
  std::string text;
};

TEST(NewRedisDBServerTest, ReleaseClosesTheClientAndLogsACloseFailure) {
  config::Redis cfg;
  cfg.Addrs = {stack::RedisAddr()};
  auto built = NewRedisDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // This copy of the shared pointer keeps the client object alive after the release, so the Get at
  // the end meets a closed client and not a destroyed one.
  auto client = built->component;
  Context ctx;
  // A command that works first shows that the later errors come from closing and not from a client
  // that never worked.
  ASSERT_TRUE(client->Exists(ctx, {"redisdb-test:none"}).has_value());

  // Closing an already closed client is the one close failure that can be provoked.
  ASSERT_TRUE(dynamic_cast<CommandClient&>(*client).Close().has_value());
  auto sink = std::make_shared<CaptureSink>();
  // The sink is in place just for the two releases. The standard error output is put back before
  // the assertions that follow, so a failing one can't leave the capture installed.
  logger::SetOutput(sink);
  built->release();
  built->release();  // idempotent: logs once
  logger::SetOutput(logger::Stderr());
  EXPECT_THAT(sink->text, HasSubstr("redis close error: redis: client is closed"));
  // The first and the last occurrence are at the same place, so the text was logged once. The
  // expectation before it is needed, because two failed searches would also be equal.
  EXPECT_EQ(sink->text.find("redis close error"), sink->text.rfind("redis close error"));

  // Get on the closed client has to report the closed state. If IsNil held for that error, a
  // caller would take a closed client for a missing key.
  auto after = client->Get(ctx, "redisdb-test:none");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "redis: client is closed");
  EXPECT_FALSE(IsNil(after.error()));
}

TEST_F(SingleServerTest, MissIsNilAndDistinctFromFailure) {
  auto get = client_->Get(ctx_, Key("absent"));
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(IsNil(get.error()));
  EXPECT_EQ(get.error().Text(), "redis: nil");

  ASSERT_EQ(client_->HSet(ctx_, Key("hash"), {"present", "1"}).value_or(-1), 1);
  // A field can be missing in two ways: the hash exists without it, or the key itself does not
  // exist. Both must give the same nil error.
  for (const auto& [key, field] : {std::pair{Key("hash"), "absent"}, std::pair{Key("no-hash"), "f"}}) {
    auto hget = client_->HGet(ctx_, key, field);
    ASSERT_FALSE(hget.has_value());
    EXPECT_TRUE(IsNil(hget.error())) << key;
  }

  // A failure is not a miss: HGET on a string key.
  ASSERT_TRUE(client_->Set(ctx_, Key("string"), "x", 0ms).has_value());
  auto wrong = client_->HGet(ctx_, Key("string"), "f");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(IsNil(wrong.error()));
  EXPECT_THAT(wrong.error().Text(), HasSubstr("WRONGTYPE"));
  // An empty value is a hit.
  ASSERT_TRUE(client_->Set(ctx_, Key("empty"), "", 0ms).has_value());
  // The fallback "miss" tells the two outcomes apart: an error would yield "miss", while a stored
  // empty value yields "".
  EXPECT_EQ(client_->Get(ctx_, Key("empty")).value_or("miss"), "");
}

TEST_F(SingleServerTest, HashOperations) {
  const std::string h = Key("h");
  // HMSET with a map and HSET with alternating fields and values; values as Redis text.
  ASSERT_EQ(client_->HMSet(ctx_, h, {Value{{"int", 7}, {"float", 2.5}, {"bool", true}, {"text", "t"}}}), true);
  ASSERT_EQ(client_->HSet(ctx_, h, {"text", "changed", "new", 1e20}).value_or(-1), 1);  // only "new" is created
  auto all = client_->HGetAll(ctx_, h);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // The whole map is compared, so an extra field would fail too. It also fixes the text forms:
  // true becomes "1", and 1e20 is written as a 1 with twenty zeros and not with an exponent.
  EXPECT_EQ(*all,
            (std::map<std::string, std::string>{
                {"int", "7"}, {"float", "2.5"}, {"bool", "1"}, {"text", "changed"}, {"new", "100000000000000000000"}}));
  EXPECT_EQ(client_->HGet(ctx_, h, "int").value_or(""), "7");

  auto some = client_->HMGet(ctx_, h, {"int", "absent", "text"});
  ASSERT_TRUE(some.has_value()) << some.error().Text();
  // HMGET answers by position. The missing field in the middle keeps its place as null, so the
  // value of "text" stays third.
  EXPECT_THAT(*some, ElementsAre(Value("7"), Value(nullptr), Value("changed")));

  // HSETNX on an existing field: false, old value kept; on a new field: true.
  EXPECT_EQ(client_->HSetNX(ctx_, h, "int", "overwritten?"), false);
  EXPECT_EQ(client_->HGet(ctx_, h, "int").value_or(""), "7");
  EXPECT_EQ(client_->HSetNX(ctx_, h, "fresh", 3), true);
  EXPECT_EQ(client_->HGet(ctx_, h, "fresh").value_or(""), "3");

  // HDEL counts the fields it removed. Of the three names "absent" does not exist, which leaves 2.
  EXPECT_EQ(client_->HDel(ctx_, h, {"int", "absent", "fresh"}).value_or(-1), 2);
  // A missing hash reads as an empty map and not as the nil error HGet gives, since Redis answers
  // HGETALL on an absent key with an empty list.
  auto none = client_->HGetAll(ctx_, Key("missing-hash"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // HMSET on a string key fails with the server's text.
  ASSERT_TRUE(client_->Set(ctx_, Key("s"), "x", 0ms).has_value());
  auto bad = client_->HMSet(ctx_, Key("s"), {"f", "v"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("WRONGTYPE"));
}

TEST_F(SingleServerTest, KeyOperationsAndExpiry) {
  struct Case {
    std::chrono::milliseconds expiration;
    long long min_pttl;  // PTTL right after SET; -1: no expiry
    long long max_pttl;
  };
  // Where an expiry is set, the lower bound leaves room for the time between SET and PTTL. For 30
  // s the remaining time may be 29000 to 30000 ms. Where none is expected, both bounds are -1 and
  // allow just that answer.
  const Case cases[] = {
      {0ms, -1, -1},         {1500ms, 1, 1500},  // PX
      {30s, 29'000, 30'000},                     // EX in whole seconds
      {250ms, 1, 250},                           // under a second: PX
      {-5ms, -1, -1},                            // negative: no expiry
  };
  for (const Case& c : cases) {
    // The expiration is held in milliseconds, so the 30 s row uses the key "set30000" and the
    // negative row "set-5". Every row gets its own key.
    const std::string k = Key(fmt::format("set{}", c.expiration.count()));
    auto ok = client_->Set(ctx_, k, 12, c.expiration);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(*ok, "OK");
    EXPECT_EQ(client_->Get(ctx_, k).value_or(""), "12");
    // PTTL answers -1 for a key without expiry but -2 for a missing key, so a range of -1 to -1
    // also shows that the key still exists.
    long long pttl = RawInt(stack::RedisAddr(), {"PTTL", k});
    EXPECT_GE(pttl, c.min_pttl) << c.expiration.count();
    EXPECT_LE(pttl, c.max_pttl) << c.expiration.count();
  }

  // SETNX without expiry, SET NX with one.
  EXPECT_EQ(client_->SetNX(ctx_, Key("nx"), "first", 0ms), true);
  EXPECT_EQ(client_->SetNX(ctx_, Key("nx"), "second", 0ms), false);
  EXPECT_EQ(client_->Get(ctx_, Key("nx")).value_or(""), "first");
  EXPECT_EQ(RawInt(stack::RedisAddr(), {"PTTL", Key("nx")}), -1);
  EXPECT_EQ(client_->SetNX(ctx_, Key("nxex"), "first", 10s), true);
  EXPECT_EQ(client_->SetNX(ctx_, Key("nxex"), "second", 10s), false);
  EXPECT_EQ(client_->Get(ctx_, Key("nxex")).value_or(""), "first");
  EXPECT_GT(RawInt(stack::RedisAddr(), {"PTTL", Key("nxex")}), 0);

  // EXISTS counts a key once for each mention: "nx" twice, "nxex" once and "absent" not at all,
  // which makes 3.
  EXPECT_EQ(client_->Exists(ctx_, {Key("nx"), Key("nxex"), Key("absent"), Key("nx")}).value_or(-1), 3);
  // DEL counts the keys it removed, so the absent one in the middle adds nothing and the answer is
  // 2.
  EXPECT_EQ(client_->Del(ctx_, {Key("nx"), Key("absent"), Key("nxex")}).value_or(-1), 2);
  EXPECT_EQ(client_->Exists(ctx_, {Key("nx")}).value_or(-1), 0);
  // An empty key list goes to Redis unchanged, which refuses it.
  auto empty = client_->Del(ctx_, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().Text(), HasSubstr("wrong number of arguments"));
}

TEST_F(SingleServerTest, PipelineSendsQueuedCommandsAndKeepsPerCommandErrors) {
  auto p = client_->Pipeline();
  p->Do({"SET", Key("p"), "v"});
  p->Do({"GET", Key("p")});
  p->Do({"INCR", Key("p")});  // not an integer: this command fails alone
  p->Do({"GET", Key("absent")});
  p->Do({"HSET", Key("ph"), "a", "1", "b", "2"});
  p->Do({"HMGET", Key("ph"), "a", "x"});
  auto replies = p->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  ASSERT_EQ(replies->size(), 6u);
  // Replies stand in the order in which the commands were queued. An error falls back to a null
  // value, which can't equal "OK", so a failed command fails the comparison.
  EXPECT_EQ((*replies)[0].value_or(Value()), "OK");
  EXPECT_EQ((*replies)[1].value_or(Value()), "v");
  ASSERT_FALSE((*replies)[2].has_value());
  EXPECT_THAT((*replies)[2].error().Text(), HasSubstr("not an integer"));
  // Within a pipeline a nil reply is a null value and not the nil error that Get returns. The
  // fallback is deliberately not null, so an error can't pass for it.
  EXPECT_EQ((*replies)[3].value_or(Value("not null")), Value(nullptr));
  EXPECT_EQ((*replies)[4].value_or(Value()), 2);
  EXPECT_EQ((*replies)[5].value_or(Value()), Value::array({"1", nullptr}));

  // The queue is emptied by Exec.
  auto again = p->Exec(ctx_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST_F(SingleServerTest, TxPipelineRunsInsideMultiExec) {
  auto tx = client_->TxPipeline();
  tx->Do({"INCRBY", Key("counter"), "5"});
  tx->Do({"INCRBY", Key("counter"), "2"});
  tx->Do({"HSET", Key("counter"), "f", "v"});  // wrong type at run time: fails alone
  auto replies = tx->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  ASSERT_EQ(replies->size(), 3u);
  // The result holds one reply for each queued command and nothing for MULTI, QUEUED or EXEC. The
  // counter goes from nothing to 5 and then to 7.
  EXPECT_EQ((*replies)[0].value_or(Value()), 5);
  EXPECT_EQ((*replies)[1].value_or(Value()), 7);
  ASSERT_FALSE((*replies)[2].has_value());
  EXPECT_THAT((*replies)[2].error().Text(), HasSubstr("WRONGTYPE"));

  // A command refused while queueing aborts the whole transaction.
  tx->Do({"INCR", Key("counter")});
  tx->Do({"NOSUCHCOMMAND", Key("counter")});
  // The same object is used again after its first Exec. Its queue was emptied there, so this
  // transaction holds two commands and not five.
  replies = tx->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  ASSERT_EQ(replies->size(), 2u);
  ASSERT_FALSE((*replies)[0].has_value());
  // INCR was accepted into the queue but never ran, so it gets the error of EXEC itself. The
  // unknown command keeps the more exact refusal it received while queueing.
  EXPECT_THAT((*replies)[0].error().Text(), HasSubstr("EXECABORT"));
  ASSERT_FALSE((*replies)[1].has_value());
  EXPECT_THAT((*replies)[1].error().Text(), HasSubstr("unknown command"));
  // The counter still holds the 7 of the first transaction, which proves that the INCR in the
  // aborted one had no effect.
  EXPECT_EQ(client_->Get(ctx_, Key("counter")).value_or(""), "7");
}

TEST_F(SingleServerTest, ContextEndsTheCommand) {
  // A negative time-out puts the deadline in the past, so the context has ended before the command
  // begins.
  auto r = client_->Get(ctx_.WithTimeout(-1ms), Key("k"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");

  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  auto c = client_->HSetNX(cancelled, Key("h"), "f", "v");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "context canceled");
  EXPECT_EQ(RawInt(stack::RedisAddr(), {"EXISTS", Key("h")}), 0);  // nothing was sent

  // The deadline is nearer than the read time-out: the exchange stops at the deadline.
  // (Without that, BLPOP would answer a nil reply after 2 s.)
  auto p = client_->Pipeline();
  p->Do({"BLPOP", Key("empty-list"), "2"});
  auto blocked = p->Exec(ctx_.WithTimeout(200ms));
  // The deadline fails the whole Exec, not one entry: the exchange was cut off, so there is no
  // reply to place in the list.
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(ErrorKind::kDeadlineExceeded)) << blocked.error().Text();
  // The client still works afterwards (the timed-out connection was dropped).
  EXPECT_TRUE(IsNil(client_->Get(ctx_, Key("k")).error()));
}

// A client_ whose pool holds one connection.
class SingleServerPoolTest : public ::testing::Test {
 protected:
  // With a single connection the tests know which one a command uses: a second command has to wait
  // for it, and killing it leaves the pool without a live one.
  void SetUp() override {
    config::Redis cfg;
    cfg.Addrs = {stack::RedisAddr()};
    cfg.PoolSize = 1;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    client_ = built->component;
    release_ = built->release;
  }
  void TearDown() override {
    if (release_) release_();
  }
  // Has the server drop the pool's one connection.
  void KillPooledConnection() {
    // CLIENT ID answers with the id of the connection it arrives on, which here is the pooled one.
    // The kill goes over another connection and must report exactly one client closed.
    auto p = client_->Pipeline();
    p->Do({"CLIENT", "ID"});
    auto id = p->Exec(ctx_);
    // A fatal assertion leaves just this helper and not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(id.has_value() && (*id)[0].has_value());
    ASSERT_EQ(RawInt(stack::RedisAddr(), {"CLIENT", "KILL", "ID", std::to_string((*id)[0]->get<int64_t>())}), 1);
  }

  std::shared_ptr<Client> client_;
  Context ctx_;

 private:
  ReleaseFunc release_;
};

TEST_F(SingleServerPoolTest, WaitForAFreeConnectionIsBoundedByTheContext) {
  const std::string list = "redisdb-test:pool-wait-list";

  // The one connection is held by a blocking pop until the list gets an element.
  std::atomic<bool> popped{false};
  std::thread holder([&] {
    // The name is set in the same pipeline as the blocking pop, so both run on the same connection
    // and CLIENT LIST shows the name beside the blocked command.
    auto p = client_->Pipeline();
    p->Do({"CLIENT", "SETNAME", "redisdb-pool-wait-holder"});
    p->Do({"BLPOP", list, "5"});
    auto r = p->Exec(ctx_);
    // A pop that got an element answers with an array of key and element, while one that timed out
    // answers null. The flag is therefore true only if the wake-up below reached it.
    popped = r.has_value() && (*r)[1].has_value() && (*r)[1]->is_array();
  });
  // Wait until this pool's connection is blocked on the server.
  auto blocked = [] {
    // CLIENT LIST gives one line for each connection. The search for the command is cut off at the
    // end of the line with the holder's name, so another client's blpop does not count.
    std::string clients = RawText(stack::RedisAddr(), {"CLIENT", "LIST"});
    auto at = clients.find("name=redisdb-pool-wait-holder");
    return at != std::string::npos &&
           clients.substr(at, clients.find('\n', at) - at).find("cmd=blpop") != std::string::npos;
  };
  // Up to 500 pauses of 10 ms give the holder about 5 seconds to show up.
  for (int i = 0; i < 500 && !blocked(); ++i) std::this_thread::sleep_for(10ms);
  if (!blocked()) {
    Raw(stack::RedisAddr(), {"RPUSH", list, "wake"});
    // The thread must be joined before FAIL returns from the test, because destroying a
    // std::thread that is still joinable ends the process.
    holder.join();
    FAIL() << "the holding BLPOP never showed up on the server";
  }
  // The one connection is busy, so this Get can do nothing but wait for it. Its 150 ms run out
  // well before the 5 seconds of the blocking pop.
  auto waited = client_->Get(ctx_.WithTimeout(150ms), "redisdb-test:pool-wait");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(ErrorKind::kDeadlineExceeded)) << waited.error().Text();

  Raw(stack::RedisAddr(), {"RPUSH", list, "wake"});
  holder.join();
  // The element reached the pop, so the holder still had the connection while the Get above was
  // waiting. The next Get shows that the connection is usable again.
  EXPECT_TRUE(popped);
  auto after = client_->Get(ctx_, "redisdb-test:pool-wait");
  EXPECT_TRUE(!after.has_value() && IsNil(after.error()));
}

TEST_F(SingleServerPoolTest, NetworkErrorIsRetriedOnAFreshConnection) {
  for (int round = 0; round < 3; ++round) {
    // The server drops the pooled connection; the next command finds it dead.
    ASSERT_NO_FATAL_FAILURE(KillPooledConnection());
    // SETNX makes the retry visible. Round 0 must answer true, which it would not if the command
    // had taken effect twice; rounds 1 and 2 find the key and answer false.
    auto r = client_->SetNX(ctx_, "redisdb-test:retry", round, 0ms);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, round == 0);
  }
  EXPECT_EQ(client_->Del(ctx_, {"redisdb-test:retry"}).value_or(-1), 1);
}

TEST_F(SingleServerPoolTest, WriteToAClosedConnectionIsAnErrorNotASignal) {
  ASSERT_NO_FATAL_FAILURE(KillPooledConnection());
  // The pause gives the server's close time to arrive, so the write starts on a connection that
  // the peer has already given up.
  std::this_thread::sleep_for(50ms);
  // A large value: the write outlasts the peer's reset, which raises SIGPIPE unless the
  // connector keeps it from ending the process.
  const std::string big(8 << 20, 'x');
  auto r = client_->Set(ctx_, "redisdb-test:big", big, 0ms);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The length of 8388608 bytes shows that the value arrived whole on the new connection and not
  // as the part written before the failure.
  EXPECT_EQ(RawInt(stack::RedisAddr(), {"STRLEN", "redisdb-test:big"}), static_cast<long long>(big.size()));
  EXPECT_EQ(client_->Del(ctx_, {"redisdb-test:big"}).value_or(-1), 1);
}

TEST_F(SingleServerTest, ConcurrentUseLosesNothing) {
  constexpr int kThreads = 8;
  constexpr int kFields = 100;
  std::atomic<int> created{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number t is captured by value because the loop goes on changing it while the
    // threads run. The rest is captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFields; ++f) {
        auto r = client_->HSetNX(ctx_, Key("race"), fmt::format("f{}", f), t);
        if (!r) {
          ++failures;
          continue;
        }
        // Eight threads try each of the 100 fields, so there are 800 attempts. HSETNX lets one of
        // them win per field, which leaves created at 100, however the threads interleave over the
        // pool of four connections.
        if (*r) ++created;
        auto back = client_->HGet(ctx_, Key("race"), fmt::format("f{}", f));
        if (!back) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(created.load(), kFields);  // each field is created by exactly one task
  EXPECT_EQ(RawInt(stack::RedisAddr(), {"HLEN", Key("race")}), kFields);
}

}  // namespace
}  // namespace morvath::redisdb
