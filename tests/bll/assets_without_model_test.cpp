// The memory of assets found without a model: 10 s per entry on an injected clock, bounded
// in size with the oldest entry leaving first, safe for concurrent use.
#include "internal/app/bll/assets_without_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvath::app::bll {
namespace {

using namespace std::chrono_literals;
using Clock = AssetsWithoutModel::Clock;

// Hands the tests a memory whose 10 s lifetime runs on a clock they move by hand, so no test
// sleeps. The clock callback captures `this`, so the wrapper has to stay at one address for as
// long as `memory_` may call it.
class Memory {
 public:
  explicit Memory(std::size_t capacity)
      : memory_(capacity, 10s, [this] { return Clock::time_point(Clock::duration(now_.load())); }) {}
  void Advance(Clock::duration d) { now_ += d.count(); }
  AssetsWithoutModel& operator*() { return memory_; }
  AssetsWithoutModel* operator->() { return &memory_; }

 private:
  // Atomic because the concurrent test advances the clock while other threads read it through the
  // callback. Declared before `memory_`, so it is initialised before the callback can run and
  // outlives the memory.
  std::atomic<Clock::rep> now_{1'000'000'000};
  AssetsWithoutModel memory_;
};

struct ExpiryCase {
  const char* name;
  Clock::duration after;  // since the asset was remembered
  bool remembered;
};

class ExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiryTest, RememberedForTenSeconds) {
  Memory memory(4);
  memory->Remember("p1", "a1");
  memory.Advance(GetParam().after);
  EXPECT_EQ(memory->Remembered("p1", "a1"), GetParam().remembered);
  EXPECT_FALSE(memory->Remembered("p2", "a1"));  // per project
  EXPECT_FALSE(memory->Remembered("p1", "a2"));
}

// The two middle cases pin the boundary: an entry aged 9.999 s is still remembered, one aged
// exactly 10 s is not.
INSTANTIATE_TEST_SUITE_P(Ages, ExpiryTest,
                         ::testing::Values(ExpiryCase{"at_once", 0s, true}, ExpiryCase{"just_before", 10s - 1ms, true},
                                           ExpiryCase{"at_ten_seconds", 10s, false},
                                           ExpiryCase{"long_after", 1h, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AssetsWithoutModelTest, AFloodOfDistinctAssetsKeepsTheSizeAndTheNewestEntries) {
  Memory memory(100);
  // 10,000 steps of 1 us move the clock only 10 ms, so nothing expires and capacity alone evicts.
  // With 100 places the survivors are a9900 to a9999.
  for (int i = 0; i < 10'000; ++i) {
    memory->Remember("p1", fmt::format("a{}", i));
    memory.Advance(1us);
  }
  EXPECT_EQ(memory->Size(), 100u);
  EXPECT_FALSE(memory->Remembered("p1", "a0"));
  EXPECT_FALSE(memory->Remembered("p1", "a9899"));  // the oldest left first
  EXPECT_TRUE(memory->Remembered("p1", "a9900"));
  EXPECT_TRUE(memory->Remembered("p1", "a9999"));
}

TEST(AssetsWithoutModelTest, RememberingAgainRestartsTheTenSecondsAndMovesToTheBack) {
  Memory memory(2);
  memory->Remember("p1", "a1");
  memory.Advance(6s);
  memory->Remember("p1", "a2");
  memory->Remember("p1", "a1");  // again: 10 s from now, and now the newest
  // The clock is now at 12 s. a1 was renewed at 6 s, so it is 6 s old; without the renewal it
  // would have expired at 10 s. a2 is also 6 s old, so its loss below comes from the capacity, not
  // from age.
  memory.Advance(6s);
  EXPECT_TRUE(memory->Remembered("p1", "a1"));
  memory->Remember("p1", "a3");  // full: a2, now the oldest, leaves
  EXPECT_FALSE(memory->Remembered("p1", "a2"));
  EXPECT_TRUE(memory->Remembered("p1", "a1"));
  EXPECT_TRUE(memory->Remembered("p1", "a3"));
  EXPECT_EQ(memory->Size(), 2u);
}

TEST(AssetsWithoutModelTest, ZeroCapacityRemembersNothing) {
  Memory memory(0);
  memory->Remember("p1", "a1");
  EXPECT_FALSE(memory->Remembered("p1", "a1"));
  EXPECT_EQ(memory->Size(), 0u);
}

TEST(AssetsWithoutModelTest, ConcurrentUseStaysWithinTheBound) {
  Memory memory(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 300 share no factor, so 300 consecutive steps visit all 300 ids, far more than the
        // 64 places; `t` shifts each thread's sequence.
        const std::string asset = fmt::format("a{}", (i * 7 + t) % 300);
        if (!memory->Remembered("p1", asset)) memory->Remember("p1", asset);
        // Each thread does this 20 times, 80 s in total, so expiry runs alongside insertion and
        // eviction.
        if (i % 100 == 0) memory.Advance(1s);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which assets survive depends on the interleaving, so only the size is checked.
  EXPECT_LE(memory->Size(), 64u);
  EXPECT_GT(memory->Size(), 0u);
}

}  // namespace
}  // namespace morvath::app::bll
