// History lookups shared by the jobs that need them at the same time.
//
// Contract:
// - A call is one history lookup (LookUpHistory) of one key: project, asset id, model id
//   and tag id. While a call of a key is in flight, every job asking for the same key joins
//   it instead of sending a request of its own; each waiter receives a copy of the call's
//   outcome (its values or error, and the row lines it produced), so it can log and answer
//   as if it had made the call itself.
// - A job's keys all start at once (LookUpAll), each on a work item of its own on the shared
//   pool, which is what bounds how many run together.
// - A call runs under a context of its own, limited by the API timeout. It ends only when
//   its last waiter leaves: a waiter leaves when the call is done or when the waiter's own
//   context ends (deadline, cancellation). So a call's limit is the latest waiter's
//   deadline, capped by the API timeout, and a job that stops waiting at its own deadline
//   does not end the call for the others. When the last waiter leaves before the outcome,
//   the call's context is cancelled and its exchange ends at once: no pool thread works
//   for nobody. A waiter's cancel wakes it at once.
// - A call that has ended is forgotten: a later job asking for the same key starts a new
//   one (the window the earlier answer filled normally spares it).
// - Row lines of a call whose waiters all left before its outcome are logged by the call
//   itself, so no line is lost.
//
// Ownership: a call keeps the service's SharedLookups and HistorySource alive while it
// runs (shared pointers), so it may outlive the job and the service that started it.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <absl/hash/hash.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/bll/history.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"
#include "service/util/single_flight.h"
#include "service/util/thread_pool.h"

namespace morvath::app::bll {

// What one history lookup asks. Window keys (asset|tag) alone may collide between models,
// so the model id is part of the key.
struct LookupKey {
  std::string project, asset, model, tag;
  auto operator<=>(const LookupKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const LookupKey& k) {
    return H::combine(std::move(h), k.project, k.asset, k.model, k.tag);
  }
};

// A call's outcome as each of its waiters receives it.
struct LookupOutcome {
  Result<std::vector<Value>> values;   // newest first, as LookUpHistory returns them
  std::vector<std::string> row_lines;  // the error lines of skipped rows, in row order
  std::vector<int64_t> row_ms;         // each value's row time in ms (0: not known), as `values`
};

class SharedLookups : public std::enable_shared_from_this<SharedLookups> {
 public:
  // `source` is what every call uses (never null). `pool` runs the calls; null: a call
  // runs on the thread of the job that starts it, one after another, bounded by the API
  // timeout only.
  static std::shared_ptr<SharedLookups> New(std::shared_ptr<const HistorySource> source,
                                            std::shared_ptr<ThreadPool> pool);

  // Looks up every key of `keys` (distinct), joining calls in flight and starting the
  // others at once, and waits until all are done or `ctx` ends. Returns one entry per key,
  // in order: the call's outcome, or nullopt when `ctx` ended first.
  std::vector<std::optional<LookupOutcome>> LookUpAll(const Context& ctx, const std::vector<LookupKey>& keys);

  // Calls in flight now, and the waits on them (a job waiting for n keys counts n), for
  // tests and diagnostics.
  std::size_t InFlight() const;
  std::size_t Waiters() const;

 private:
  SharedLookups(std::shared_ptr<const HistorySource> source, std::shared_ptr<ThreadPool> pool);

  const std::shared_ptr<const HistorySource> source_;
  const std::shared_ptr<ThreadPool> pool_;
  SingleFlight<LookupKey, LookupOutcome, absl::Hash<LookupKey>> flights_;
};

}  // namespace morvath::app::bll
