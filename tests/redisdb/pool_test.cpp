// The connection pool against the single Redis server (label "server").
#include "service/init/redisdb/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/redisdb/redis_env.h"

namespace morvath::redisdb::internal {
namespace {

using namespace std::chrono_literals;

PoolOptions Options(std::size_t size) {
  PoolOptions o;
  o.addr = stack::RedisAddr();
  o.size = size;
  return o;
}

TEST(ConnPoolTest, SizeBoundsTheOpenConnectionsAndWaitsAreBounded) {
  PoolOptions o = Options(2);
  o.wait_timeout = 100ms;
  ConnPool pool(o);
  Context ctx;
  auto a = pool.Acquire(ctx);
  auto b = pool.Acquire(ctx);
  ASSERT_TRUE(a.has_value() && b.has_value()) << (a ? b.error().Text() : a.error().Text());
  EXPECT_EQ(pool.Open(), 2u);

  // No free connection: the pool's own wait ends first, or the context's deadline.
  auto waited = pool.Acquire(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Text(), "redis: connection pool timeout");
  auto deadline = pool.Acquire(ctx.WithTimeout(20ms));
  ASSERT_FALSE(deadline.has_value());
  EXPECT_TRUE(deadline.error().Is(ErrorKind::kDeadlineExceeded));

  // A released connection is handed to the next caller, without dialling.
  Conn* first = a->get();
  pool.Release(std::move(*a));
  auto again = pool.Acquire(ctx);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first);
  EXPECT_EQ(pool.Open(), 2u);
  pool.Release(std::move(*again));
  pool.Release(std::move(*b));
}

TEST(ConnPoolTest, BrokenConnectionsAreDroppedAndIdleOnesReaped) {
  PoolOptions o = Options(4);
  o.idle_timeout = 50ms;
  o.idle_check = 0ms;
  ConnPool pool(o);
  Context ctx;
  auto a = pool.Acquire(ctx);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // A command that times out breaks the connection; Release then closes it.
  auto blocked = (*a)->Exec(ctx, Args{"BLPOP", "redisdb-test:pool-never", "1"}, 30ms);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Text(), ::testing::HasSubstr("i/o timeout"));
  EXPECT_TRUE((*a)->Broken());
  pool.Release(std::move(*a));
  EXPECT_EQ(pool.Open(), 0u);

  auto b = pool.Acquire(ctx);
  auto c = pool.Acquire(ctx);
  ASSERT_TRUE(b.has_value() && c.has_value());
  pool.Release(std::move(*b));
  pool.Release(std::move(*c));
  EXPECT_EQ(pool.Open(), 2u);
  std::this_thread::sleep_for(80ms);
  auto d = pool.Acquire(ctx);  // finds both idle past their time: closes them, dials anew
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(pool.Open(), 1u);
  pool.Release(std::move(*d));
}

TEST(ConnPoolTest, CloseRefusesNewUseAndClosesReturnedConnections) {
  ConnPool pool(Options(2));
  Context ctx;
  auto held = pool.Acquire(ctx);
  auto idle = pool.Acquire(ctx);
  ASSERT_TRUE(held.has_value() && idle.has_value());
  pool.Release(std::move(*idle));
  ASSERT_TRUE(pool.Close().has_value());
  EXPECT_EQ(pool.Open(), 1u);  // the idle one is closed, the held one not yet
  auto refused = pool.Acquire(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "redis: client is closed");
  pool.Release(std::move(*held));
  EXPECT_EQ(pool.Open(), 0u);
  auto twice = pool.Close();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "redis: client is closed");
}

}  // namespace
}  // namespace morvath::redisdb::internal
