// The live data intake: one work item per received message, on a bounded queue run by a
// fixed set of worker threads.
//
// Submit runs on the transport's network thread (MQTT's network thread, AMQP's connection
// owner thread), which also keeps the broker connection alive; so it never holds that
// thread for long. When the queue is full it waits for room at most `full_wait` (1 s,
// far inside the 60 s MQTT keep-alive and the 10 s AMQP heartbeat); a message that finds
// none is dropped and counted as dropped for overload, and a warning tells how many were
// dropped since the previous warning, at most one warning per `warn_every` (10 s). After
// a wait that found no room, later messages are dropped without waiting until the queue
// takes one again: a stuck intake costs the network thread one wait, not one per message.
//
// Wake-ups: a steady stream wakes a worker about once per 2 ms, not once per message (the
// worker that ran the last message looks again 2 ms later before it sleeps); so a message
// waits at most about 2 ms more before it is handled.
//
// Memory: at most `capacity` messages wait, each held as its work item: a queue slot (a
// std::move_only_function, 40 bytes) and one heap block of the payload, project and asset
// behind a 32-byte header (plus the allocator's 16 bytes): the payload's size + about
// 0.1 KB each with the usual ids; messages being handled are not counted (at most one per
// worker).
//
// Thread-safe: Submit, WaitIdle and Shutdown may be called from any thread at once.
// Shutdown (also run by the destructor) lets the queued messages be handled, then joins
// the workers; later messages are dropped without being counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/metrics/metrics.h"
#include "service/util/bounded_thread_pool.h"
#include "service/util/throttle.h"

namespace morvath::app::bll {

// The queue's length when mq.queuesize is 0 or negative.
inline constexpr std::size_t kDefaultLiveQueueSize = 10'000;

// The capacity that mq.queuesize (as loaded) selects.
inline std::size_t LiveQueueSize(int64_t queue_size) {
  return queue_size > 0 ? static_cast<std::size_t>(queue_size) : kDefaultLiveQueueSize;
}

struct LiveIntakeOptions {
  std::size_t capacity{kDefaultLiveQueueSize};  // messages waiting, at most (0 is taken as 1)
  std::size_t threads{0};                       // workers; 0: one per processor
  std::chrono::milliseconds full_wait{1000};    // longest wait for room; 0: none
  std::chrono::milliseconds warn_every{10000};  // least time between overload warnings; 0: every drop warns
  // How long an idle worker keeps looking for the next message before it sleeps until woken
  // (BoundedThreadPool's linger); zero or negative: none, every message wakes a worker.
  std::chrono::microseconds linger{2000};
  // The clock of the warnings. Null: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

class LiveIntake {
 public:
  // `metrics` null: counts go to a private set nobody reads.
  LiveIntake(LiveIntakeOptions options, std::shared_ptr<metrics::Metrics> metrics);
  ~LiveIntake();
  LiveIntake(const LiveIntake&) = delete;
  LiveIntake& operator=(const LiveIntake&) = delete;

  // Queues `work` (one message), waiting for room as described above; false when it was
  // dropped.
  bool Submit(std::move_only_function<void()> work);
  // Blocks until every queued message has been handled.
  void WaitIdle() { pool_.WaitIdle(); }
  // WaitIdle, giving up at `deadline`; true when every queued message was handled.
  bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline) { return pool_.WaitIdleUntil(deadline); }
  void Shutdown();
  std::size_t Capacity() const { return pool_.Capacity(); }

 private:
  void CountOverload();

  const std::chrono::milliseconds full_wait_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  // Set by a wait that found no room, cleared when the queue takes a message again.
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopped_{false};
  ThrottledCount overloads_;  // the drops, warned of at most once per warn_every
  BoundedThreadPool pool_;    // last: its workers stop before the members above go
};

}  // namespace morvath::app::bll
