#include "service/util/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvath {
namespace {

using namespace std::chrono_literals;
using Flights = SingleFlight<std::string, std::string>;
using Keys = std::vector<std::string>;

// A gate a hook waits at until the test opens it (or its context is cancelled).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when `ctx` was cancelled first.
  bool Pass(const Context& ctx) {
    std::unique_lock lock(mu_);
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    ++arrived_;
    cv_.notify_all();
    while (!open_ && !ctx.Done()) cv_.wait(lock);
    return open_;
  }
  void AwaitArrivals(int n) {
    std::unique_lock lock(mu_);
    while (arrived_ < n) cv_.wait(lock);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// Waits until `flights` counts `n` waiters (a caller that joined is waiting or about to).
void AwaitWaiters(const Flights& flights, std::size_t n) {
  while (flights.Waiters() < n) std::this_thread::sleep_for(1ms);
}

// Callers of one key share one call; a caller's new keys reach the hook in one batch; a
// key answered early is delivered before the batch ends.
TEST(SingleFlight, ConcurrentCallersShareOneBatchedCall) {
  Flights flights;
  Gate gate_b;
  std::atomic<int> hook_calls{0};
  std::vector<Keys> batches;
  auto hook = [&](const Context& ctx, std::span<const std::string> keys, auto deliver) {
    ++hook_calls;
    batches.emplace_back(keys.begin(), keys.end());
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (keys[j] == "b" && !gate_b.Pass(ctx)) continue;
      deliver(j, "v-" + keys[j]);
    }
  };
  Flights::Answers first;
  std::thread runner([&] { first = flights.RunHere(Context(), Keys{"a", "b"}, hook); });
  gate_b.AwaitArrivals(1);  // "a" is answered, "b" is in flight

  // A caller of "a" alone starts its own call ("a" is over); callers of "b" join.
  auto only_a = flights.RunHere(Context(), Keys{"a"}, hook);
  ASSERT_TRUE(only_a[0].has_value());
  EXPECT_EQ(*only_a[0], "v-a");
  EXPECT_EQ(hook_calls, 2);

  std::vector<Flights::Answers> joined(3);
  std::vector<std::thread> joiners;
  for (auto& out : joined) joiners.emplace_back([&] { out = flights.RunHere(Context(), Keys{"b"}, hook); });
  AwaitWaiters(flights, 4);  // the runner and three joiners wait for "b"
  gate_b.Open();
  runner.join();
  for (auto& t : joiners) t.join();

  EXPECT_EQ(hook_calls, 2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (Keys{"a", "b"}));
  EXPECT_EQ(*first[0], "v-a");
  EXPECT_EQ(*first[1], "v-b");
  for (const auto& out : joined) EXPECT_EQ(*out[0], "v-b");
  EXPECT_EQ(flights.InFlight(), 0u);
  EXPECT_EQ(flights.GetStats().calls, 3u);  // "a", "b", then "a" again
  EXPECT_EQ(flights.GetStats().reruns, 0u);
}

// RunHere: the runner's context ends (a short budget) while a longer-lived caller waits:
// the runner returns at once with no answer and the waiter runs the call again under its
// own context, so neither holds the other up.
TEST(SingleFlight, WaiterRunsTheCallAgainWhenItsRunnerLeaves) {
  Flights flights;
  std::atomic<int> runs{0};
  auto hook = [&](const Context& ctx, std::span<const std::string> keys, auto deliver) {
    if (runs++ == 0) {
      // The first run waits for its caller's cancel, like a read on a hung store.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      std::stop_callback wake(ctx.StopToken(), [&] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      while (!ctx.Done()) cv.wait(lock);
      return;
    }
    deliver(0, "v-" + keys[0]);
  };
  auto [short_ctx, cancel_short] = Context().WithCancel();
  Flights::Answers short_answer;
  std::thread runner([&, ctx = short_ctx] { short_answer = flights.RunHere(ctx, Keys{"k"}, hook); });
  while (runs == 0) std::this_thread::sleep_for(1ms);
  Flights::Answers long_answer;
  std::thread waiter([&] { long_answer = flights.RunHere(Context(), Keys{"k"}, hook); });
  AwaitWaiters(flights, 2);
  cancel_short();
  runner.join();
  waiter.join();

  EXPECT_FALSE(short_answer[0].has_value());
  ASSERT_TRUE(long_answer[0].has_value());
  EXPECT_EQ(*long_answer[0], "v-k");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(flights.GetStats().reruns, 1u);
  EXPECT_EQ(flights.InFlight(), 0u);
}

// RunOn: each waiter leaves at its own cancel or deadline without failing the others, and
// the call's own context is cancelled when its last waiter leaves (no work for nobody).
TEST(SingleFlight, DetachedCallEndsWithItsLastWaiter) {
  Flights flights;
  Gate gate;
  std::atomic<bool> call_cancelled{false};
  std::vector<std::thread> pool;
  auto start = [&](std::function<void()> work) {
    pool.emplace_back(std::move(work));
    return true;
  };
  std::vector<std::string> unclaimed;
  auto keep_unclaimed = [&](const std::string& value) { unclaimed.push_back(value); };
  auto call = [&](const Context& ctx, const std::string& key) -> std::optional<std::string> {
    if (!gate.Pass(ctx)) {
      call_cancelled = true;
      return std::nullopt;
    }
    return "v-" + key;
  };

  struct Case {
    const char* name;
    bool cancel;  // leaves by cancel (else by a passed deadline)
  };
  int arrivals = 0;
  for (const Case& c : {Case{"by cancel", true}, Case{"by deadline", false}}) {
    SCOPED_TRACE(c.name);
    call_cancelled = false;
    auto [stay_ctx, cancel_stay] = Context().WithCancel();
    Flights::Answers stayed;
    std::thread stayer(
        [&, ctx = stay_ctx] { stayed = flights.RunOn(ctx, Keys{"k"}, 1h, start, call, keep_unclaimed); });
    gate.AwaitArrivals(++arrivals);
    auto [leave_ctx, cancel_leave] = Context().WithCancel();
    Context leaver_ctx = c.cancel ? leave_ctx : Context().WithTimeout(20ms);
    Flights::Answers left;
    std::thread leaver([&] { left = flights.RunOn(leaver_ctx, Keys{"k"}, 1h, start, call, keep_unclaimed); });
    if (c.cancel) {
      AwaitWaiters(flights, 2);
      cancel_leave();
    }
    leaver.join();
    EXPECT_FALSE(left[0].has_value());
    EXPECT_FALSE(call_cancelled);  // one waiter is left: the call goes on
    EXPECT_EQ(flights.InFlight(), 1u);

    cancel_stay();
    stayer.join();
    for (auto& t : pool) t.join();
    pool.clear();
    EXPECT_FALSE(stayed[0].has_value());
    EXPECT_TRUE(call_cancelled);  // the last waiter left: the call's context was cancelled
    EXPECT_EQ(flights.InFlight(), 0u);
  }

  EXPECT_TRUE(unclaimed.empty());

  // An answer that comes after its last waiter left goes to `unclaimed`, nobody else.
  Gate late_gate;
  auto late_call = [&](const Context&, const std::string& key) -> std::optional<std::string> {
    late_gate.Pass(Context());  // does not end with its context
    return "late-" + key;
  };
  auto [ctx, cancel] = Context().WithCancel();
  std::thread waiter([&, ctx = ctx] { flights.RunOn(ctx, Keys{"z"}, 1h, start, late_call, keep_unclaimed); });
  late_gate.AwaitArrivals(1);
  cancel();
  waiter.join();
  late_gate.Open();
  for (auto& t : pool) t.join();
  EXPECT_EQ(unclaimed, (Keys{"late-z"}));

  // A call `start` refuses runs on the caller's thread.
  gate.Open();
  auto answers = flights.RunOn(
      Context(), Keys{"x", "y"}, 1h, [](std::function<void()>) { return false; }, call, keep_unclaimed);
  EXPECT_EQ(*answers[0], "v-x");
  EXPECT_EQ(*answers[1], "v-y");
}

}  // namespace
}  // namespace morvath
