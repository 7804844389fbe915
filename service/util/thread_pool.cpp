/*
 * Runs queued tasks on worker threads: Submit queues under mu_ and wakes one worker through cv_,
 * Loop takes and runs the task, and the last one to finish wakes WaitIdle through idle_cv_.
 */
#include "service/util/thread_pool.h"

namespace morvath {

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
}

ThreadPool::~ThreadPool() { Shutdown(); }

bool ThreadPool::Submit(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.NotifyOne();
  return true;
}

void ThreadPool::WaitIdle() {
  MutexLock lock(mu_);
  while (!queue_.empty() || running_ != 0) idle_cv_.Wait(lock);
}

void ThreadPool::Shutdown() {
  {
    MutexLock lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (auto& w : workers_) {
    // A thread cannot join itself, so a worker that runs Shutdown from its own task is detached
    // instead.
    if (w.joinable() && w.get_id() != std::this_thread::get_id())
      w.join();
    else if (w.joinable())
      w.detach();
  }
  MutexLock lock(mu_);
  workers_.clear();
}

void ThreadPool::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) cv_.Wait(lock);
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so WaitIdle cannot see an empty queue while a taken
      // task is still uncounted.
      ++running_;
    }
    task();
    {
      MutexLock lock(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.NotifyAll();
    }
  }
}

}  // namespace morvath
