// When the AMQP transport tries a failed step again (dialling a lost connection, setting a
// subscription up again): a Backoff (waits of `initial` doubling up to `max`, each
// shortened at random by up to a quarter) and the moment of the next attempt.
//
// Thread-safety: none; the transport's owner thread owns every schedule.
#pragma once

#include <chrono>

#include "service/init/mq/backoff.h"

namespace morvath::mq {

class RetrySchedule {
 public:
  using Clock = std::chrono::steady_clock;

  RetrySchedule(std::chrono::milliseconds initial, std::chrono::milliseconds max) : backoff_(initial, max) {}

  // Due at once; the failures from here wait from the first step.
  void Restart() {
    backoff_.Reset();
    at_ = Clock::now();
  }
  // Due after a first step's wait; the failures from here wait from the first step again.
  void RestartAfterFirstWait() {
    backoff_.Reset();
    at_ = Clock::now() + backoff_.FirstWait();
  }
  // An attempt failed: due after the back-off's next wait, which is returned.
  std::chrono::milliseconds Failed() {
    const std::chrono::milliseconds wait = backoff_.Next();
    at_ = Clock::now() + wait;
    return wait;
  }

  // When the next attempt is due.
  Clock::time_point At() const { return at_; }

 private:
  Backoff backoff_;
  Clock::time_point at_{};
};

}  // namespace morvath::mq
