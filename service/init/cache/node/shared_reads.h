// Shared asset record reads: concurrent reads of one (project, asset) record, from jobs and
// from live messages, are one read of the stores (GetManyByDB's road: Redis, then MongoDB on
// a miss). A record read that finds one in flight waits for that one instead of starting
// its own; nothing is kept once a read has ended (the next call reads again).
//
// A shared read runs on a reader of this component, not on a caller's thread, so that no
// caller's departure ends it for the others:
//   - it ends when its last waiter leaves: when every waiter has stopped waiting (its own
//     deadline passed or its context was cancelled) before the answer, the read is cancelled;
//   - a waiter that stops waiting at its own deadline does not cancel it for the others, and
//     gets "context deadline exceeded" (or "context canceled") for its ids;
//   - its limit is the latest waiter's deadline: the read starts with the latest deadline of
//     the waiters it has then, and when it fails with a passed deadline while a waiter who
//     joined later still has time, it is read again up to that waiter's deadline.
// The ids one call starts are read together (one HMGET round trip for the Redis copies).
// A waiter notices its context's cancellation within kCancelCheckInterval.
//
// Readers: `threads` of them (SharedReadsOptions), and at most `queue` reads wait for one;
// a read that finds the queue full runs on the calling thread instead (still shared with
// later callers), so a caller is never refused.
//
// Thread-safe: every method may be called from any thread at once. The destructor cancels
// the reads in flight and waits for the readers; no call may be running then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/init/cache/entity/node.h"
#include "service/init/cache/node/node.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/client.h"
#include "service/metrics/metrics.h"
#include "service/util/bounded_thread_pool.h"
#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/result.h"

namespace morvath::cache::node {

struct SharedReadsOptions {
  // Reader threads (0 is taken as 1).
  std::size_t threads{4};
  // Reads waiting for a reader, at most (0 is taken as 1); beyond, the caller reads.
  std::size_t queue{256};
};

class SharedReads {
 public:
  // `metrics` null: reads are not counted.
  SharedReads(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<mongodb::Client> mongo,
              std::shared_ptr<metrics::Metrics> metrics, SharedReadsOptions options = {});
  ~SharedReads();
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // The JSON texts of records `ids` of `project` (table "node"), one result per id in the
  // order asked, as GetManyByDB gives them, each shared with the concurrent reads of it.
  std::vector<Result<std::string>> GetManyText(const Context& ctx, const std::string& project,
                                               const std::vector<std::string>& ids);

  // As node::GetMany and node::Get, decoded the same way, through the shared reads.
  template <class T = entity::Node>
  std::vector<Result<T>> GetMany(const Context& ctx, const std::string& project, const std::vector<std::string>& ids) {
    return DecodeRecords<T>(GetManyText(ctx, project, ids), metrics_.get());
  }
  template <class T = entity::Node>
  Status Get(const Context& ctx, const std::string& project, const std::string& id, T& result) {
    return DecodeRecord(GetManyText(ctx, project, {id})[0], result, metrics_.get());
  }

  // Store reads started so far (a read again after a passed deadline counts anew): what
  // the sharing saves shows here.
  uint64_t ReadsStarted() const;
  // Calls waiting for their records now.
  std::size_t Waiting() const;

 private:
  struct Flight;
  struct Batch;
  using TimePoint = Context::TimePoint;

  // Reads the flights of `batch` and hands each its result.
  void Run(const std::shared_ptr<Batch>& batch);
  void Finish(const std::shared_ptr<Flight>& flight, Result<std::string> result);
  // Whether every flight of `flights` has its answer.
  bool AllDone(const std::vector<std::shared_ptr<Flight>>& flights) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // The fields of a Flight or a Batch that mu_ guards, private to these accessors alone:
  // the only way to them, so the lock analysis checks every access.
  std::size_t& WaitersOf(Flight& flight) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  TimePoint& LimitOf(Flight& flight) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool& DoneOf(Flight& flight) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Result<std::string>& ResultOf(Flight& flight) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<std::shared_ptr<Flight>>& FlightsOf(Batch& batch) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::size_t& WantedOf(Batch& batch) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::function<void()>& CancelOf(Batch& batch) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool& CancelledOf(Batch& batch) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<redisdb::Client> redis_;
  const std::shared_ptr<mongodb::Client> mongo_;
  const std::shared_ptr<metrics::Metrics> metrics_;

  mutable Mutex mu_;
  CondVar done_;  // signalled when any flight finishes
  // The reads in flight, by project + '\0' + id.
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_ ABSL_GUARDED_BY(mu_);
  uint64_t reads_started_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t waiting_ ABSL_GUARDED_BY(mu_) = 0;
  BoundedThreadPool readers_;  // last: its readers stop before the members above go
};

}  // namespace morvath::cache::node
