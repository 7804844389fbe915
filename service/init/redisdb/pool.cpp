#include "service/init/redisdb/pool.h"

#include <algorithm>
#include <optional>

namespace morvath::redisdb::internal {

ConnPool::ConnPool(PoolOptions options) : options_(std::move(options)), last_check_(Context::Clock::now()) {}

ConnPool::~ConnPool() { (void)Close(); }

std::vector<std::unique_ptr<Conn>> ConnPool::TakeExpiredLocked(Context::TimePoint now) {
  std::vector<std::unique_ptr<Conn>> expired;
  if (now - last_check_ < options_.idle_check) return expired;
  last_check_ = now;
  // idle_ is ordered by last use, oldest first.
  auto keep = std::find_if(idle_.begin(), idle_.end(),
                           [&](const std::unique_ptr<Conn>& c) { return now - c->last_used < options_.idle_timeout; });
  for (auto it = idle_.begin(); it != keep; ++it) expired.push_back(std::move(*it));
  idle_.erase(idle_.begin(), keep);
  open_ -= expired.size();
  if (!expired.empty()) cv_.NotifyAll();
  return expired;
}

Result<std::unique_ptr<Conn>> ConnPool::Acquire(const Context& ctx, bool* dial_failed) {
  if (dial_failed != nullptr) *dial_failed = false;
  auto now = Context::Clock::now();
  auto wait_until = now + options_.wait_timeout;
  if (auto d = ctx.Deadline(); d && *d < wait_until) wait_until = *d;
  std::vector<std::unique_ptr<Conn>> expired;
  // Made once the caller must wait, outside mu_ (it takes mu_ when the cancel comes), and
  // let go after the lock below.
  std::optional<CancelWake> wake;
  bool slept = false;
  MutexLock lock(mu_);
  expired = TakeExpiredLocked(now);
  for (;;) {
    if (closed_) return Fail(ClosedError());
    if (auto st = ctx.Err(); !st) {
      // A release's notification may have woken this waiter as it leaves (its deadline
      // passed or its cancel came) instead of another one that stays asleep: hand it on.
      if (slept && (!idle_.empty() || open_ < options_.size)) cv_.NotifyOne();
      return Fail(st.error());
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (open_ < options_.size) break;
    if (Context::Clock::now() >= wait_until) return Fail("redis: connection pool timeout");
    if (!wake) {
      lock.Unlock();
      wake.emplace(ctx, mu_, cv_);
      lock.Lock();
      continue;  // the pool may have changed meanwhile
    }
    // Woken by a returned or dropped connection, Close, the cancel, or the limit.
    waits_.sleeps.fetch_add(1, std::memory_order_relaxed);
    cv_.WaitUntil(lock, wait_until);
    slept = true;
    waits_.wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  ++open_;
  lock.Unlock();
  expired.clear();

  auto timeout = options_.dial_timeout;
  if (auto left = ctx.RemainingOr(timeout); left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  auto conn = Conn::Dial(ctx, options_.addr, options_.dial, timeout);
  if (!conn) {
    MutexLock relock(mu_);
    --open_;
    cv_.NotifyOne();
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (dial_failed != nullptr) *dial_failed = true;
    return Fail(conn.error());
  }
  return conn;
}

void ConnPool::Release(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  auto now = Context::Clock::now();
  std::vector<std::unique_ptr<Conn>> expired;
  {
    MutexLock lock(mu_);
    if (closed_ || conn->Broken()) {
      --open_;
      cv_.NotifyOne();
    } else {
      conn->last_used = now;
      idle_.push_back(std::move(conn));
      cv_.NotifyOne();
    }
    expired = TakeExpiredLocked(now);
  }
  // `conn` (when dropped) and `expired` close here, outside the lock.
}

Status ConnPool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(ClosedError());
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    cv_.NotifyAll();
  }
  return Ok();
}

std::size_t ConnPool::Open() const {
  MutexLock lock(mu_);
  return open_;
}

}  // namespace morvath::redisdb::internal
