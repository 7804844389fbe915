/*
 * Runs submitted tasks on a fixed set of threads fed by one bounded deque. Submitters append under
 * mu_, Loop pops from the front and runs the task with mu_ released, and Shutdown flips stopping_
 * and joins. The counts of sleeping, lingering and waiting threads change only under mu_, so each
 * side can tell from them whether a notification is needed.
 */
#include "service/util/bounded_thread_pool.h"

#include <algorithm>

namespace morvath {

BoundedThreadPool::BoundedThreadPool(std::size_t threads, std::size_t capacity, std::chrono::microseconds linger)
    : capacity_(std::max<std::size_t>(capacity, 1)), linger_(std::max(linger, std::chrono::microseconds::zero())) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  // Threads start in the body, once every member is initialised, because Loop at once uses the
  // mutex and counters declared after workers_.
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
}

BoundedThreadPool::~BoundedThreadPool() { Shutdown(); }

bool BoundedThreadPool::TrySubmitFor(std::move_only_function<void()> task, std::chrono::nanoseconds timeout) {
  {
    MutexLock lock(mu_);
    if (!stopping_ && queue_.size() >= capacity_ && timeout > std::chrono::nanoseconds::zero()) {
      ++waiting_submitters_;
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!stopping_ && queue_.size() >= capacity_ && has_room_.WaitUntil(lock, deadline)) {
      }
      --waiting_submitters_;
    }
    // One test settles every way out of the wait: shutdown, timeout, or a freed slot that another
    // submitter took first.
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
    if (linger_ > std::chrono::microseconds::zero()) {
      // A lingering worker looks at the queue soon (a running one may be held for long, so
      // it does not count); a backlog wakes the lingering worker and a sleeping one.
      const bool backlog = queue_.size() >= kWakeBacklog;
      if (backlog && lingering_ > 0) linger_cv_.NotifyOne();
      // With one worker lingering and three asleep, items 1 to 63 wake nobody; the 64th wakes both
      // kinds.
      if (sleeping_ > 0 && (backlog || lingering_ == 0)) has_work_.NotifyOne();
      return true;
    }
  }
  has_work_.NotifyOne();
  return true;
}

std::size_t BoundedThreadPool::Queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void BoundedThreadPool::WaitIdle() {
  MutexLock lock(mu_);
  while (!queue_.empty() || running_ != 0) idle_.Wait(lock);
}

bool BoundedThreadPool::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!queue_.empty() || running_ != 0) {
    // Idleness may arrive just as the deadline passes, so a timeout tests the condition once more.
    if (!idle_.WaitUntil(lock, deadline)) return queue_.empty() && running_ == 0;
  }
  return true;
}

void BoundedThreadPool::Shutdown() {
  {
    MutexLock lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  has_work_.NotifyAll();
  has_room_.NotifyAll();
  linger_cv_.NotifyAll();
  // Joined without mu_, which the workers need to drain the queue.
  for (auto& w : workers_) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id())
      w.join();
    else if (w.joinable())
      w.detach();
  }
  MutexLock lock(mu_);
  workers_.clear();
}

void BoundedThreadPool::Loop() {
  bool may_linger = false;  // set by an item, cleared by a linger that found nothing
  for (;;) {
    std::move_only_function<void()> task;
    bool wake_submitter = false;
    {
      MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) {
        if (may_linger && lingering_ == 0 && linger_ > std::chrono::microseconds::zero()) {
          ++lingering_;
          const auto deadline = std::chrono::steady_clock::now() + linger_;
          while (!stopping_ && queue_.size() < kWakeBacklog && linger_cv_.WaitUntil(lock, deadline)) {
          }
          --lingering_;
          // Without this an idle worker would linger again and again instead of sleeping.
          may_linger = false;
          continue;
        }
        ++sleeping_;
        has_work_.Wait(lock);
        --sleeping_;
      }
      if (queue_.empty()) return;  // stopping and drained
      may_linger = true;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop, so WaitIdle can't mistake a task in hand for an
      // idle pool.
      ++running_;
      wake_submitter = waiting_submitters_ > 0;
    }
    if (wake_submitter) has_room_.NotifyOne();
    task();
    task = nullptr;  // the item's captures are released before it counts as done
    {
      MutexLock lock(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.NotifyAll();
    }
  }
}

}  // namespace morvath
