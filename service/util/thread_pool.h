// ThreadPool: a fixed set of worker threads running submitted work items in FIFO order.
//
// Thread-safe: Submit may be called from any thread, also from a work item. The queue
// is unbounded. Shutdown (also run by the destructor) lets queued items finish, then
// joins the workers; items submitted after Shutdown are dropped. Shutdown is idempotent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "service/util/mutex.h"

namespace morvath {

class ThreadPool {
 public:
  // `threads` 0 means one per processor.
  explicit ThreadPool(std::size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`; returns false (and drops it) after Shutdown.
  bool Submit(std::function<void()> task);
  // Blocks until the queue is empty and no item is running.
  void WaitIdle();
  void Shutdown();
  std::size_t Size() const { return workers_.size(); }

 private:
  void Loop();

  // Filled by the constructor, emptied by Shutdown.
  std::vector<std::thread> workers_;
  Mutex mu_;
  CondVar cv_;
  CondVar idle_cv_;
  std::deque<std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  std::size_t running_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace morvath
