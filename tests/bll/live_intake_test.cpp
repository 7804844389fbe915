// The live data intake without a broker: a full queue drops what finds no room, counts it
// as overload and warns at most once per interval with the count since the last warning;
// taken messages run once, in order on one worker; after the shutdown nothing is counted.
#include "internal/app/bll/live_intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "tests/bll/log_capture.h"

namespace morvath::app::bll {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::LogCapture;
using Clock = std::chrono::steady_clock;

// A one-worker intake whose worker is held inside a first message until Release, and
// whose queue is then filled to its capacity; the warnings' clock is moved by hand.
class HeldIntake {
 public:
  explicit HeldIntake(std::size_t capacity)
      : intake_(
            LiveIntakeOptions{
                .capacity = capacity, .threads = 1, .full_wait = 20ms, .now = [this] { return now_.load(); }},
            metrics_) {
    EXPECT_TRUE(intake_.Submit([this] {
      started_.count_down();
      gate_.wait();
    }));
    started_.wait();
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_TRUE(Add(static_cast<int>(i)));
  }
  ~HeldIntake() { Release(); }
  bool Add(int n) {
    return intake_.Submit([this, n] { order_.push_back(n); });
  }
  void Release() {
    if (!released_.exchange(true)) gate_.count_down();
  }
  void Advance(std::chrono::milliseconds d) { now_.store(now_.load() + d); }
  uint64_t Overloaded() const { return metrics_->Dropped(metrics::DropReason::kOverload).Value(); }
  LiveIntake& intake() { return intake_; }
  const std::vector<int>& order() const { return order_; }  // after WaitIdle

 private:
  std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
  std::atomic<Clock::time_point> now_{Clock::time_point{} + 1h};
  std::latch started_{1};
  std::latch gate_{1};
  std::atomic<bool> released_{false};
  std::vector<int> order_;  // written by the one worker only
  LiveIntake intake_;       // last: its worker stops before the members it uses
};

std::vector<std::string> Warnings(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    if (line.level == "warning") out.push_back(line.msg);
  }
  return out;
}

TEST(ReceiveDataIntake, FullQueueDropsCountsAndWarnsOncePerIntervalWithTheCountSinceTheLastWarning) {
  LogCapture log;
  HeldIntake held(2);
  EXPECT_EQ(held.intake().Capacity(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(held.Add(100 + i));
  EXPECT_EQ(held.Overloaded(), 5u);
  held.Advance(9999ms);
  EXPECT_FALSE(held.Add(200));  // still inside the 10 s: counted, not told
  EXPECT_EQ(held.Overloaded(), 6u);
  EXPECT_THAT(Warnings(log),
              ElementsAre("live data intake overloaded: dropped 1 message(s) in 0.0s (the queue of 2 stayed full)"));

  held.Advance(1ms);  // 10 s after the first warning
  EXPECT_FALSE(held.Add(201));
  EXPECT_EQ(held.Overloaded(), 7u);
  // The six drops after the first warning, the first of them at its moment, 10 s ago.
  EXPECT_THAT(Warnings(log),
              ElementsAre("live data intake overloaded: dropped 1 message(s) in 0.0s (the queue of 2 stayed full)",
                          "live data intake overloaded: dropped 6 message(s) in 10.0s (the queue of 2 stayed full)"));

  held.Release();
  held.intake().WaitIdle();
  EXPECT_THAT(held.order(), ElementsAre(0, 1));  // dropped messages never ran

  // Room again: messages are taken, in order.
  for (int i = 2; i < 10; ++i) {
    EXPECT_TRUE(held.Add(i));
    held.intake().WaitIdle();
  }
  EXPECT_THAT(held.order(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(held.Overloaded(), 7u);
}

TEST(ReceiveDataIntake, MessagesAfterTheShutdownAreDroppedWithoutCounting) {
  LogCapture log;
  HeldIntake held(1);
  std::thread stopper([&] { held.intake().Shutdown(); });
  held.Release();
  stopper.join();
  EXPECT_THAT(held.order(), ElementsAre(0));  // queued before the shutdown: handled
  EXPECT_FALSE(held.Add(5));
  EXPECT_EQ(held.Overloaded(), 0u);
  EXPECT_THAT(Warnings(log), ::testing::IsEmpty());
}

TEST(ReceiveDataIntake, QueueSizeZeroOrNegativeMeansTenThousand) {
  struct Case {
    int64_t setting;
    std::size_t capacity;
  };
  for (const Case& c : {Case{0, 10'000}, Case{-5, 10'000}, Case{1, 1}, Case{250'000, 250'000}}) {
    EXPECT_EQ(LiveQueueSize(c.setting), c.capacity) << c.setting;
  }
  LiveIntake intake(LiveIntakeOptions{.threads = 1}, nullptr);
  EXPECT_EQ(intake.Capacity(), kDefaultLiveQueueSize);
}

}  // namespace
}  // namespace morvath::app::bll
