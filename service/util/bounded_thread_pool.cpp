#include "service/util/bounded_thread_pool.h"

#include <algorithm>

namespace morvath {

BoundedThreadPool::BoundedThreadPool(std::size_t threads, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
}

BoundedThreadPool::~BoundedThreadPool() { Shutdown(); }

bool BoundedThreadPool::TrySubmitFor(std::function<void()> task, std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_ && queue_.size() >= capacity_ && timeout > std::chrono::nanoseconds::zero()) {
      ++waiting_submitters_;
      has_room_.wait_for(lock, timeout, [this] { return stopping_ || queue_.size() < capacity_; });
      --waiting_submitters_;
    }
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  has_work_.notify_one();
  return true;
}

std::size_t BoundedThreadPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void BoundedThreadPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void BoundedThreadPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  has_work_.notify_all();
  has_room_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id())
      w.join();
    else if (w.joinable())
      w.detach();
  }
  std::lock_guard lock(mu_);
  workers_.clear();
}

void BoundedThreadPool::Loop() {
  for (;;) {
    std::function<void()> task;
    bool wake_submitter = false;
    {
      std::unique_lock lock(mu_);
      has_work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      wake_submitter = waiting_submitters_ > 0;
    }
    if (wake_submitter) has_room_.notify_one();
    task();
    task = nullptr;  // the item's captures are released before it counts as done
    {
      std::lock_guard lock(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace morvath
