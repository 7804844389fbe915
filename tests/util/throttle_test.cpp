#include "service/util/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace morvath {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottledCount::Clock;

// The first event is reported at once; the next ones are counted until the interval has
// passed since that report, and the first event after it reports them with itself, timed
// from the first unreported one.
TEST(ThrottledCount, ReportsAtMostOncePerIntervalWithTheCountSince) {
  Clock::time_point now = Clock::time_point{} + 1h;
  ThrottledCount throttle(10s, [&] { return now; });
  auto first = throttle.Count();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->count, 1u);
  EXPECT_EQ(first->seconds, 0.0);
  now += 2s;  // the first unreported event
  EXPECT_FALSE(throttle.Count().has_value());
  now += 7s;
  EXPECT_FALSE(throttle.Count().has_value());
  now += 999ms;  // 1 ms short of the interval
  EXPECT_FALSE(throttle.Count().has_value());
  now += 1ms;
  auto due = throttle.Count();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->count, 4u);
  EXPECT_DOUBLE_EQ(due->seconds, 8.0);
  EXPECT_FALSE(throttle.Count().has_value());
}

TEST(ThrottledCount, NoIntervalReportsEveryEvent) {
  ThrottledCount throttle(0ms);
  for (int i = 0; i < 3; ++i) {
    auto report = throttle.Count();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->count, 1u);
  }
}

// Events counted from many threads at once are each in exactly one report.
TEST(ThrottledCount, ConcurrentEventsAreEachReportedOnce) {
  std::atomic<int64_t> ticks{0};
  ThrottledCount throttle(5ms, [&] { return Clock::time_point{} + std::chrono::milliseconds(ticks++); });
  std::atomic<uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (auto r = throttle.Count()) reported += r->count;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The events after the last report wait for the next one: one more event reports them.
  ticks += 10;
  auto last = throttle.Count();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(reported.load() + last->count, 4001u);
}

}  // namespace
}  // namespace morvath
