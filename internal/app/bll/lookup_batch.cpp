// History lookups shared by the jobs that need them at the same time (lookup_batch.h).
#include "internal/app/bll/lookup_batch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "service/logger/logger.h"

namespace morvath::app::bll {
namespace {

// The API client's limit when its setting is zero.
constexpr int64_t kDefaultApiTimeoutSeconds = 60;

}  // namespace

struct SharedLookups::Call {
  Call(LookupKey k, Context c, std::function<void()> stop)
      : key(std::move(k)), ctx(std::move(c)), cancel(std::move(stop)) {}

  const LookupKey key;
  const Context ctx;                   // the call's own: API timeout, cancelled by `cancel`
  const std::function<void()> cancel;  // idempotent, from any thread

 private:
  // Guarded by SharedLookups::mu_, which an annotation here cannot name: the fields are
  // private to the accessors WaitersOf and OutcomeOf alone, which require mu_, so the clang
  // build rejects any access without it (and every build any access around them).
  friend int& SharedLookups::WaitersOf(Call& call) const;
  friend std::optional<LookupOutcome>& SharedLookups::OutcomeOf(Call& call) const;
  int waiters_ = 0;
  std::optional<LookupOutcome> outcome_;  // set once, when the lookup is over
};

int& SharedLookups::WaitersOf(Call& call) const { return call.waiters_; }

std::optional<LookupOutcome>& SharedLookups::OutcomeOf(Call& call) const { return call.outcome_; }

std::shared_ptr<SharedLookups> SharedLookups::New(std::shared_ptr<const HistorySource> source,
                                                  std::shared_ptr<ThreadPool> pool) {
  return std::shared_ptr<SharedLookups>(new SharedLookups(std::move(source), std::move(pool)));
}

SharedLookups::SharedLookups(std::shared_ptr<const HistorySource> source, std::shared_ptr<ThreadPool> pool)
    : source_(std::move(source)), pool_(std::move(pool)) {}

std::size_t SharedLookups::InFlight() const {
  MutexLock lock(mu_);
  return in_flight_.size();
}

std::size_t SharedLookups::Waiters() const {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, call] : in_flight_) n += static_cast<std::size_t>(WaitersOf(*call));
  return n;
}

void SharedLookups::Forget(const std::shared_ptr<Call>& call) {
  if (auto it = in_flight_.find(call->key); it != in_flight_.end() && it->second == call) in_flight_.erase(it);
}

std::vector<std::optional<LookupOutcome>> SharedLookups::LookUpAll(const Context& ctx,
                                                                   const std::vector<LookupKey>& keys) {
  const int64_t timeout_s = source_->api.Timeout > 0 ? source_->api.Timeout : kDefaultApiTimeoutSeconds;
  std::vector<std::shared_ptr<Call>> calls;
  std::vector<std::shared_ptr<Call>> started;
  calls.reserve(keys.size());
  {
    MutexLock lock(mu_);
    for (const auto& key : keys) {
      auto& slot = in_flight_[key];
      if (!slot) {
        auto [call_ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(timeout_s)).WithCancel();
        slot = std::make_shared<Call>(key, std::move(call_ctx), std::move(cancel));
        started.push_back(slot);
      }
      ++WaitersOf(*slot);
      calls.push_back(slot);
    }
  }

  // Every new call starts now, each on a work item of its own; without a pool (or after its
  // shutdown) they run here, one after another.
  std::vector<std::shared_ptr<Call>> here;
  for (const auto& call : started) {
    const bool queued = pool_ && pool_->Submit([self = shared_from_this(), call] { self->Execute(call); });
    if (!queued) here.push_back(call);
  }
  for (const auto& call : here) {
    if (ctx.Done()) break;
    Execute(call);
  }

  std::vector<std::optional<LookupOutcome>> outcomes(calls.size());
  MutexLock lock(mu_);
  while (!ctx.Done()) {
    bool all_done = true;
    for (const auto& call : calls) all_done = all_done && OutcomeOf(*call).has_value();
    if (all_done) break;
    auto until = std::chrono::steady_clock::now() + kCancelCheckInterval;
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    done_cv_.WaitUntil(lock, until);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (OutcomeOf(*call)) outcomes[i] = *OutcomeOf(*call);
    // The last waiter to leave a call still running ends it: nobody wants its answer.
    if (--WaitersOf(*call) == 0 && !OutcomeOf(*call)) {
      Forget(call);
      call->cancel();
    }
  }
  return outcomes;
}

void SharedLookups::Execute(const std::shared_ptr<Call>& call) {
  std::vector<std::string> row_lines;
  auto values = LookUpHistory(*source_, call->ctx, call->key.project, call->key.asset, call->key.model, call->key.tag,
                              &row_lines);
  MutexLock lock(mu_);
  Forget(call);
  if (WaitersOf(*call) == 0) {
    // Every waiter has left: nobody else will log the lines.
    for (const auto& line : row_lines) logger::Errorf("{}", line);
  }
  OutcomeOf(*call) = LookupOutcome{.values = std::move(values), .row_lines = std::move(row_lines)};
  call->cancel();  // releases the call's context
  done_cv_.NotifyAll();
}

}  // namespace morvath::app::bll
