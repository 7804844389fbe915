// BoundedThreadPool: a fixed set of worker threads running work items in FIFO order from
// a queue that holds at most `capacity` items waiting to run (items already running do
// not count). A submitter finds room at once or waits for it, for at most the time it
// gives; so the memory the queue holds is bounded by capacity × the size of one item.
//
// Thread-safe: TrySubmitFor may be called from any thread at once. It must not be called
// with a wait from a work item of the same pool (all workers could wait for each other).
// Shutdown (also run by the destructor) lets the queued items finish, then joins the
// workers; submitters waiting for room are woken and fail, and later submissions fail.
// Shutdown is idempotent.
//
// Wake-ups: with a `linger` above zero, a worker that finds the queue empty after an item
// looks again once `linger` later before it sleeps until woken (one worker lingers at a
// time), and a submitter wakes a sleeping worker only when no worker is lingering or when
// kWakeBacklog items wait (which also ends a linger early). A steady stream then costs
// about one wake-up per `linger` instead of one per item, and an item waits at most about
// `linger` more before it starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "service/util/mutex.h"

namespace morvath {

class BoundedThreadPool {
 public:
  // Items waiting from which each submission also wakes the lingering and a sleeping worker.
  static constexpr std::size_t kWakeBacklog = 64;

  // `threads` 0 means one per processor; `capacity` 0 means 1; `linger` zero (or negative)
  // means none: every item wakes a sleeping worker.
  BoundedThreadPool(std::size_t threads, std::size_t capacity,
                    std::chrono::microseconds linger = std::chrono::microseconds::zero());
  ~BoundedThreadPool();
  BoundedThreadPool(const BoundedThreadPool&) = delete;
  BoundedThreadPool& operator=(const BoundedThreadPool&) = delete;

  // Queues `task` when the queue has room, waiting for room at most `timeout` (zero or
  // negative: no wait). Returns false, and drops `task`, when the queue stayed full for
  // the whole wait or the pool is shut down.
  bool TrySubmitFor(std::move_only_function<void()> task, std::chrono::nanoseconds timeout);
  // Blocks until the queue is empty and no item is running.
  void WaitIdle();
  // WaitIdle, giving up at `deadline`; true when the pool was idle.
  bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline);
  void Shutdown();

  std::size_t Size() const { return workers_.size(); }
  std::size_t Capacity() const { return capacity_; }
  // Items waiting to run at this moment.
  std::size_t Queued() const;

 private:
  void Loop();

  const std::size_t capacity_;
  const std::chrono::microseconds linger_;
  // Filled by the constructor, emptied by Shutdown.
  std::vector<std::thread> workers_;
  mutable Mutex mu_;
  CondVar has_work_;   // workers wait for an item or the shutdown
  CondVar has_room_;   // submitters wait for a free slot or the shutdown
  CondVar idle_;       // WaitIdle
  CondVar linger_cv_;  // the lingering worker, woken early by a backlog or the shutdown
  std::deque<std::move_only_function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  std::size_t running_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t sleeping_ ABSL_GUARDED_BY(mu_) = 0;   // workers waiting on has_work_
  std::size_t lingering_ ABSL_GUARDED_BY(mu_) = 0;  // workers waiting on linger_cv_
  std::size_t waiting_submitters_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace morvath
