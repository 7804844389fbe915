#include "service/init/cache/node/shared_reads.h"

#include <algorithm>
#include <functional>

namespace morvath::cache::node {

namespace {

constexpr Context::TimePoint kNoDeadline = Context::TimePoint::max();

Context::TimePoint DeadlineOf(const Context& ctx) { return ctx.Deadline().value_or(kNoDeadline); }

bool DeadlinePassed(const Result<std::string>& r) {
  return !r && (r.error().Is(ErrorKind::kDeadlineExceeded) || r.error().Is(ErrorKind::kCanceled));
}

}  // namespace

// The fields of Flight and Batch are guarded by SharedReads::mu_ (not expressible to the
// analysis on a nested record; every access below holds it).
struct SharedReads::Flight {
  std::string key;
  std::string id;
  std::shared_ptr<Batch> batch;
  std::size_t waiters = 0;
  TimePoint limit{};  // the latest deadline of its waiters so far
  bool done = false;
  Result<std::string> result{std::string()};
};

struct SharedReads::Batch {
  std::string project;
  std::vector<std::shared_ptr<Flight>> flights;
  std::size_t wanted = 0;        // flights that still have a waiter and no answer
  std::function<void()> cancel;  // cancels the read in progress; set while it runs
  bool cancelled = false;
};

SharedReads::SharedReads(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<mongodb::Client> mongo,
                         std::shared_ptr<metrics::Metrics> metrics, SharedReadsOptions options)
    : redis_(std::move(redis)),
      mongo_(std::move(mongo)),
      metrics_(std::move(metrics)),
      readers_(std::max<std::size_t>(options.threads, 1), std::max<std::size_t>(options.queue, 1)) {}

SharedReads::~SharedReads() {
  std::vector<std::function<void()>> cancels;
  {
    MutexLock lock(mu_);
    for (auto& [key, flight] : flights_) {
      flight->batch->cancelled = true;
      if (flight->batch->cancel) cancels.push_back(flight->batch->cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
  readers_.Shutdown();
}

uint64_t SharedReads::ReadsStarted() const {
  MutexLock lock(mu_);
  return reads_started_;
}

std::size_t SharedReads::Waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

std::vector<Result<std::string>> SharedReads::GetManyText(const Context& ctx, const std::string& project,
                                                          const std::vector<std::string>& ids) {
  const TimePoint deadline = DeadlineOf(ctx);
  std::vector<std::shared_ptr<Flight>> mine;
  mine.reserve(ids.size());
  std::shared_ptr<Batch> batch;
  {
    MutexLock lock(mu_);
    ++waiting_;
    for (const auto& id : ids) {
      std::string key = project + '\0' + id;
      auto it = flights_.find(key);
      if (it == flights_.end()) {
        if (!batch) {
          batch = std::make_shared<Batch>();
          batch->project = project;
        }
        auto flight = std::make_shared<Flight>(Flight{.key = key, .id = id, .batch = batch});
        batch->flights.push_back(flight);
        ++batch->wanted;
        it = flights_.emplace(std::move(key), std::move(flight)).first;
      }
      Flight& f = *it->second;
      ++f.waiters;
      f.limit = std::max(f.limit, deadline);
      mine.push_back(it->second);
    }
  }
  if (batch && !readers_.TrySubmitFor([this, batch] { Run(batch); }, std::chrono::nanoseconds::zero())) Run(batch);

  std::vector<Result<std::string>> out;
  out.reserve(ids.size());
  std::vector<std::function<void()>> cancels;
  {
    MutexLock lock(mu_);
    auto all_done = [&] { return std::all_of(mine.begin(), mine.end(), [](const auto& f) { return f->done; }); };
    while (!all_done() && ctx.Err()) {
      const TimePoint wake = std::min(deadline, Context::Clock::now() + kCancelPoll);
      done_.WaitUntil(lock, wake);
    }
    const Status left = ctx.Err();
    --waiting_;
    for (auto& f : mine) {
      --f->waiters;
      if (f->done) {
        out.push_back(f->result);
        continue;
      }
      out.push_back(Fail(left ? DeadlineExceededError() : left.error()));
      if (f->waiters == 0 && --f->batch->wanted == 0 && !f->batch->cancelled) {
        f->batch->cancelled = true;
        if (f->batch->cancel) cancels.push_back(f->batch->cancel);
      }
    }
  }
  for (auto& cancel : cancels) cancel();
  return out;
}

void SharedReads::Run(const std::shared_ptr<Batch>& batch) {
  std::vector<std::string> ids;
  Context ctx;
  bool cancelled = false;
  {
    MutexLock lock(mu_);
    TimePoint limit{};
    for (const auto& f : batch->flights) {
      ids.push_back(f->id);
      limit = std::max(limit, f->limit);
    }
    if (!batch->cancelled) {
      auto [cancellable, cancel] = Context().WithCancel();
      ctx = limit == kNoDeadline ? cancellable : cancellable.WithDeadline(limit);
      batch->cancel = std::move(cancel);
      ++reads_started_;
    }
    cancelled = batch->cancelled;
  }
  std::vector<Result<std::string>> results;
  if (cancelled) {
    results.assign(ids.size(), Result<std::string>(Fail(CanceledError())));
  } else {
    results = GetManyByDB(ctx, *redis_, *mongo_, batch->project, std::string(kNodeTable), ids, metrics_.get());
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& flight = batch->flights[i];
    // A waiter that joined later may still have time where the read's limit has passed.
    while (DeadlinePassed(results[i])) {
      TimePoint limit;
      {
        MutexLock lock(mu_);
        limit = flight->limit;
        if (flight->waiters == 0 || limit <= Context::Clock::now()) break;
        ++reads_started_;
      }
      Context again = limit == kNoDeadline ? Context() : Context().WithDeadline(limit);
      results[i] = GetByDB(again, *redis_, *mongo_, batch->project, std::string(kNodeTable), ids[i], metrics_.get());
    }
    Finish(flight, std::move(results[i]));
  }
  MutexLock lock(mu_);
  batch->cancel = nullptr;
  // Each flight holds its batch: letting go of the flights here breaks the cycle, so both
  // go once their last waiter has its answer.
  batch->flights.clear();
}

void SharedReads::Finish(const std::shared_ptr<Flight>& flight, Result<std::string> result) {
  MutexLock lock(mu_);
  flight->result = std::move(result);
  flight->done = true;
  if (auto it = flights_.find(flight->key); it != flights_.end() && it->second == flight) flights_.erase(it);
  done_.NotifyAll();
}

}  // namespace morvath::cache::node
