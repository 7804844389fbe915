#include "service/init/zeebe/job_worker.h"

#include <cmath>
#include <exception>

#include "service/init/zeebe/connection.h"
#include "service/logger/logger.h"

namespace morvath::zeebe {

JobWorker::JobWorker(std::shared_ptr<Connection> connection, WorkerSettings settings, JobHandler handler)
    : connection_(std::move(connection)),
      settings_(std::move(settings)),
      handler_(std::move(handler)),
      threshold_(static_cast<int32_t>(std::lround(settings_.max_jobs_active * settings_.poll_threshold))),
      free_handlers_(settings_.concurrency),
      handlers_(static_cast<std::size_t>(settings_.concurrency)) {}

JobWorker::~JobWorker() { Close(); }

void JobWorker::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
  }
  dispatcher_.Submit([this] { Dispatch(); });
  poller_.Submit([this] { Poll(); });
}

void JobWorker::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  poll_cv_.notify_all();
  dispatch_cv_.notify_all();
  room_cv_.notify_all();
  stop_.request_stop();
  poller_.Shutdown();
  dispatcher_.Shutdown();
  handlers_.Shutdown();
}

void JobWorker::Poll() {
  uint64_t seen = 0;
  for (;;) {
    int32_t in_hand = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      in_hand = InHand();
    }
    if (in_hand <= threshold_) Activate(settings_.max_jobs_active - in_hand);

    std::unique_lock lock(mu_);
    poll_cv_.wait_for(lock, settings_.poll_interval, [&] { return closed_ || finished_ != seen; });
    seen = finished_;
  }
}

void JobWorker::Activate(int32_t count) {
  ActivationRequest request;
  request.type = settings_.job_type;
  request.worker = settings_.name;
  request.timeout_ms = settings_.job_timeout.count();
  request.max_jobs = count;
  request.request_timeout_ms = settings_.request_timeout.count();
  request.deadline = settings_.activation_deadline;

  auto on_job = [this](ActivatedJob job) {
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return closed_ || static_cast<int32_t>(queue_.size()) < settings_.max_jobs_active; });
    if (closed_) return;
    queue_.push_back(std::move(job));
    dispatch_cv_.notify_one();
  };
  RpcStatus status = connection_->ActivateJobs(request, on_job, stop_.get_token());
  if (status.ok() || status.code == kRpcResourceExhausted) return;
  if (stop_.stop_requested()) return;  // cancelled by Close
  logger::Printf("Failed to activate jobs for worker {}: {}", settings_.name, status.text);
}

void JobWorker::Dispatch() {
  for (;;) {
    ActivatedJob job;
    {
      std::unique_lock lock(mu_);
      dispatch_cv_.wait(lock, [&] { return closed_ || (!queue_.empty() && free_handlers_ > 0); });
      if (closed_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      --free_handlers_;
    }
    room_cv_.notify_one();
    handlers_.Submit([this, job = std::move(job)] { RunHandler(job); });
  }
}

void JobWorker::RunHandler(const ActivatedJob& job) {
  try {
    handler_(*connection_, job);
  } catch (const std::exception& e) {
    logger::Errorf("job handler of worker {} threw on job {}: {}", settings_.name, job.Key, e.what());
  } catch (...) {
    logger::Errorf("job handler of worker {} threw on job {}", settings_.name, job.Key);
  }
  {
    std::lock_guard lock(mu_);
    ++free_handlers_;
    ++finished_;
  }
  poll_cv_.notify_all();
  dispatch_cv_.notify_one();
}

}  // namespace morvath::zeebe
