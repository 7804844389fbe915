// A bounded pool of connections to one Redis server.
//
// Thread-safe. At most `size` connections exist at once; connections are dialled on
// demand (the pool starts empty). Acquire waits for a free connection at most
// `wait_timeout`, never past the context's deadline, and leaves as soon as the context is
// cancelled: the wait is one condition wait woken by a returned connection, Close or the
// cancel (CancelWake), bounded by that limit. Connections idle for longer
// than `idle_timeout` are closed; the pool looks for them at most once per
// `idle_check` (on the way through Acquire/Release, so an unused pool keeps its idle
// connections until it is used again or closed). Broken connections are dropped on
// Release. After Close, Acquire fails and released connections are closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/conn.h"
#include "service/util/mutex.h"

namespace morvath::redisdb::internal {

struct PoolOptions {
  std::string addr;
  DialSettings dial;     // authentication and TLS of every connection (its TLS context shared)
  std::size_t size = 0;  // 0 is not allowed here; NewRedisDB applies the defaults
  std::chrono::milliseconds dial_timeout = kDialTimeout;
  std::chrono::milliseconds wait_timeout = kReadWriteTimeout + std::chrono::seconds(1);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds idle_check = std::chrono::minutes(1);
};

class ConnPool {
 public:
  explicit ConnPool(PoolOptions options);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // A connection for the caller's exclusive use; hand it back with Release. When the
  // failure is a failed dial (worth a retry), `dial_failed` (if given) is set to true.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, bool* dial_failed = nullptr);
  void Release(std::unique_ptr<Conn> conn);
  // Closes the idle connections and refuses further use. A second Close fails.
  Status Close();

  const std::string& Addr() const { return options_.addr; }
  std::size_t Size() const { return options_.size; }
  // Connections open now (idle and in use).
  std::size_t Open() const;
  // The condition waits of Acquire (one sleep per wait).
  const WaitCounts& Waits() const { return waits_; }

 private:
  // Returns the idle connections to close outside the lock.
  std::vector<std::unique_ptr<Conn>> TakeExpiredLocked(Context::TimePoint now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const PoolOptions options_;
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(mu_);  // most recently used last
  std::size_t open_ ABSL_GUARDED_BY(mu_) = 0;                     // idle + in use + being dialled
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  Context::TimePoint last_check_ ABSL_GUARDED_BY(mu_);
  WaitCounts waits_;
};

}  // namespace morvath::redisdb::internal
