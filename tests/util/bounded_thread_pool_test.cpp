// BoundedThreadPool: at most `capacity` items wait; a full queue makes a submitter wait
// for room and fail when none comes within its timeout; items run once, in order on one
// worker; Shutdown runs what is queued and wakes waiting submitters. Also run under
// ThreadSanitizer.
#include "service/util/bounded_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace morvath {
namespace {

using namespace std::chrono_literals;

// A one-worker pool whose worker is held inside a first item until Release, with the
// queue then filled to its capacity by items that record their number.
class FullPool {
 public:
  explicit FullPool(std::size_t capacity) : pool_(1, capacity) {
    EXPECT_TRUE(pool_.TrySubmitFor([this] { gate_.wait(); }, 0ns));
    while (pool_.Queued() != 0) std::this_thread::yield();  // the worker holds the first item
    for (std::size_t i = 0; i < pool_.Capacity(); ++i) EXPECT_TRUE(Add(static_cast<int>(i), 0ns));
  }
  ~FullPool() { Release(); }
  bool Add(int n, std::chrono::nanoseconds timeout) {
    return pool_.TrySubmitFor([this, n] { order_.push_back(n); }, timeout);
  }
  void Release() {
    if (!released_.exchange(true)) gate_.count_down();
  }
  BoundedThreadPool& pool() { return pool_; }
  // Read after WaitIdle: only the one worker writes it.
  const std::vector<int>& order() const { return order_; }

