// The three waits of the Redis connector (an exchange on the wire, the wait for the pool's
// connection, the back-off between tries) sleep until what ends them comes: a cancel wakes
// the waiter itself, a deadline ends its one sleep. Shown by their counts of sleeps and
// wake-ups, over a private redis-server stopped with SIGSTOP, not by timing them.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "service/init/redisdb/executor.h"
#include "service/init/redisdb/pool.h"
#include "tests/support/private_redis.h"

namespace morvath::redisdb::internal {
namespace {

using namespace std::chrono_literals;

// A bound that only shows the wait ended instead of hanging (each wait's own limit is 10 s
// or more).
constexpr auto kGiveUp = 5s;

// One wait, ready to run under a context, and the counts it sleeps on.
struct Waiter {
  std::function<Status(const Context&)> run;  // owns what the wait needs
  const WaitCounts* counts;
};

// An exchange whose reply never comes: its connection's poll.
Result<Waiter> OnTheWire(const std::string& addr) {
  auto dialled = Conn::Dial(Context::Background(), addr, "", kDialTimeout);
  if (!dialled) return Fail(dialled.error());
  std::shared_ptr<Conn> conn = std::move(*dialled);
  return Waiter{[conn](const Context& ctx) -> Status {
                  auto reply = conn->Exec(ctx, Args{"GET", "k"}, kReadWriteTimeout);
                  if (!reply) return Fail(reply.error());
                  return Ok();
                },
                &conn->Waits()};
}

// A pool of one connection that the test holds: Acquire waits (its own limit, 11 s).
Result<Waiter> ForThePool(const std::string& addr) {
  struct Held {
    explicit Held(PoolOptions o) : pool(std::move(o)) {}
    ConnPool pool;
    std::unique_ptr<Conn> conn;
  };
  PoolOptions options;
  options.addr = addr;
  options.size = 1;
  auto held = std::make_shared<Held>(options);
  auto conn = held->pool.Acquire(Context::Background());
  if (!conn) return Fail(conn.error());
  held->conn = std::move(*conn);
  return Waiter{[held](const Context& ctx) -> Status {
                  auto got = held->pool.Acquire(ctx);
                  if (!got) return Fail(got.error());
                  held->pool.Release(std::move(*got));
                  return Ok();
                },
                &held->pool.Waits()};
}

// A back-off of an hour: only the cancel or the deadline ends it.
Result<Waiter> InTheBackoff(const std::string&) {
  auto counts = std::make_shared<WaitCounts>();
  return Waiter{[counts](const Context& ctx) { return SleepFor(ctx, 1h, counts.get()); }, counts.get()};
}

TEST(RedisWaitTest, AWaitSleepsOnceUntilItsCancelOrDeadline) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.ready()) << redis.Output();
  redis.Pause();

  struct Wait {
    const char* name;
    Result<Waiter> (*make)(const std::string& addr);
  };
  const Wait waits[] = {
      {"exchange on the wire", OnTheWire},
      {"wait for the pool's connection", ForThePool},
      {"back-off between tries", InTheBackoff},
  };
  struct End {
    const char* name;
    bool cancel;  // cancelled from the test's thread once the waiter sleeps; otherwise a 300 ms deadline
    ErrorKind kind;
  };
  const End ends[] = {
      {"cancelled, no deadline", true, ErrorKind::kCanceled},
      {"deadline", false, ErrorKind::kDeadlineExceeded},
  };
  for (const Wait& w : waits) {
    for (const End& e : ends) {
      SCOPED_TRACE(std::string(w.name) + ", " + e.name);
      auto waiter = w.make(redis.Addr());
      ASSERT_TRUE(waiter.has_value()) << waiter.error().Text();
      auto [ctx, cancel] = Context::Background().WithCancel();
      if (!e.cancel) ctx = ctx.WithTimeout(300ms);
      auto call = std::async(std::launch::async, [run = waiter->run, ctx = ctx] { return run(ctx); });
      if (e.cancel) {
        ASSERT_FALSE(ctx.Deadline().has_value());
        while (waiter->counts->sleeps.load() == 0) std::this_thread::sleep_for(1ms);
        // Long enough for a wait that looked at its context on an interval to wake several
        // times; one woken by the cancel alone stays asleep.
        std::this_thread::sleep_for(350ms);
        cancel();
      }
      ASSERT_EQ(call.wait_for(kGiveUp), std::future_status::ready) << "still waiting after its caller left";
      auto st = call.get();
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(e.kind)) << st.error().Text();
      EXPECT_EQ(waiter->counts->sleeps.load(), 1u);
      EXPECT_EQ(waiter->counts->wakeups.load(), 1u);
    }
  }
}

}  // namespace
}  // namespace morvath::redisdb::internal
