#include "service/util/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace morvath {
namespace {

TEST(Context, ValuesDeadlinesAndCancellation) {
  auto bg = Context::Background();
  EXPECT_TRUE(bg.Err().has_value());
  auto withv = bg.WithValue("queue", std::string("q1"));
  ASSERT_NE(withv.ValueAs<std::string>("queue"), nullptr);
  EXPECT_EQ(*withv.ValueAs<std::string>("queue"), "q1");
  EXPECT_EQ(withv.ValueAs<int>("queue"), nullptr);  // wrong type counts as missing
  EXPECT_EQ(bg.Value("queue"), nullptr);

  auto short_ctx = withv.WithTimeout(std::chrono::milliseconds(20));
  auto longer = short_ctx.WithTimeout(std::chrono::hours(1));  // never later than the parent
  EXPECT_EQ(*longer.Deadline(), *short_ctx.Deadline());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(longer.Err().has_value());
  EXPECT_TRUE(longer.Err().error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(longer.Err().error().Text(), "context deadline exceeded");
  EXPECT_EQ(*longer.ValueAs<std::string>("queue"), "q1");

  auto [c, cancel] = bg.WithCancel();
  auto child = c.WithValue("x", 1);
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().Text(), "context canceled");
}

// A cancel reaches every descendant's stop token, through cancellable children too, and
// runs their callbacks on the cancelling thread; a child's own cancel stays below it.
TEST(Context, CancelIsASignalToDescendants) {
  auto [parent, cancel_parent] = Context::Background().WithTimeout(std::chrono::hours(1)).WithCancel();
  auto [child, cancel_child] = parent.WithValue("k", 1).WithCancel();
  auto grandchild = child.WithTimeout(std::chrono::hours(2));
  int parent_calls = 0, grandchild_calls = 0;
  std::stop_callback on_parent(parent.StopToken(), [&] { ++parent_calls; });
  std::stop_callback on_grandchild(grandchild.StopToken(), [&] { ++grandchild_calls; });

  auto [sibling, cancel_sibling] = parent.WithCancel();
  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(parent_calls + grandchild_calls, 0);

  cancel_parent();
  EXPECT_EQ(parent_calls, 1);
  EXPECT_EQ(grandchild_calls, 1);
  EXPECT_TRUE(grandchild.Err().error().Is(ErrorKind::kCanceled));
  cancel_child();  // already stopped through its parent: nothing runs twice
  EXPECT_EQ(grandchild_calls, 1);

  // A child made from a cancelled parent starts cancelled; one no cancel reaches never stops.
  EXPECT_TRUE(parent.WithCancel().first.Done());
  EXPECT_FALSE(Context::Background().WithTimeout(std::chrono::hours(1)).StopToken().stop_possible());
  EXPECT_EQ(Context::Background().DeadlineOr(), Context::TimePoint::max());
}

// A waiter with no deadline sleeps until the cancel wakes it: exactly one wake-up, no
// periodic look at the context.
TEST(Context, CancelWakeEndsAnIdleConditionWaitWithOneWakeup) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Mutex mu;
  CondVar cv;
  std::atomic<bool> waiting{false};
  int wakeups = 0;
  std::thread waiter([&, ctx = ctx] {
    CancelWake wake(ctx, mu, cv);
    MutexLock lock(mu);
    waiting = true;
    while (!ctx.Done()) {
      cv.WaitUntil(lock, ctx.DeadlineOr());
      ++wakeups;
    }
  });
  while (!waiting) std::this_thread::yield();
  { MutexLock lock(mu); }  // the waiter is in its wait once it has let go of `mu`
  cancel();
  waiter.join();
  EXPECT_EQ(wakeups, 1);

  // Made on a context cancelled already: the wake runs at once and the loop never waits.
  CancelWake late(ctx, mu, cv);
  MutexLock lock(mu);
  EXPECT_TRUE(ctx.Done());
}

// The event's descriptor is readable only between a cancel and the end of the wait that
// armed it; the next wait starts unreadable.
TEST(Context, CancelEventIsReadableOnlyAfterACancel) {
  auto event = CancelEvent::Make();
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  auto readable = [&] {
    pollfd p{event->fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  {
    auto armed = event->Arm(Context::Background());
    EXPECT_FALSE(armed.Possible());
  }
  auto [ctx, cancel] = Context::Background().WithCancel();
  {
    auto armed = event->Arm(ctx);
    EXPECT_TRUE(armed.Possible());
    EXPECT_FALSE(readable());
    std::thread([cancel = cancel] { cancel(); }).join();
    pollfd p{event->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, -1), 1);  // no time-out: only the cancel can end this poll
  }
  EXPECT_FALSE(readable());
  auto [other, unused] = Context::Background().WithCancel();
  auto armed = event->Arm(other);
  EXPECT_FALSE(readable());
}

}  // namespace
}  // namespace morvath
