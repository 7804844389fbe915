// The fleet coordinator against real servers: the generation moves when the masters
// change and never goes backwards, members see each other, a hung Redis withdraws the
// generation, and the shared cluster's three masters make up the fingerprint.
#include "internal/app/windows/fleet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <random>
#include <ranges>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "tests/support/private_redis.h"
#include "tests/support/stack_env.h"

namespace morvath::app::windows {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Far beyond what any step here needs, even on a loaded machine; only a hang reaches it.
constexpr auto kGiveUp = 10s;
constexpr auto kPeriod = 100ms;

std::string UniquePrefix() {
  std::random_device rd;
  return fmt::format("morvath-test:{:08x}:", std::uniform_int_distribution<uint32_t>()(rd));
}

struct Redis {
  std::shared_ptr<redisdb::Client> client;
  ReleaseFunc release;
};

Redis Connect(std::vector<std::string> addrs, bool cluster = false) {
  config::Redis cfg;
  cfg.Addrs = std::move(addrs);
  if (cluster) cfg.Type = "cluster";
  auto built = redisdb::NewRedisDB(cfg);
  if (!built) {
    ADD_FAILURE() << "Redis at " << cfg.Addrs[0] << ": " << built.error().Text();
    return {};
  }
  return {built->component, built->release};
}

struct Member {
  std::shared_ptr<Fleet> fleet;
  ReleaseFunc release;
  Fleet* operator->() const { return fleet.get(); }
  Fleet& operator*() const { return *fleet; }
  ~Member() {
    if (release) release();
  }
};

// Short heartbeats; `thread` false: heartbeats only when the test calls them.
FleetOptions Options(bool thread) {
  FleetOptions options;
  options.heartbeat = kPeriod;
  options.run_heartbeat = thread;
  return options;
}

Member Join(std::shared_ptr<redisdb::Client> client, const std::string& prefix, FleetOptions options) {
  options.prefix = prefix;
  auto built = Fleet::New(std::move(client), std::move(options));
  if (!built) {
    ADD_FAILURE() << built.error().Text();
    return {};
  }
  return {built->component, built->release};
}

int64_t Beat(Fleet& fleet) {
  auto gen = fleet.Heartbeat(Context::Background().WithTimeout(kGiveUp));
  EXPECT_TRUE(gen) << gen.error().Text();
  return gen.value_or(-1);
}

std::string Field(redisdb::Client& client, const std::string& key, const std::string& field) {
  auto v = client.HGet(Context::Background(), key, field);
  return v.value_or("");
}

// Waits for the heartbeat thread until `done` holds; false when it did not within kGiveUp.
template <class F>
bool UntilBeat(Fleet& fleet, F done) {
  const Context ctx = Context::Background().WithTimeout(kGiveUp);
  for (uint64_t seen = fleet.Beats(); !done(); seen = fleet.Beats()) {
    if (!fleet.WaitBeat(ctx, seen)) return false;
  }
  return true;
}

TEST(FleetTest, MastersChangingMoveTheGenerationWhichNeverGoesBack) {
  auto redis = std::make_optional<testing::PrivateRedis>();
  ASSERT_TRUE(redis->ready()) << redis->Output();
  const int port = redis->Port();
  Redis conn = Connect({redis->Addr()});
  ASSERT_TRUE(conn.client);
  const std::string prefix = UniquePrefix();
  Member fleet = Join(conn.client, prefix, Options(false));
  const std::string key = fleet->Key();
  auto& client = *conn.client;
  const Context bg = Context::Background();

  int64_t gen = Beat(*fleet);
  ASSERT_GT(gen, 0);
  EXPECT_EQ(Beat(*fleet), gen) << "nothing changed";
  EXPECT_EQ(fleet->Current(), gen);

  // Each step changes what the masters or the hash hold; each must move gen above all before.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  std::string old_fp;
  int64_t old_gen = 0;
  const Step steps[] = {
      {"restart (the key is lost with it)",
       [&] {
         old_fp = Field(client, key, "fp");
         old_gen = std::stoll(Field(client, key, "gen"));
         redis.reset();
         redis.emplace(port);
         ASSERT_TRUE(redis->ready()) << redis->Output();
       }},
      {"restart, then the hash restored from before it",
       [&] {
         old_fp = Field(client, key, "fp");
         old_gen = std::stoll(Field(client, key, "gen"));
         redis.reset();
         redis.emplace(port);
         ASSERT_TRUE(redis->ready()) << redis->Output();
         ASSERT_TRUE(client.HSet(bg, key, {Value("gen"), Value(old_gen), Value("fp"), Value(old_fp)}));
       }},
      {"the key deleted", [&] { ASSERT_TRUE(client.Del(bg, {key})); }},
      {"gen set back",
       [&] {
         ASSERT_TRUE(client.HSet(bg, key, {Value("gen"), Value(old_gen)}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string fp_before = Field(client, key, "fp");
    step.change();
    const int64_t moved = Beat(*fleet);
    EXPECT_GT(moved, gen);
    EXPECT_EQ(std::to_string(moved), Field(client, key, "gen")) << "the hash holds what the instance took";
    EXPECT_EQ(fleet->Current(), moved);
    const std::string fp_after = Field(client, key, "fp");
    if (std::string(step.name).starts_with("restart")) {
      EXPECT_NE(fp_after, fp_before) << "a restarted server has a new run_id";
    }
    EXPECT_THAT(fp_after, StartsWith(redis->Addr() + " "));
    EXPECT_EQ(Beat(*fleet), moved) << "and it stays";
    gen = moved;
  }
  conn.release();
}

TEST(FleetTest, InstancesSeeEachOtherAndAMovedGeneration) {
  Redis conn = Connect({stack::RedisAddr()});
  ASSERT_TRUE(conn.client);
  const std::string prefix = UniquePrefix();
  Member a = Join(conn.client, prefix, Options(false));
  Member b = Join(conn.client, prefix, Options(false));
  ASSERT_NE(a->Id(), b->Id());

  const int64_t gen = Beat(*a);
  EXPECT_EQ(Beat(*b), gen);
  EXPECT_EQ(b->Members(), 2);
  EXPECT_EQ(Beat(*a), gen);
  EXPECT_EQ(a->Members(), 2);

  // A manual move: the mover holds it at once, the other at its next heartbeat.
  auto moved = a->MoveGeneration(Context::Background().WithTimeout(kGiveUp));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_GT(*moved, gen);
  EXPECT_EQ(a->Current(), *moved);
  EXPECT_EQ(b->Current(), gen);
  EXPECT_EQ(Beat(*b), *moved);
  EXPECT_EQ(b->Current(), *moved);

  // The command that only moves gen, from a process that never joins.
  Member command = Join(conn.client, prefix, Options(false));
  auto again = command->MoveGeneration(Context::Background().WithTimeout(kGiveUp));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_GT(*again, *moved);
  EXPECT_EQ(command->Current(), std::nullopt) << "moving is no heartbeat";
  EXPECT_EQ(Beat(*a), *again);
  EXPECT_EQ(a->Members(), 2) << "the command did not join";

  // Leaving is not expiring.
  ASSERT_TRUE(b->Leave(Context::Background().WithTimeout(kGiveUp)));
  EXPECT_EQ(Beat(*a), *again);
  EXPECT_EQ(a->Members(), 1);
  EXPECT_EQ(a->ExpiredMembers(), 0);
  (void)conn.client->Del(Context::Background(), {a->Key()});
  conn.release();
}

TEST(FleetTest, AnExpiredMemberIsRemovedAndMovesGenOnlyWhenAskedTo) {
  Redis conn = Connect({stack::RedisAddr()});
  ASSERT_TRUE(conn.client);
  for (bool move_on_expired : {false, true}) {
    SCOPED_TRACE(move_on_expired ? "moves" : "does not move");
    const std::string prefix = UniquePrefix();
    FleetOptions options = Options(false);
    options.move_on_expired_member = move_on_expired;
    Member a = Join(conn.client, prefix, options);
    const int64_t gen = Beat(*a);
    // A member that stopped beating a minute ago without leaving.
    ASSERT_TRUE(conn.client->HSet(Context::Background(), a->Key(),
                                  {Value("member:gone"), Value(std::to_string(gen - 60'000))}));
    const int64_t after = Beat(*a);
    EXPECT_EQ(a->ExpiredMembers(), 1);
    EXPECT_EQ(a->Members(), 1);
    EXPECT_EQ(Field(*conn.client, a->Key(), "member:gone"), "");
    if (move_on_expired) {
      EXPECT_GT(after, gen);
    } else {
      EXPECT_EQ(after, gen);
    }
    (void)conn.client->Del(Context::Background(), {a->Key()});
  }
  conn.release();
}

// A moment with no subscribed member is a gap in the live stream: gen moves when it begins
// (the last subscribed member unsubscribes or leaves) and when it ends (one subscribes while
// no other is); a member subscribing or leaving beside another subscribed one moves nothing.
TEST(FleetTest, AGapWithNoSubscribedMemberMovesTheGenerationAtBothEnds) {
  Redis conn = Connect({stack::RedisAddr()});
  ASSERT_TRUE(conn.client);
  const std::string prefix = UniquePrefix();
  Member a = Join(conn.client, prefix, Options(false));
  Member b = Join(conn.client, prefix, Options(false));
  const Context ctx = Context::Background().WithTimeout(kGiveUp);
  int64_t gen = Beat(*a);
  ASSERT_EQ(Beat(*b), gen);
  auto subscribe = [&](Member& m, bool on) {
    auto held = m->SetSubscribed(ctx, on);
    EXPECT_TRUE(held) << held.error().Text();
    return held.value_or(-1);
  };

  const int64_t first = subscribe(a, true);
  EXPECT_GT(first, gen) << "the first subscription ends a gap";
  EXPECT_EQ(subscribe(b, true), first) << "another member is subscribed";
  EXPECT_EQ(Beat(*a), first) << "heartbeats keep the subscriptions";
  EXPECT_EQ(subscribe(a, false), first) << "b is still subscribed";
  EXPECT_EQ(subscribe(a, true), first);

  // Both leave in turn: the second one leaving begins a gap.
  ASSERT_TRUE(b->Leave(ctx));
  EXPECT_EQ(Field(*conn.client, a->Key(), "gen"), std::to_string(first));
  ASSERT_TRUE(a->Leave(ctx));
  const std::string after_gap = Field(*conn.client, a->Key(), "gen");
  EXPECT_GT(std::stoll(after_gap), first) << "the last subscribed member left";

  // A member whose subscription is only noted (its link went down) is no longer counted by
  // its next heartbeat: the other subscribing then ends a gap.
  Member c = Join(conn.client, prefix, Options(false));
  Member d = Join(conn.client, prefix, Options(false));
  gen = subscribe(c, true);
  c->NoteSubscribed(false);
  EXPECT_EQ(Beat(*c), gen);
  EXPECT_GT(subscribe(d, true), gen) << "c's beat took its subscription out";
  (void)conn.client->Del(Context::Background(), {a->Key()});
  conn.release();
}

// With moving on expiry (a stream that loses what a dead member received), a subscribed
// member that stopped beating without leaving moves gen once its entry expires.
TEST(FleetTest, ASubscribedMemberThatDiesMovesTheGenerationWhenItExpires) {
  Redis conn = Connect({stack::RedisAddr()});
  ASSERT_TRUE(conn.client);
  const std::string prefix = UniquePrefix();
  FleetOptions options = Options(false);
  options.move_on_expired_member = true;
  Member alive = Join(conn.client, prefix, options);
  const Context ctx = Context::Background().WithTimeout(kGiveUp);
  {
    Member dying = Join(conn.client, prefix, options);
    Beat(*dying);
    ASSERT_TRUE(dying->SetSubscribed(ctx, true));
    dying.fleet.reset();  // dies: the release is never called, nothing leaves
    dying.release = nullptr;
  }
  const int64_t gen = Beat(*alive);
  ASSERT_TRUE(alive->SetSubscribed(ctx, true));
  EXPECT_EQ(alive->Current(), gen) << "the dying member was still subscribed";
  std::this_thread::sleep_for(alive->Expiry() + 50ms);
  EXPECT_GT(Beat(*alive), gen);
  EXPECT_EQ(alive->ExpiredMembers(), 1);
  (void)conn.client->Del(Context::Background(), {alive->Key()});
  conn.release();
}

TEST(FleetTest, NoGenerationWhileRedisHangsAndItComesBackAfter) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.ready()) << redis.Output();
  Redis conn = Connect({redis.Addr()});
  ASSERT_TRUE(conn.client);
  Member fleet = Join(conn.client, UniquePrefix(), Options(true));
  ASSERT_TRUE(UntilBeat(*fleet, [&] { return fleet->Current().has_value(); })) << "no first heartbeat";
  const int64_t gen = *fleet->Current();
  ASSERT_TRUE(fleet->Age().has_value());

  redis.Pause();
  EXPECT_TRUE(UntilBeat(*fleet, [&] { return !fleet->Current().has_value(); }))
      << "a generation was still served while Redis hung";
  EXPECT_EQ(fleet->Age(), std::nullopt);

  redis.Resume();
  EXPECT_TRUE(UntilBeat(*fleet, [&] { return fleet->Current().has_value(); })) << "no heartbeat after the resume";
  EXPECT_EQ(fleet->Current(), gen) << "the same server: the generation stays";
  fleet.release();
  conn.release();
}

// The release ends the thread at once: in a heartbeat hung on a stopped server and in
// the wait between heartbeats (a period far longer than the test may take).
TEST(FleetTest, ReleaseEndsTheHeartbeatThreadAtOnce) {
  for (bool hung : {true, false}) {
    SCOPED_TRACE(hung ? "in a hung heartbeat" : "between heartbeats");
    testing::PrivateRedis redis;
    ASSERT_TRUE(redis.ready()) << redis.Output();
    Redis conn = Connect({redis.Addr()});
    ASSERT_TRUE(conn.client);
    if (hung) redis.Pause();
    FleetOptions options = Options(true);
    options.heartbeat = 1h;
    Member fleet = Join(conn.client, UniquePrefix(), options);
    if (!hung) {
      ASSERT_TRUE(fleet->WaitBeat(Context::Background().WithTimeout(kGiveUp), 0));
      EXPECT_TRUE(fleet->Current().has_value());
    }
    auto released = std::async(std::launch::async, [&] { fleet.release(); });
    EXPECT_EQ(released.wait_for(kGiveUp), std::future_status::ready);
    redis.Resume();
    released.wait();
    conn.release();
  }
}

TEST(FleetTest, ClusterHeartbeatFingerprintsTheThreeMasters) {
  const std::vector<std::string> masters = stack::RedisClusterAddrs();
  Redis conn = Connect(masters, /*cluster=*/true);
  ASSERT_TRUE(conn.client);
  Member a = Join(conn.client, UniquePrefix(), Options(false));
  Member b = Join(conn.client, UniquePrefix(), Options(false));
  for (Member* m : {&a, &b}) {
    const int64_t gen = Beat(*m->fleet);
    EXPECT_GT(gen, 0);
    EXPECT_EQ(Beat(*m->fleet), gen);
    const std::string fp = Field(*conn.client, (*m)->Key(), "fp");
    std::vector<std::string> addrs;
    for (auto entry : std::views::split(fp, ',')) {
      std::string e(entry.begin(), entry.end());
      addrs.push_back(e.substr(0, e.find(' ')));
      EXPECT_EQ(std::count(e.begin(), e.end(), ' '), 2) << e;
    }
    std::vector<std::string> sorted = masters;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_THAT(addrs, ElementsAreArray(sorted));
    (void)conn.client->Del(Context::Background(), {(*m)->Key()});
  }
  conn.release();
}

}  // namespace
}  // namespace morvath::app::windows
