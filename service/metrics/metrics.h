// The service's counters, gauges and histograms, and their Prometheus text exposition.
//
// Every hot-path operation (Counter::Inc, Gauge::Add/Set, Histogram::Observe) is a few
// relaxed atomic operations: no lock, no allocation, safe from any thread. Totals are exact;
// a scrape that races with updates may see one counter updated and a related one not yet.
//
// Ownership: one Metrics per process, built by the assembly and shared (std::shared_ptr) by
// every component that counts; tests build their own. Components given none count into a
// private instance nobody reads, so that counting never needs a null check.
//
// With the build option MORVATH_METRICS=OFF the update operations compile to nothing (the
// benchmarks compare both builds); the exposition then reads zeros.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/mutex.h"

#ifndef MORVATH_METRICS_COUNTING
#define MORVATH_METRICS_COUNTING 1
#endif

namespace morvath::metrics {

// A monotonically increasing count.
class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept {
#if MORVATH_METRICS_COUNTING
    v_.fetch_add(n, std::memory_order_relaxed);
#else
    (void)n;
#endif
  }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Add(int64_t n) noexcept {
#if MORVATH_METRICS_COUNTING
    v_.fetch_add(n, std::memory_order_relaxed);
#else
    (void)n;
#endif
  }
  void Set(int64_t v) noexcept {
#if MORVATH_METRICS_COUNTING
    v_.store(v, std::memory_order_relaxed);
#else
    (void)v;
#endif
  }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// A histogram of durations in seconds over fixed upper bounds (an implicit +Inf bucket
// follows the last; a value equal to a bound counts in that bound's bucket). Observe is
// lock-free: one atomic add for the bucket and a compare-and-swap loop for the sum; the
// count is the total of the buckets, so a snapshot's +Inf bucket always equals its count.
// The bounds are fixed at construction (kept sorted; duplicates and non-finite bounds are
// dropped).
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double seconds) noexcept;
  void ObserveSince(std::chrono::steady_clock::time_point start) noexcept {
    Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  struct Snapshot {
    std::vector<double> upper_bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& UpperBounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Why a live data message was dropped; one label value each ("reason").
enum class DropReason : std::size_t {
  kDecode,     // "decode": payload is not a valid data message
  kTopic,      // "topic": fewer than three topic parts
  kAsset,      // "asset": the asset record could not be read
  kNoModel,    // "no_model": the asset record has no model id
  kOverload,   // "overload": the intake queue stayed full
  kAssetWait,  // "asset_wait": the asset check did not answer in time or had no room
  kCount_,
};
std::string_view DropReasonLabel(DropReason reason);

// A call of the fleet's window store to Redis; one label value each ("op").
enum class WindowOp : std::size_t {
  kReadOrClaim,     // "read_or_claim": a job's read (and a wait's re-read)
  kFill,            // "fill": a lookup's rows written into a claimed window
  kRelease,         // "release": a claim given up
  kApply,           // "apply": a live message's values
  kInvalidate,      // "invalidate": an asset's windows dropped
  kMoveGeneration,  // "move_generation": every window dropped at once
  kCount_,
};
std::string_view WindowOpLabel(WindowOp op);

// Why fleet windows were invalidated ("reason"), and how many ("scope": one asset's, or
// all of them by moving the generation).
enum class InvalidateReason : std::size_t {
  kApplyFailed,  // "apply_failed": live values could not be applied
  kLiveDown,     // "live_down": live data stopped
  kCount_,
};
enum class InvalidateScope : std::size_t {
  kAsset,  // "asset"
  kAll,    // "all"
  kCount_,
};
std::string_view InvalidateReasonLabel(InvalidateReason reason);
std::string_view InvalidateScopeLabel(InvalidateScope scope);

// Job duration buckets: 5 ms to 60 s.
std::vector<double> JobDurationBuckets();
// History lookup buckets: 1 ms to 60 s.
std::vector<double> LookupDurationBuckets();

struct Metrics {
  Metrics();

  // Jobs (the worker).
  Counter jobs_activated;
  Counter jobs_completed;     // completions the gateway acknowledged
  Counter jobs_failed;        // failures the gateway acknowledged
  Counter job_commands_lost;  // a completion or failure that did not reach the gateway
  Gauge jobs_in_hand;
  Histogram job_duration;  // activation to acknowledged command
  Counter gateway_activation_errors;

  // The "prevData" handler.
  Counter tags_answered_window;
  Counter tags_answered_store;
  Counter tags_left_out_asset;
  Counter tags_left_out_history;
  Counter tags_left_out_empty_asset;
  Counter history_lookups_ok;
  Counter history_lookups_error;
  Histogram history_lookup_duration;
  Counter asset_reads_redis;    // per asset record
  Counter asset_reads_mongodb;  // per asset record
  Counter asset_read_errors;    // per asset record

  // Live data.
  Counter live_applied;  // decoded and offered to the windows
  std::array<Counter, static_cast<std::size_t>(DropReason::kCount_)> live_dropped;
  Counter window_updates;  // values appended to windows
  Gauge broker_connected;  // 0 or 1

  Counter& Dropped(DropReason reason) { return live_dropped[static_cast<std::size_t>(reason)]; }

  // The fleet's window store (Redis).
  std::array<Counter, static_cast<std::size_t>(WindowOp::kCount_)> window_store_calls;   // round trips
  std::array<Counter, static_cast<std::size_t>(WindowOp::kCount_)> window_store_errors;  // failed calls
  std::array<Counter,
             static_cast<std::size_t>(InvalidateReason::kCount_) * static_cast<std::size_t>(InvalidateScope::kCount_)>
      window_invalidations;
  Counter live_values_far_behind;  // live values stamped more than 7 days behind the clock
  Counter live_apply_messages;     // live messages carried by the window store's apply round trips

  Counter& WindowCalls(WindowOp op) { return window_store_calls[static_cast<std::size_t>(op)]; }
  Counter& WindowErrors(WindowOp op) { return window_store_errors[static_cast<std::size_t>(op)]; }
  Counter& Invalidations(InvalidateReason reason, InvalidateScope scope) {
    return window_invalidations[static_cast<std::size_t>(reason) * static_cast<std::size_t>(InvalidateScope::kCount_) +
                                static_cast<std::size_t>(scope)];
  }
  const Counter& Invalidations(InvalidateReason reason, InvalidateScope scope) const {
    return const_cast<Metrics*>(this)->Invalidations(reason, scope);
  }

  // Sampled at each scrape: the number of windows (all projects). Set once by the assembly
  // before the first scrape; unset reads 0.
  void SetWindowsSource(std::function<int64_t()> source);
  int64_t Windows() const;
  // Sampled at each scrape: windows evicted under the store's ceiling so far (a count
  // that only grows). Set once by the assembly; unset reads 0.
  void SetWindowEvictionsSource(std::function<uint64_t()> source);
  uint64_t WindowEvictions() const;
  // Sampled at each scrape: the age of the fleet's current generation (nullopt: the
  // instance holds none, and the gauge has no sample) and the fleet's live members. Set
  // once by the assembly in fleet mode; unset reads 0.
  void SetFleetSources(std::function<std::optional<std::chrono::milliseconds>()> generation_age,
                       std::function<int64_t()> members);
  std::optional<std::chrono::milliseconds> FleetGenerationAge() const;
  int64_t FleetMembers() const;

 private:
  mutable Mutex source_mu_;
  std::function<int64_t()> windows_source_ ABSL_GUARDED_BY(source_mu_);
  std::function<uint64_t()> evictions_source_ ABSL_GUARDED_BY(source_mu_);
  std::function<std::optional<std::chrono::milliseconds>()> generation_age_source_ ABSL_GUARDED_BY(source_mu_);
  std::function<int64_t()> members_source_ ABSL_GUARDED_BY(source_mu_);
};

// The Prometheus text exposition (format 0.0.4) of `m`, with morvath_build_info{version}
// and the process_* families of the calling process.
std::string Render(const Metrics& m, const std::string& version);

// The Content-Type of Render's text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4";

}  // namespace morvath::metrics
