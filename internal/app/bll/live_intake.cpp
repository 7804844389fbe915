/*
 * Hands each work item to a bounded pool and sorts refusals in two: silent once Shutdown has
 * begun, otherwise counted as overload. Two atomic flags carry this state between concurrent
 * callers.
 */
#include "internal/app/bll/live_intake.h"

#include "service/logger/logger.h"

namespace morvath::app::bll {

namespace {

using std::chrono::milliseconds;

}  // namespace

LiveIntake::LiveIntake(LiveIntakeOptions options, std::shared_ptr<metrics::Metrics> metrics)
    : full_wait_(options.full_wait),
      metrics_(metrics ? std::move(metrics) : std::make_shared<metrics::Metrics>()),
      overloads_(options.warn_every, std::move(options.now)),
      pool_(options.threads, options.capacity, options.linger) {}

LiveIntake::~LiveIntake() { Shutdown(); }

void LiveIntake::Shutdown() {
  // Set before the pool closes, so a Submit refused by the closing pool sees it and counts no
  // overload.
  stopped_.store(true);
  pool_.Shutdown();
}

bool LiveIntake::Submit(std::move_only_function<void()> work) {
  // Relaxed order is enough: the flag only picks the wait, zero or full_wait_, and guards no other
  // data.
  const bool stalled = stalled_.load(std::memory_order_relaxed);
  if (pool_.TrySubmitFor(std::move(work), stalled ? milliseconds::zero() : full_wait_)) {
    if (stalled) stalled_.store(false, std::memory_order_relaxed);
    return true;
  }
  if (stopped_.load()) return false;
  stalled_.store(true, std::memory_order_relaxed);
  CountOverload();
  return false;
}

void LiveIntake::CountOverload() {
  metrics_->Dropped(metrics::DropReason::kOverload).Inc();
  // Empty until a warning is due; the metric has counted the drop either way.
  const auto report = overloads_.Count();
  if (!report) return;
  logger::Warnf("live data intake overloaded: dropped {} message(s) in {:.1f}s (the queue of {} stayed full)",
                report->count, report->seconds, pool_.Capacity());
}

}  // namespace morvath::app::bll
