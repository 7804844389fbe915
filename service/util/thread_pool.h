// ThreadPool: a fixed set of worker threads running submitted work items in FIFO order.
//
// Thread-safe: Submit may be called from any thread, also from a work item. The queue
// is unbounded. Shutdown (also run by the destructor) lets queued items finish, then
// joins the workers; items submitted after Shutdown are dropped. Shutdown is idempotent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

  std::vector<std::thread> workers_;
  // mu_ guards the following.
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace morvath
