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

// The changing fields of Flight and Batch are guarded by SharedReads::mu_, which an
// annotation on a nested record cannot name: they are private to SharedReads' accessors
// (WaitersOf, FlightsOf...) alone, which require mu_, so the clang build rejects any access
// without it (and every build any access around them). The fields set at construction are
// const.
struct SharedReads::Flight {
  Flight(std::string key_in, std::string id_in, std::shared_ptr<Batch> batch_in)
      : key(std::move(key_in)), id(std::move(id_in)), batch(std::move(batch_in)) {}

  const std::string key;
  const std::string id;
  const std::shared_ptr<Batch> batch;

 private:
  friend std::size_t& SharedReads::WaitersOf(Flight& flight) const;
  friend TimePoint& SharedReads::LimitOf(Flight& flight) const;
  friend bool& SharedReads::DoneOf(Flight& flight) const;
  friend Result<std::string>& SharedReads::ResultOf(Flight& flight) const;
  std::size_t waiters_ = 0;
  TimePoint limit_{};  // the latest deadline of its waiters so far
  bool done_ = false;
  Result<std::string> result_{std::string()};
};

struct SharedReads::Batch {
  explicit Batch(std::string project_in) : project(std::move(project_in)) {}

  const std::string project;

 private:
  friend std::vector<std::shared_ptr<Flight>>& SharedReads::FlightsOf(Batch& batch) const;
  friend std::size_t& SharedReads::WantedOf(Batch& batch) const;
  friend std::function<void()>& SharedReads::CancelOf(Batch& batch) const;
  friend bool& SharedReads::CancelledOf(Batch& batch) const;
  std::vector<std::shared_ptr<Flight>> flights_;
  std::size_t wanted_ = 0;        // flights that still have a waiter and no answer
  std::function<void()> cancel_;  // cancels the read in progress; set while it runs
  bool cancelled_ = false;
};

std::size_t& SharedReads::WaitersOf(Flight& flight) const { return flight.waiters_; }
SharedReads::TimePoint& SharedReads::LimitOf(Flight& flight) const { return flight.limit_; }
bool& SharedReads::DoneOf(Flight& flight) const { return flight.done_; }
Result<std::string>& SharedReads::ResultOf(Flight& flight) const { return flight.result_; }
std::vector<std::shared_ptr<SharedReads::Flight>>& SharedReads::FlightsOf(Batch& batch) const { return batch.flights_; }
std::size_t& SharedReads::WantedOf(Batch& batch) const { return batch.wanted_; }
std::function<void()>& SharedReads::CancelOf(Batch& batch) const { return batch.cancel_; }
bool& SharedReads::CancelledOf(Batch& batch) const { return batch.cancelled_; }

bool SharedReads::AllDone(const std::vector<std::shared_ptr<Flight>>& flights) const {
  for (const auto& f : flights) {
    if (!DoneOf(*f)) return false;
  }
  return true;
}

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
      CancelledOf(*flight->batch) = true;
      if (CancelOf(*flight->batch)) cancels.push_back(CancelOf(*flight->batch));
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
        if (!batch) batch = std::make_shared<Batch>(project);
        auto flight = std::make_shared<Flight>(key, id, batch);
        FlightsOf(*batch).push_back(flight);
        ++WantedOf(*batch);
        it = flights_.emplace(std::move(key), std::move(flight)).first;
      }
      Flight& f = *it->second;
      ++WaitersOf(f);
      LimitOf(f) = std::max(LimitOf(f), deadline);
      mine.push_back(it->second);
    }
  }
  if (batch && !readers_.TrySubmitFor([this, batch] { Run(batch); }, std::chrono::nanoseconds::zero())) Run(batch);

  std::vector<Result<std::string>> out;
  out.reserve(ids.size());
  std::vector<std::function<void()>> cancels;
  {
    MutexLock lock(mu_);
    while (!AllDone(mine) && ctx.Err()) {
      const TimePoint wake = std::min(deadline, Context::Clock::now() + kCancelCheckInterval);
      done_.WaitUntil(lock, wake);
    }
    const Status left = ctx.Err();
    --waiting_;
    for (auto& f : mine) {
      --WaitersOf(*f);
      if (DoneOf(*f)) {
        out.push_back(ResultOf(*f));
        continue;
      }
      out.push_back(Fail(left ? DeadlineExceededError() : left.error()));
      Batch& b = *f->batch;
      if (WaitersOf(*f) == 0 && --WantedOf(b) == 0 && !CancelledOf(b)) {
        CancelledOf(b) = true;
        if (CancelOf(b)) cancels.push_back(CancelOf(b));
      }
    }
  }
  for (auto& cancel : cancels) cancel();
  return out;
}

void SharedReads::Run(const std::shared_ptr<Batch>& batch) {
  std::vector<std::string> ids;
  // The batch's flights, taken out of it under mu_: nothing else reads a batch's flights
  // once it is handed to Run, so they are Run's alone and the loop below reads them
  // without mu_.
  std::vector<std::shared_ptr<Flight>> flights;
  Context ctx;
  bool cancelled = false;
  {
    MutexLock lock(mu_);
    flights.swap(FlightsOf(*batch));
    TimePoint limit{};
    for (const auto& f : flights) {
      ids.push_back(f->id);
      limit = std::max(limit, LimitOf(*f));
    }
    if (!CancelledOf(*batch)) {
      auto [cancellable, cancel] = Context().WithCancel();
      ctx = limit == kNoDeadline ? cancellable : cancellable.WithDeadline(limit);
      CancelOf(*batch) = std::move(cancel);
      ++reads_started_;
    }
    cancelled = CancelledOf(*batch);
  }
  std::vector<Result<std::string>> results;
  if (cancelled) {
    results.assign(ids.size(), Result<std::string>(Fail(CanceledError())));
  } else {
    results = GetManyByDB(ctx, *redis_, *mongo_, batch->project, std::string(kNodeTable), ids, metrics_.get());
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& flight = flights[i];
    // A waiter that joined later may still have time where the read's limit has passed.
    while (DeadlinePassed(results[i])) {
      TimePoint limit;
      {
        MutexLock lock(mu_);
        limit = LimitOf(*flight);
        if (WaitersOf(*flight) == 0 || limit <= Context::Clock::now()) break;
        ++reads_started_;
      }
      Context again = limit == kNoDeadline ? Context() : Context().WithDeadline(limit);
      results[i] = GetByDB(again, *redis_, *mongo_, batch->project, std::string(kNodeTable), ids[i], metrics_.get());
    }
    Finish(flight, std::move(results[i]));
  }
  MutexLock lock(mu_);
  CancelOf(*batch) = nullptr;
  // Each flight holds its batch, and the batch no longer holds its flights (taken above):
  // letting go of them here, once each has its answer, lets both go with their last waiter.
  flights.clear();
}

void SharedReads::Finish(const std::shared_ptr<Flight>& flight, Result<std::string> result) {
  MutexLock lock(mu_);
  ResultOf(*flight) = std::move(result);
  DoneOf(*flight) = true;
  if (auto it = flights_.find(flight->key); it != flights_.end() && it->second == flight) flights_.erase(it);
  done_.NotifyAll();
}

}  // namespace morvath::cache::node
