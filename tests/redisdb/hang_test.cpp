// Commands against a Redis that stopped answering (its process stopped with SIGSTOP, its
// connections left open): each ends with its caller's context, whether the command is on
// the wire or waiting for the pool's only connection, and the connections it abandoned
// are never used again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "tests/support/private_redis.h"

namespace morvath::redisdb {
namespace {

using namespace std::chrono_literals;

// Far longer than a cancelled exchange takes to end, and half of the 10 s a single
// try of a command would otherwise sit out on a hung server.
constexpr auto kGiveUp = 5s;

class HungRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.ready()) << redis_.Output();
    config::Redis cfg;
    cfg.Addrs = {redis_.Addr()};
    cfg.PoolSize = 1;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    client_ = built->component;
    release_ = built->release;
    ASSERT_TRUE(client_->Set(Context::Background(), "k", Value("before"), 0ms));
  }
  void TearDown() override {
    redis_.Resume();
    if (release_) release_();
  }

  testing::PrivateRedis redis_;
  std::shared_ptr<Client> client_;
  ReleaseFunc release_;
};

TEST_F(HungRedisTest, ACommandEndsWithItsCallersContext) {
  struct Case {
    const char* name;
    bool cancel;  // cancelled from another thread; otherwise a 300 ms deadline
    ErrorKind kind;
  };
  const Case cases[] = {
      {"cancelled on the wire", true, ErrorKind::kCanceled},
      {"deadline on the wire", false, ErrorKind::kDeadlineExceeded},
  };
  redis_.Pause();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::Background().WithCancel();
    if (!c.cancel) ctx = ctx.WithTimeout(300ms);
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return client_->Get(ctx, "k"); });
    if (c.cancel) {
      std::this_thread::sleep_for(300ms);  // the command is sent and waits for its reply
      cancel();
    }
    ASSERT_EQ(call.wait_for(kGiveUp), std::future_status::ready) << "still waiting after its caller left";
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(c.kind)) << got.error().Text();
  }
  redis_.Resume();
  // The abandoned connections held half an exchange; a fresh one answers.
  auto after = client_->Get(Context::Background().WithTimeout(10s), "k");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(*after, "before");
}

TEST_F(HungRedisTest, ACallerWaitingForThePoolLeavesWhenCancelled) {
  redis_.Pause();
  auto [holder_ctx, cancel_holder] = Context::Background().WithCancel();
  auto holder = std::async(std::launch::async, [&, ctx = holder_ctx] { return client_->Get(ctx, "k"); });
  std::this_thread::sleep_for(300ms);  // the pool's only connection is on the wire
  auto [waiter_ctx, cancel_waiter] = Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&, ctx = waiter_ctx] { return client_->Get(ctx, "k"); });
  std::this_thread::sleep_for(300ms);
  cancel_waiter();
  ASSERT_EQ(waiter.wait_for(kGiveUp), std::future_status::ready) << "the waiter sat out the pool's wait";
  EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the holder ended with the waiter";
  auto left = waiter.get();
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(left.error().Is(ErrorKind::kCanceled)) << left.error().Text();

  cancel_holder();
  ASSERT_EQ(holder.wait_for(kGiveUp), std::future_status::ready);
  auto held = holder.get();
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(ErrorKind::kCanceled)) << held.error().Text();
}

}  // namespace
}  // namespace morvath::redisdb
