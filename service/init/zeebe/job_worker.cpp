#include "service/init/zeebe/job_worker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <random>
#include <stop_token>

#include "service/init/zeebe/connection.h"
#include "service/logger/logger.h"

namespace morvath::zeebe {
namespace {

constexpr std::chrono::milliseconds kMaxBackoff{5000};
// Each job command's own time limit, from when it is sent.
constexpr std::chrono::seconds kCommandDeadline{10};

WorkerSettings Normalized(WorkerSettings s) {
  s.max_jobs_active = std::max<int32_t>(s.max_jobs_active, 1);
  s.concurrency = std::max(s.concurrency, 1);
  if (s.activation_deadline <= std::chrono::milliseconds::zero()) {
    s.activation_deadline = s.request_timeout + std::chrono::seconds(10);
  }
  s.poll_interval = std::max(s.poll_interval, std::chrono::milliseconds(1));
  s.poll_threshold = std::clamp(s.poll_threshold, 0.0, 1.0);
  if (!s.metrics) s.metrics = std::make_shared<metrics::Metrics>();
  return s;
}

// The job client a handler receives: forwards to the connection and counts each command by
// the gateway's answer. Each command runs under its own deadline, kCommandDeadline from when
// it is sent and never past `cap` (a Drain's deadline): a job whose handler used up its own
// time can still report, and no command outlives the stop's grace. One per job, on the
// handler thread's stack.
class CountingJobClient final : public JobClient {
 public:
  CountingJobClient(JobClient& inner, metrics::Metrics& m, std::chrono::steady_clock::time_point activated,
                    const std::atomic<std::chrono::steady_clock::rep>& cap)
      : inner_(inner), m_(m), activated_(activated), cap_(cap) {}

  Status CompleteJob(const Context&, int64_t job_key, const std::string& variables_json) override {
    return Count(inner_.CompleteJob(CommandContext(), job_key, variables_json), m_.jobs_completed);
  }
  Status FailJob(const Context&, int64_t job_key, int32_t retries, const std::string& error_message) override {
    return Count(inner_.FailJob(CommandContext(), job_key, retries, error_message), m_.jobs_failed);
  }
  std::string Describe() const override { return inner_.Describe(); }

 private:
  Context CommandContext() const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point cap{Clock::duration{cap_.load(std::memory_order_acquire)}};
    return Context::Background().WithDeadline(std::min(Clock::now() + kCommandDeadline, cap));
  }

  Status Count(Status st, metrics::Counter& acknowledged) {
    if (st) {
      acknowledged.Inc();
      m_.job_duration.ObserveSince(activated_);
    } else {
      m_.job_commands_lost.Inc();
    }
    return st;
  }

  JobClient& inner_;
  metrics::Metrics& m_;
  const std::chrono::steady_clock::time_point activated_;
  const std::atomic<std::chrono::steady_clock::rep>& cap_;
};

}  // namespace

// Everything the poller and the handler threads use; each thread owns a reference, so a
// handler abandoned by a Drain may outlive the JobWorker.
struct JobWorker::State {
  State(std::shared_ptr<Connection> c, WorkerSettings s, JobHandler h)
      : connection(std::move(c)),
        settings(Normalized(std::move(s))),
        handler(std::move(h)),
        m(*settings.metrics),
        threshold(static_cast<int32_t>(std::lround(settings.max_jobs_active * settings.poll_threshold))),
        busy_slot(static_cast<std::size_t>(settings.concurrency), 0) {}

  struct Delivered {
    ActivatedJob job;
    std::chrono::steady_clock::time_point at;
  };
  // kExhausted: the gateway's resource-exhausted answer (a failure that is not written out).
  enum class Outcome { kOk, kFailed, kExhausted, kCancelled };

