// The waits between attempts to reach a broker again: the first is `initial`, each next one
// doubles up to `max`, and every wait is shortened at random by up to a quarter, so that many
// clients that lost the same broker do not all return at the same moment.
//
// Thread-safety: none; one thread (the one that dials) owns a Backoff.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <utility>

namespace morvath::mq {

class Backoff {
 public:
  // Returns a number of milliseconds in [0, limit]; the wait is shortened by it. The default
  // draws it uniformly from a generator seeded by std::random_device.
  using Cut = std::function<int64_t(int64_t limit)>;

  // `initial` and `max` must be positive; a `max` below `initial` caps every wait at `max`.
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max, Cut cut = {})
      : initial_(initial), max_(max), delay_(std::min(initial, max)), cut_(cut ? std::move(cut) : UniformCut()) {}

  // The wait before the next attempt: the current delay less a cut of at most a quarter of it
  // (a cut outside [0, delay/4] is clamped into it). The delay then doubles, up to `max`.
  std::chrono::milliseconds Next() {
    const std::chrono::milliseconds wait = Shortened(delay_);
    delay_ = std::min(delay_ * 2, max_);
    return wait;
  }

  // A wait of the first step (`initial` less its cut), drawn without moving the schedule:
  // for a pause before a schedule that then starts from its first step.
  std::chrono::milliseconds FirstWait() { return Shortened(std::min(initial_, max_)); }

  // Back to the first wait (after a connection stood again).
  void Reset() { delay_ = std::min(initial_, max_); }

 private:
  // `delay` less a cut of at most a quarter of it.
  std::chrono::milliseconds Shortened(std::chrono::milliseconds delay) {
    const int64_t quarter = delay.count() / 4;
    return delay - std::chrono::milliseconds(std::clamp<int64_t>(cut_(quarter), 0, quarter));
  }

  static Cut UniformCut() {
    return [rng = std::mt19937_64(std::random_device{}())](int64_t limit) mutable {
      return std::uniform_int_distribution<int64_t>(0, limit)(rng);
    };
  }

  std::chrono::milliseconds initial_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds delay_;
  Cut cut_;
};

}  // namespace morvath::mq
