// A count of repeated events that is reported at most once per interval: the first event
// is reported at once, later ones are counted until `every` has passed since the last
// report, and the next event then reports them all (with itself) and how long they took,
// from the first unreported one to it.
//
// Thread-safe: Count may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "service/util/mutex.h"

namespace morvath {

class ThrottledCount {
 public:
  using Clock = std::chrono::steady_clock;

  // What a due report tells: the events since the previous report (this one included)
  // and the seconds from the first of them to this one.
  struct Report {
    uint64_t count = 0;
    double seconds = 0;
  };

  // `every` 0 or less: every event is reported. `now` null: Clock::now.
  explicit ThrottledCount(std::chrono::milliseconds every, std::function<Clock::time_point()> now = {})
      : every_(every), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

  // Counts one event; the report to write when one is due, else nothing.
  std::optional<Report> Count() {
    MutexLock lock(mu_);
    // Read under the lock, so that the events' times are in the order they are counted.
    const Clock::time_point now = now_();
    if (unreported_++ == 0) first_unreported_ = now;
    if (reported_ && now - last_report_ < every_) return std::nullopt;
    reported_ = true;
    last_report_ = now;
    Report report{unreported_, std::chrono::duration<double>(now - first_unreported_).count()};
    unreported_ = 0;
    return report;
  }

 private:
  const std::chrono::milliseconds every_;
  const std::function<Clock::time_point()> now_;
  Mutex mu_;
  bool reported_ ABSL_GUARDED_BY(mu_) = false;
  Clock::time_point last_report_ ABSL_GUARDED_BY(mu_);  // when, if reported_
  uint64_t unreported_ ABSL_GUARDED_BY(mu_) = 0;        // events since then
  Clock::time_point first_unreported_ ABSL_GUARDED_BY(mu_);
};

}  // namespace morvath