 private:
  std::latch gate_{1};
  std::atomic<bool> released_{false};
  std::vector<int> order_;
  BoundedThreadPool pool_;  // last: stopped before the members its items use
};

TEST(BoundedThreadPool, FullQueueRefusesAfterTheTimeoutAndKeepsWhatItHolds) {
  for (std::size_t capacity : {1u, 3u, 50u}) {
    FullPool full(capacity);
    EXPECT_EQ(full.pool().Capacity(), capacity);
    EXPECT_EQ(full.pool().Queued(), capacity);
    EXPECT_FALSE(full.Add(-1, 0ns)) << capacity;   // no wait
    EXPECT_FALSE(full.Add(-2, 20ms)) << capacity;  // waits, no room comes
    EXPECT_FALSE(full.Add(-3, -5ms)) << capacity;  // a negative wait is no wait
    EXPECT_EQ(full.pool().Queued(), capacity);
    full.Release();
    full.pool().WaitIdle();
    std::vector<int> want;
    for (std::size_t i = 0; i < capacity; ++i) want.push_back(static_cast<int>(i));
    EXPECT_EQ(full.order(), want) << capacity;  // in submission order, refused items never ran
  }
}

TEST(BoundedThreadPool, SubmitterWaitsForRoomAndGetsInWhenAnItemIsTaken) {
  FullPool full(2);
  // Far longer than the test needs: the call can only return true through room freed
  // while it waits.
  auto waiting = std::async(std::launch::async, [&] { return full.Add(2, 60s); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // still waiting
  full.Release();
  EXPECT_TRUE(waiting.get());
  full.pool().WaitIdle();
  EXPECT_EQ(full.order(), (std::vector<int>{0, 1, 2}));
}

TEST(BoundedThreadPool, ManySubmittersEachItemRunsOnceAndTheQueueNeverExceedsItsCapacity) {
  constexpr std::size_t kCapacity = 4;
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 2000;
  BoundedThreadPool pool(3, kCapacity);
  ASSERT_EQ(pool.Size(), 3u);
  std::vector<std::atomic<int>> runs(kSubmitters * kPerSubmitter);
  std::atomic<std::size_t> most_queued{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        const int id = s * kPerSubmitter + i;
        // Retried until taken: a refusal must leave the item unrun.
        while (!pool.TrySubmitFor([&, id] { runs[id].fetch_add(1); }, 10ms)) {
        }
        std::size_t q = pool.Queued();
        std::size_t seen = most_queued.load();
        while (q > seen && !most_queued.compare_exchange_weak(seen, q)) {
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  pool.WaitIdle();
  EXPECT_LE(most_queued.load(), kCapacity);
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
}

TEST(BoundedThreadPool, ShutdownRunsTheQueueWakesWaitingSubmittersAndRefusesLaterWork) {
  FullPool full(3);
  auto waiting = std::async(std::launch::async, [&] { return full.Add(99, 60s); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  std::thread stopper([&] { full.pool().Shutdown(); });
  // Shutdown refuses the waiting submitter at once, then waits for the held item.
  EXPECT_FALSE(waiting.get());
  full.Release();
  stopper.join();
  EXPECT_EQ(full.order(), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(full.Add(100, 0ns));
  full.pool().Shutdown();  // idempotent
  full.pool().WaitIdle();  // nothing queued, nothing running: returns at once
  EXPECT_EQ(full.pool().Size(), 0u);
}

TEST(BoundedThreadPool, ZeroCapacityHoldsOneItem) {
  FullPool full(0);
  EXPECT_EQ(full.pool().Capacity(), 1u);
  EXPECT_EQ(full.pool().Queued(), 1u);
  EXPECT_FALSE(full.Add(1, 0ns));
}

// A linger far longer than any test runs, so that only the wake-ups can make items run.
constexpr auto kLongLinger = std::chrono::hours(1);

// Items submitted one at a time, each while the workers run, linger, stop lingering or
// sleep (a short linger makes every state and its ends come up): each one runs.
TEST(BoundedThreadPoolLinger, EveryItemRunsWhateverTheWorkersAreDoing) {
  for (std::size_t threads : {1u, 2u}) {
    BoundedThreadPool pool(threads, 10, std::chrono::microseconds(50));
    for (int round = 0; round < 300; ++round) {
      std::promise<void> ran;
      ASSERT_TRUE(pool.TrySubmitFor([&] { ran.set_value(); }, 0ns));
      ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << threads << " " << round;
      if (round % 3 == 1) pool.WaitIdle();
      if (round % 5 == 2) std::this_thread::sleep_for(std::chrono::microseconds(round % 100));
    }
  }
}

// A worker held by a long item does not hold up the next item: another worker takes it,
// and once that one lingers, a backlog of kWakeBacklog items ends the linger.
TEST(BoundedThreadPoolLinger, HeldWorkerDoesNotHoldUpTheQueueAndABacklogEndsTheLinger) {
  std::latch gate{1};
  BoundedThreadPool pool(2, 2 * BoundedThreadPool::kWakeBacklog, kLongLinger);
  ASSERT_TRUE(pool.TrySubmitFor([&] { gate.wait(); }, 0ns));
  std::promise<void> second;
  ASSERT_TRUE(pool.TrySubmitFor([&] { second.set_value(); }, 0ns));
  EXPECT_EQ(second.get_future().wait_for(60s), std::future_status::ready);

  std::atomic<std::size_t> ran{0};
  std::promise<void> all;
  for (std::size_t i = 0; i < BoundedThreadPool::kWakeBacklog; ++i) {
    ASSERT_TRUE(pool.TrySubmitFor(
        [&] {
          if (ran.fetch_add(1) + 1 == BoundedThreadPool::kWakeBacklog) all.set_value();
        },
        0ns));
  }
  EXPECT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  gate.count_down();
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), BoundedThreadPool::kWakeBacklog);
}

TEST(BoundedThreadPoolLinger, ShutdownEndsALingerAndRunsWhatIsQueued) {
  BoundedThreadPool pool(1, 10, kLongLinger);
  std::promise<void> first;
  ASSERT_TRUE(pool.TrySubmitFor([&] { first.set_value(); }, 0ns));
  ASSERT_EQ(first.get_future().wait_for(60s), std::future_status::ready);
  // The worker now lingers; an item submitted meanwhile waits for it, and Shutdown must
  // neither wait out the linger nor leave the item unrun.
  std::atomic<bool> second{false};
  ASSERT_TRUE(pool.TrySubmitFor([&] { second.store(true); }, 0ns));
  auto stopped = std::async(std::launch::async, [&] { pool.Shutdown(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(second.load());
}

}  // namespace
}  // namespace morvath
