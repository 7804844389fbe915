// The waits between attempts to reach a lost broker again: doubling from the first wait up to
// the cap, each shortened by a cut of at most a quarter. The random source is injected, so the
// sequences are exact; nothing here waits.
#include "service/init/mq/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace morvath::mq {
namespace {

using std::chrono::milliseconds;
using Waits = std::vector<int64_t>;

// The first `n` waits, in milliseconds, and the limits the cut was asked for.
Waits Sequence(Backoff& backoff, int n) {
  Waits out;
  for (int i = 0; i < n; ++i) out.push_back(backoff.Next().count());
  return out;
}

struct BackoffCase {
  const char* name;
  Backoff::Cut cut;
  Waits want;  // 1 s doubling to 30 s
};

TEST(Backoff, DoublesFromOneSecondUpToThirtyAndCutsEachWaitByAtMostAQuarter) {
  const std::vector<BackoffCase> cases = {
      {"no cut", [](int64_t) { return int64_t{0}; }, {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
      {"the whole quarter", [](int64_t limit) { return limit; }, {750, 1500, 3000, 6000, 12000, 22500, 22500, 22500}},
      {"half the quarter",
       [](int64_t limit) { return limit / 2; },
       {875, 1750, 3500, 7000, 14000, 26250, 26250, 26250}},
      // A source that answers out of range is held to [0, quarter].
      {"too much", [](int64_t limit) { return limit * 3 + 1; }, {750, 1500, 3000, 6000, 12000, 22500, 22500, 22500}},
      {"negative", [](int64_t) { return int64_t{-5}; }, {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
  };
  for (const auto& c : cases) {
    Backoff backoff(milliseconds(1000), milliseconds(30000), c.cut);
    EXPECT_EQ(Sequence(backoff, 8), c.want) << c.name;
  }
}

TEST(Backoff, AsksTheRandomSourceForAQuarterOfTheCurrentDelay) {
  Waits limits;
  Backoff backoff(milliseconds(1000), milliseconds(30000), [&](int64_t limit) {
    limits.push_back(limit);
    return int64_t{0};
  });
  Sequence(backoff, 7);
  EXPECT_EQ(limits, (Waits{250, 500, 1000, 2000, 4000, 7500, 7500}));
}

TEST(Backoff, ResetStartsAgainFromTheFirstWait) {
  Backoff backoff(milliseconds(1000), milliseconds(30000), [](int64_t) { return int64_t{0}; });
  Sequence(backoff, 4);
  backoff.Reset();
  EXPECT_EQ(Sequence(backoff, 3), (Waits{1000, 2000, 4000}));
}

TEST(Backoff, FirstWaitIsAFirstStepThatLeavesTheScheduleWhereItIs) {
  Backoff backoff(milliseconds(1000), milliseconds(30000), [](int64_t limit) { return limit; });
  EXPECT_EQ(backoff.FirstWait(), milliseconds(750));
  EXPECT_EQ(Sequence(backoff, 2), (Waits{750, 1500}));
  EXPECT_EQ(backoff.FirstWait(), milliseconds(750));
  EXPECT_EQ(backoff.Next(), milliseconds(3000));
}

TEST(Backoff, ACapBelowTheFirstWaitCapsEveryWait) {
  Backoff backoff(milliseconds(1000), milliseconds(400), [](int64_t) { return int64_t{0}; });
  EXPECT_EQ(Sequence(backoff, 3), (Waits{400, 400, 400}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), milliseconds(400));
}

TEST(Backoff, TheDefaultRandomSourceStaysWithinAQuarterAndVaries) {
  Backoff backoff(milliseconds(1000), milliseconds(30000));
  int64_t delay = 1000;
  for (int i = 0; i < 8; ++i) {
    const int64_t wait = backoff.Next().count();
    EXPECT_LE(wait, delay) << "wait " << i;
    EXPECT_GE(wait, delay - delay / 4) << "wait " << i;
    delay = std::min<int64_t>(delay * 2, 30000);
  }
  // 200 draws at the cap, each from 7,501 values: all the same would mean no randomness.
  Waits capped = Sequence(backoff, 200);
  std::sort(capped.begin(), capped.end());
  EXPECT_GT(std::unique(capped.begin(), capped.end()) - capped.begin(), 1);
}

}  // namespace
}  // namespace morvath::mq
