// A job worker: activates jobs of one type from the gateway and runs a handler for each.
//
// Threads: one poller, one dispatcher and `concurrency` handler threads (thread pools).
// The poller asks for as many jobs as are missing to `max_jobs_active` whenever no more
// than round(max_jobs_active × poll_threshold) jobs are in hand, then waits for a handler to
// finish, the poll interval or Close. Activated jobs are "in hand" from their arrival until
// their handler returns; they wait in a queue with room for `max_jobs_active` jobs. A failed
// activation (other than the gateway's resource-exhausted answer) is written to standard
// error and the next poll follows as usual.
//
// Thread-safe. Close stops polling (cancelling an activation in flight), lets running
// handlers finish and drops queued jobs (the engine hands them out again after their job
// time-out). Close must not be called from a handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "service/init/zeebe/job.h"
#include "service/util/thread_pool.h"

namespace morvath::zeebe {

class Connection;

// Activation values of a worker; the defaults are the ones the service uses.
struct WorkerSettings {
  std::string job_type;
  std::string name = "default";
  std::chrono::milliseconds job_timeout{300000};
  int32_t max_jobs_active = 32;
  int concurrency = 4;
  std::chrono::milliseconds request_timeout{10000};      // long polling at the gateway
  std::chrono::milliseconds activation_deadline{20000};  // client-side limit of one call
  std::chrono::milliseconds poll_interval{100};
  double poll_threshold = 0.3;
};

class JobWorker {
 public:
  JobWorker(std::shared_ptr<Connection> connection, WorkerSettings settings, JobHandler handler);
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts polling; returns at once.
  void Start();
  // Idempotent; see the class comment.
  void Close();

 private:
  void Poll();
  void Activate(int32_t count);
  void Dispatch();
  void RunHandler(const ActivatedJob& job);
  // Jobs queued or being handled. Requires mu_.
  int32_t InHand() const { return static_cast<int32_t>(queue_.size()) + settings_.concurrency - free_handlers_; }

  const std::shared_ptr<Connection> connection_;
  const WorkerSettings settings_;
  const JobHandler handler_;
  // Activation only while at most this many jobs are in hand: round(max_jobs_active × poll_threshold).
  const int32_t threshold_;
  std::stop_source stop_;

  // mu_ guards the following.
  std::mutex mu_;
  std::condition_variable poll_cv_;      // poller: a handler finished or closed
  std::condition_variable dispatch_cv_;  // dispatcher: a job queued, a handler freed or closed
  std::condition_variable room_cv_;      // poller: room in the queue or closed
  std::deque<ActivatedJob> queue_;
  int free_handlers_ = 0;
  uint64_t finished_ = 0;  // handlers finished so far
  bool started_ = false;
  bool closed_ = false;

  // Declared last: destroyed (joined) first.
  ThreadPool handlers_;
  ThreadPool dispatcher_{1};
  ThreadPool poller_{1};
};

}  // namespace morvath::zeebe
