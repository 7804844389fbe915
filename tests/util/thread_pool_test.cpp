// ThreadPool: every submitted item runs once, WaitIdle waits for all of them, Shutdown
// drains the queue and refuses later work. Also run under ThreadSanitizer.
#include "service/util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace morvath {
namespace {

TEST(ThreadPool, ItemsFromManyThreadsAndFromItemsRunOnceBeforeWaitIdleReturns) {
  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 500;
  ThreadPool pool(3);
  ASSERT_EQ(pool.Size(), 3u);
  std::vector<int> runs(kSubmitters * kPerSubmitter * 2);  // written by the items, read after WaitIdle
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        int id = (s * kPerSubmitter + i) * 2;
        ASSERT_TRUE(pool.Submit([&, id] {
          ++runs[id];
          // A follow-up submitted from inside an item is waited for too.
          ASSERT_TRUE(pool.Submit([&, id] { ++runs[id + 1]; }));
        }));
      }
    });
  }
  for (auto& t : submitters) t.join();
  pool.WaitIdle();
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << "item " << i;
}

TEST(ThreadPool, OneWorkerRunsItemsInSubmissionOrder) {
  ThreadPool pool(1);
  std::latch gate(1);
  std::vector<int> order;  // only the one worker writes it
  ASSERT_TRUE(pool.Submit([&] { gate.wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&, i] { order.push_back(i); }));
  gate.count_down();
  pool.WaitIdle();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, ShutdownRunsTheQueuedItemsThenRefusesNewOnes) {
  std::atomic<int> ran{0};
  ThreadPool pool(2);
  std::latch gate(1);
  ASSERT_TRUE(pool.Submit([&] { gate.wait(); }));
  ASSERT_TRUE(pool.Submit([&] { gate.wait(); }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit([&] { ran.fetch_add(1); }));
  std::thread stopper([&] { pool.Shutdown(); });
  // Shutdown waits for the blocked items, so nothing queued may be lost meanwhile.
  gate.count_down();
  stopper.join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(pool.Submit([&] { ran.fetch_add(1); }));
  pool.Shutdown();  // idempotent
  pool.WaitIdle();  // nothing queued, nothing running: returns at once
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(pool.Size(), 0u);
}

}  // namespace
}  // namespace morvath