  void Poll();
  Outcome Activate(int32_t count);
  void Handle(std::size_t slot);
  // Jobs queued or being handled.
  int32_t InHand() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return static_cast<int32_t>(queue.size()) + busy; }
  // Drops the queued jobs.
  void DropQueued() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    m.jobs_in_hand.Add(-static_cast<int64_t>(queue.size()));
    queue.clear();
  }

  const std::shared_ptr<Connection> connection;
  const WorkerSettings settings;
  const JobHandler handler;
  metrics::Metrics& m;  // settings.metrics
  // Activation only while at most this many jobs are in hand: round(max_jobs_active × poll_threshold).
  const int32_t threshold;
  std::stop_source stop;  // cancels the activation in flight
  // No job command runs past this point (steady clock ticks): a Drain's deadline, else never.
  std::atomic<std::chrono::steady_clock::rep> command_cap{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

  mutable Mutex mu;
  CondVar poll_cv;  // poller: a handler finished or a stop
  CondVar work_cv;  // handlers: a job queued or a stop
  CondVar room_cv;  // poller: room in the queue or a stop
  CondVar idle_cv;  // Drain: a handler finished or the poller ended
  std::deque<Delivered> queue ABSL_GUARDED_BY(mu);
  int busy ABSL_GUARDED_BY(mu) = 0;
  std::vector<char> busy_slot ABSL_GUARDED_BY(mu);   // per handler thread: running a handler
  uint64_t finished ABSL_GUARDED_BY(mu) = 0;         // handlers finished so far
  std::string activation_error ABSL_GUARDED_BY(mu);  // the last activation's failure; empty after a success
  bool started ABSL_GUARDED_BY(mu) = false;
  bool polling ABSL_GUARDED_BY(mu) = false;          // the poller runs
  bool stop_activating ABSL_GUARDED_BY(mu) = false;  // StopActivating, Drain or Close
  bool no_start ABSL_GUARDED_BY(mu) = false;         // a Drain gave up: no job starts any more
  bool abandoned ABSL_GUARDED_BY(mu) = false;        // a Drain gave up on the running handlers
  bool closed ABSL_GUARDED_BY(mu) = false;
};

JobWorker::JobWorker(std::shared_ptr<Connection> connection, WorkerSettings settings, JobHandler handler)
    : state_(std::make_shared<State>(std::move(connection), std::move(settings), std::move(handler))) {}

JobWorker::~JobWorker() { Close(); }

void JobWorker::Start() {
  MutexLock threads(threads_mu_);
  std::size_t slots = 0;
  {
    MutexLock lock(state_->mu);
    if (state_->started || state_->stop_activating) return;
    state_->started = true;
    state_->polling = true;
    slots = state_->busy_slot.size();
  }
  for (std::size_t i = 0; i < slots; ++i) {
    handlers_.emplace_back([s = state_, i] { s->Handle(i); });
  }
  poller_ = std::thread([s = state_] { s->Poll(); });
}

void JobWorker::StopActivating() {
  {
    MutexLock lock(state_->mu);
    state_->stop_activating = true;
  }
  state_->poll_cv.NotifyAll();
  state_->stop.request_stop();
}

int JobWorker::Drain(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  auto cap = s.command_cap.load(std::memory_order_relaxed);
  while (deadline.time_since_epoch().count() < cap &&
         !s.command_cap.compare_exchange_weak(cap, deadline.time_since_epoch().count(), std::memory_order_release)) {
  }
  StopActivating();
  MutexLock lock(s.mu);
  while ((s.polling || s.InHand() != 0) && s.idle_cv.WaitUntil(lock, deadline)) {
  }
  if (!s.polling && s.InHand() == 0) return 0;
  int left = s.InHand();
  s.no_start = true;
  s.abandoned = true;
  s.DropQueued();
  s.m.jobs_in_hand.Add(-s.busy);
  lock.Unlock();
  s.work_cv.NotifyAll();
  s.room_cv.NotifyAll();
  return left;
}

Status JobWorker::ActivationHealth() const {
  MutexLock lock(state_->mu);
  if (state_->activation_error.empty()) return {};
  return Fail(state_->activation_error);
}

void JobWorker::Close() {
  State& s = *state_;
  bool abandoned = false;
  std::vector<char> busy;
  {
    MutexLock lock(s.mu);
    s.closed = true;
    s.stop_activating = true;
    s.DropQueued();
    abandoned = s.abandoned;
    busy = s.busy_slot;
  }
  s.poll_cv.NotifyAll();
  s.work_cv.NotifyAll();
  s.room_cv.NotifyAll();
  s.idle_cv.NotifyAll();
  s.stop.request_stop();

  MutexLock threads(threads_mu_);
  if (poller_.joinable()) poller_.join();
  for (std::size_t i = 0; i < handlers_.size(); ++i) {
    if (!handlers_[i].joinable()) continue;
    // A handler a Drain gave up on may never return: its thread ends on its own.
    if (abandoned && busy[i] != 0) {
      handlers_[i].detach();
    } else {
      handlers_[i].join();
    }
  }
  handlers_.clear();
}

