// A job worker: activates jobs of one type from the gateway and runs a handler for each.
//
// Threads: one poller and `concurrency` handler threads, started by Start. The poller asks
// for as many jobs as are missing to `max_jobs_active` whenever no more than
// round(max_jobs_active × poll_threshold) jobs are in hand, then waits for a handler to
// finish, the poll interval or a stop. Activated jobs are "in hand" from their arrival until
// their handler returns (or they are dropped or abandoned); they wait in a queue with room for
// `max_jobs_active` jobs, taken in arrival order by the first free handler thread.
//
// Failed activations: after the n-th failure in a row the poller waits
// min(5 s, poll_interval × 2^n) less a random 0–20 %; only a stop cuts that wait short. Each
// failure other than the gateway's resource-exhausted answer is written to standard error
// ("Failed to activate jobs for worker <name>: <error>"), so a long outage writes about one
// line per 5 s. The first success after a run of failures returns to the poll interval and,
// when a failure of the run was written, logs one info line with the outage's length and the
// number of failed attempts.
//
// Metrics (counted into `WorkerSettings::metrics`): jobs_activated per delivered job,
// jobs_in_hand while a job is in hand, gateway_activation_errors per failed activation (a
// cancel by a stop is no failure), and per job command the handler sends: jobs_completed or
// jobs_failed plus job_duration (from the job's arrival) when the gateway acknowledged it,
// job_commands_lost when it did not. The handler receives a counting view of the connection.
//
// Job commands: each completion or failure the handler sends through that view runs under its
// own deadline, 10 s from when it is sent, whatever the Context the handler passes (so a job
// that used up its own time can still report); from a Drain on, never past the Drain's
// deadline (a command sent after the grace fails at once and counts as lost).
//
// Stopping: StopActivating ends polling at once (cancelling an activation in flight); jobs
// still delivered are queued and run. Drain waits for the jobs in hand up to a deadline, then
// drops the queued ones (the engine hands them out again after their job time-out) and
// abandons the handlers still running: their threads are detached by Close and end on their
// own when the handler returns; what they use (connection, handler, metrics) is kept alive by
// the threads themselves, so destroying the worker is safe while they run. The handler's own
// captures must outlive an abandoned call (or be owned by the handler). Close without a Drain
// stops polling, drops queued jobs and waits for running handlers to return.
//
// Thread-safe: every member may be called from any thread, except that StopActivating, Drain
// and Close must not be called from a handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/init/zeebe/job.h"
#include "service/metrics/metrics.h"
#include "service/util/mutex.h"
#include "service/util/result.h"

namespace morvath::zeebe {

class Connection;

// Activation values of a worker; the defaults are the ones the service uses. Zero and
// out-of-range values:
//   name, job_timeout: sent as they are (also empty or 0)
//   max_jobs_active, concurrency: below 1 is 1
//   request_timeout (the gateway's long polling): 0 leaves the time to the gateway
//   activation_deadline (client-side limit of one call): 0 or less is request_timeout + 10 s
//   poll_interval (also the back-off's base): below 1 ms is 1 ms
//   poll_threshold: clamped to [0, 1]; 0 activates only when no job is in hand
//   metrics: null counts into a private instance nobody reads
struct WorkerSettings {
  std::string job_type;  // required
  std::string name = "default";
  std::chrono::milliseconds job_timeout{300000};
  int32_t max_jobs_active = 32;
  int concurrency = 4;  // handler threads
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds activation_deadline{20000};
  std::chrono::milliseconds poll_interval{100};
  double poll_threshold = 0.3;
  std::shared_ptr<metrics::Metrics> metrics;
};

class JobWorker {
 public:
  JobWorker(std::shared_ptr<Connection> connection, WorkerSettings settings, JobHandler handler);
  // Close, then releases the worker; handlers abandoned by a Drain may still be running.
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts the poller and the handler threads; returns at once. No effect after
  // StopActivating, Drain or Close, or when already started.
  void Start();

  // Stops polling at once and cancels the activation in flight. Jobs the gateway still
  // delivers are queued and run like the others. Idempotent.
  void StopActivating();

  // StopActivating, then waits until the cancelled activation has ended and no job is in hand
  // (queued jobs are still run by free handlers), or until `deadline`. Returns the number of
  // jobs in hand at the deadline, 0 when all finished. At the deadline queued jobs are dropped
  // and never started afterwards (as is a job delivered later, with a warning line), and
  // running handlers are abandoned (see the class comment); both leave jobs_in_hand then.
  int Drain(std::chrono::steady_clock::time_point deadline);

  // Ok while the last activation succeeded or none was tried yet; otherwise an error with the
  // last failed activation's text (the resource-exhausted answer included).
  Status ActivationHealth() const;

  // Stops polling, drops queued jobs and waits for running handlers, except for handlers a
  // Drain abandoned: their threads are detached, so Close returns promptly. Idempotent.
  void Close();

 private:
  struct State;
  const std::shared_ptr<State> state_;

  // The thread handles: Start creates them, Close joins or detaches them.
  Mutex threads_mu_;
  std::thread poller_ ABSL_GUARDED_BY(threads_mu_);
  std::vector<std::thread> handlers_ ABSL_GUARDED_BY(threads_mu_);
};

}  // namespace morvath::zeebe
