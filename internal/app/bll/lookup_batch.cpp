// History lookups shared by the jobs that need them at the same time (lookup_batch.h).
#include "internal/app/bll/lookup_batch.h"

#include <chrono>
#include <utility>

#include "service/logger/logger.h"

namespace morvath::app::bll {
namespace {

// The API client's limit when its setting is zero.
constexpr int64_t kDefaultApiTimeoutSeconds = 60;

}  // namespace

std::shared_ptr<SharedLookups> SharedLookups::New(std::shared_ptr<const HistorySource> source,
                                                  std::shared_ptr<ThreadPool> pool) {
  return std::shared_ptr<SharedLookups>(new SharedLookups(std::move(source), std::move(pool)));
}

SharedLookups::SharedLookups(std::shared_ptr<const HistorySource> source, std::shared_ptr<ThreadPool> pool)
    : source_(std::move(source)), pool_(std::move(pool)) {}

std::size_t SharedLookups::InFlight() const { return flights_.InFlight(); }

std::size_t SharedLookups::Waiters() const { return flights_.Waiters(); }

std::vector<std::optional<LookupOutcome>> SharedLookups::LookUpAll(const Context& ctx,
                                                                   const std::vector<LookupKey>& keys) {
  const int64_t timeout_s = source_->api.Timeout > 0 ? source_->api.Timeout : kDefaultApiTimeoutSeconds;
  // A call holds this SharedLookups (and its source) until it ends, whoever started it.
  auto start = [self = shared_from_this()](std::function<void()> work) {
    return self->pool_ && self->pool_->Submit([self, work = std::move(work)] { work(); });
  };
  auto call = [self = shared_from_this()](const Context& call_ctx, const LookupKey& key) {
    LookupOutcome outcome{.values = std::vector<Value>(), .row_lines = {}, .row_ms = {}};
    outcome.values = LookUpHistory(*self->source_, call_ctx, key.project, key.asset, key.model, key.tag,
                                   &outcome.row_lines, &outcome.row_ms);
    return std::optional<LookupOutcome>(std::move(outcome));
  };
  // Every waiter has left: nobody else will log the lines.
  auto unclaimed = [](const LookupOutcome& outcome) {
    for (const auto& line : outcome.row_lines) logger::Errorf("{}", line);
  };
  return flights_.RunOn(ctx, std::span<const LookupKey>(keys), std::chrono::seconds(timeout_s), start, call, unclaimed);
}

}  // namespace morvath::app::bll
