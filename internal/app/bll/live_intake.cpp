#include "internal/app/bll/live_intake.h"

#include "service/logger/logger.h"

namespace morvath::app::bll {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

LiveIntake::LiveIntake(LiveIntakeOptions options, std::shared_ptr<metrics::Metrics> metrics)
    : full_wait_(options.full_wait),
      warn_every_(options.warn_every),
      now_(options.now ? std::move(options.now) : [] { return Clock::now(); }),
      metrics_(metrics ? std::move(metrics) : std::make_shared<metrics::Metrics>()),
      pool_(options.threads, options.capacity, options.linger) {}

LiveIntake::~LiveIntake() { Shutdown(); }

void LiveIntake::Shutdown() {
  stopped_.store(true);
  pool_.Shutdown();
}

bool LiveIntake::Submit(std::move_only_function<void()> work) {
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
  uint64_t dropped = 0;
  double seconds = 0;
  {
    MutexLock lock(warn_mu_);
    const Clock::time_point now = now_();
    if (unreported_++ == 0) first_unreported_ = now;
    if (warned_ && now - last_warning_ < warn_every_) return;
    warned_ = true;
    last_warning_ = now;
    dropped = unreported_;
    seconds = std::chrono::duration<double>(now - first_unreported_).count();
    unreported_ = 0;
  }
  logger::Warnf("live data intake overloaded: dropped {} message(s) in {:.1f}s (the queue of {} stayed full)", dropped,
                seconds, pool_.Capacity());
}

}  // namespace morvath::app::bll