void JobWorker::State::Poll() {
  uint64_t seen = 0;
  int failures = 0;  // in a row
  bool failure_written = false;
  std::chrono::steady_clock::time_point outage_start;
  std::minstd_rand rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.0, 0.2);

  for (;;) {
    int32_t in_hand = 0;
    {
      MutexLock lock(mu);
      if (stop_activating) break;
      in_hand = InHand();
    }
    if (in_hand <= threshold) {
      Outcome outcome = Activate(settings.max_jobs_active - in_hand);
      if (outcome == Outcome::kCancelled) continue;  // a stop: the loop ends above
      if (outcome == Outcome::kFailed || outcome == Outcome::kExhausted) {
        if (failures++ == 0) outage_start = std::chrono::steady_clock::now();
        failure_written = failure_written || outcome == Outcome::kFailed;
        auto full = failures >= 16
                        ? kMaxBackoff
                        : std::min<std::chrono::milliseconds>(kMaxBackoff, settings.poll_interval * (1 << failures));
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(full * (1.0 - jitter(rng)));
        const auto until = std::chrono::steady_clock::now() + wait;
        MutexLock lock(mu);
        while (!stop_activating && poll_cv.WaitUntil(lock, until)) {
        }
        continue;
      }
      if (failures > 0) {
        if (failure_written) {
          double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - outage_start).count();
          logger::Entry({{"worker", settings.name}})
              .Infof("job activation recovered after {:.1f}s ({} failed attempts)", outage, failures);
        }
        failures = 0;
        failure_written = false;
      }
    }
    const auto until = std::chrono::steady_clock::now() + settings.poll_interval;
    MutexLock lock(mu);
    while (!stop_activating && finished == seen && poll_cv.WaitUntil(lock, until)) {
    }
    seen = finished;
  }

  MutexLock lock(mu);
  polling = false;
  idle_cv.NotifyAll();
}

JobWorker::State::Outcome JobWorker::State::Activate(int32_t count) {
  ActivationRequest request;
  request.type = settings.job_type;
  request.worker = settings.name;
  request.timeout_ms = settings.job_timeout.count();
  request.max_jobs = count;
  request.request_timeout_ms = settings.request_timeout.count();
  request.deadline = settings.activation_deadline;

  auto on_job = [this](ActivatedJob job) {
    m.jobs_activated.Inc();
    Delivered d{std::move(job), std::chrono::steady_clock::now()};
    MutexLock lock(mu);
    while (!closed && !no_start && static_cast<int32_t>(queue.size()) >= settings.max_jobs_active) room_cv.Wait(lock);
    if (closed || no_start) {
      lock.Unlock();
      logger::Warnf("job {} of worker {} arrived after the worker stopped; left to the job time-out", d.job.Key,
                    settings.name);
      return;
    }
    queue.push_back(std::move(d));
    m.jobs_in_hand.Add(1);
    work_cv.NotifyOne();
  };
  RpcStatus status = connection->ActivateJobs(request, on_job, stop.get_token());
  if (!status.ok() && stop.stop_requested()) return Outcome::kCancelled;
  if (!status.ok()) m.gateway_activation_errors.Inc();
  {
    MutexLock lock(mu);
    activation_error = status.ok() ? std::string() : status.text;
  }
  if (status.ok()) return Outcome::kOk;
  if (status.code == kRpcResourceExhausted) return Outcome::kExhausted;
  logger::Printf("Failed to activate jobs for worker {}: {}", settings.name, status.text);
  return Outcome::kFailed;
}

void JobWorker::State::Handle(std::size_t slot) {
  MutexLock lock(mu);
  for (;;) {
    while (!closed && !no_start && queue.empty()) work_cv.Wait(lock);
    if (closed || no_start) return;
    Delivered d = std::move(queue.front());
    queue.pop_front();
    ++busy;
    busy_slot[slot] = 1;
    lock.Unlock();
    room_cv.NotifyOne();

    CountingJobClient client(*connection, m, d.at, command_cap);
    try {
      handler(client, d.job);
    } catch (const std::exception& e) {
      logger::Errorf("job handler of worker {} threw on job {}: {}", settings.name, d.job.Key, e.what());
    } catch (...) {
      logger::Errorf("job handler of worker {} threw on job {}", settings.name, d.job.Key);
    }

    lock.Lock();
    --busy;
    busy_slot[slot] = 0;
    ++finished;
    if (!abandoned) m.jobs_in_hand.Add(-1);  // an abandoned job left the gauge when the Drain gave up
    poll_cv.NotifyOne();
    idle_cv.NotifyAll();
  }
}

}  // namespace morvath::zeebe
