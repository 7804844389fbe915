// The gateway double: a gRPC server on a loopback port speaking the workflow gateway's
// protocol (the same protocol definition as the production client), for tests, benchmarks
// and the local stack.
//
// It holds jobs added by the test, hands them out to activation calls (long polling: a call
// that finds no job of its type waits for one up to its requestTimeout, or until the caller
// cancels or the double stops), and records every activation request, completion and
// failure. Answers can be turned into errors: FailNext(...) makes the next `count` calls of
// one kind end with the given gRPC status code. A handed-out job is not handed out again.
//
// Control over HTTP (StartControl, used by the program gateway-double):
//   POST /jobs         body: one job as JSON {"key", "type", "bpmnProcessId", "elementId",
//                      "customHeaders" and "variables" (JSON text or object), "retries"
//                      (default 3), ...}; answers {"key": <job key>} (a missing or zero
//                      key is assigned); 400 with {"error"} for a job without a type
//   GET  /activations  [{"type", "worker", "timeout", "maxJobsToActivate", "fetchVariable",
//                        "requestTimeout", "jobsReturned", "authorization"}]
//   GET  /completions  [{"jobKey", "variables"}]
//   GET  /failures     [{"jobKey", "retries", "errorMessage"}]
//   GET  /jobs         jobs not yet handed out
//
// Thread-safe: the test thread and the server's threads share the state under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/init/zeebe/job.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::fakes::gateway {

struct ActivationRecord {
  std::string type;
  std::string worker;
  int64_t timeout = 0;
  int32_t max_jobs = 0;
  std::vector<std::string> fetch_variables;
  int64_t request_timeout = 0;
  std::string authorization;  // the "authorization" metadata, empty when none
  int32_t jobs_returned = 0;  // filled in when the call ends
  bool ended = false;         // the call has returned (answered, failed or cancelled)
};

struct CompletionRecord {
  int64_t job_key = 0;
  std::string variables;
  std::string authorization;
};

struct FailureRecord {
  int64_t job_key = 0;
  int32_t retries = 0;
  std::string error_message;
};

enum class Call { kActivate, kComplete, kFail, kTopology };

// PEM material for a TLS listener.
struct TlsMaterial {
  std::string certificate_chain;
  std::string private_key;
};

class GatewayDouble {
 public:
  GatewayDouble();
  ~GatewayDouble();
  GatewayDouble(const GatewayDouble&) = delete;
  GatewayDouble& operator=(const GatewayDouble&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port), plaintext unless `tls` is given; returns
  // the port. Fails when already running or the port cannot be bound.
  Result<int> Start(int port = 0, std::optional<TlsMaterial> tls = std::nullopt);
  // Ends open calls and stops listening; Start may be called again (state is kept).
  void Stop();
  int Port() const { return port_; }
  std::string Address() const;

  // Adds a job to hand out; a zero key gets the next free key. Returns the key.
  int64_t AddJob(zeebe::ActivatedJob job);
  // The next `count` calls of kind `call` end with `code` and `message`.
  void FailNext(Call call, int code, std::string message, int count = 1);

  std::vector<ActivationRecord> Activations() const;
  std::vector<CompletionRecord> Completions() const;
  std::vector<FailureRecord> Failures() const;
  // How many jobs were completed or failed so far, without copying the records (for
  // waiting loops that poll after every answer).
  std::size_t AnsweredCount() const;
  std::size_t PendingJobs() const;

  // Waits until `ready()` holds (checked after every recorded call and every 20 ms; it may
  // call the accessors above) or `timeout` passes; returns whether it held.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;

  // The HTTP control endpoints above on 127.0.0.1:`port` (0: a free port); returns the port.
  Result<int> StartControl(int port = 0);
  void StopControl();

  struct Impl;  // public only for the service implementation in the .cpp

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// JSON forms used by the control endpoints.
Value ToJson(const ActivationRecord& r);
Value ToJson(const CompletionRecord& r);
Value ToJson(const FailureRecord& r);
Value ToJson(const zeebe::ActivatedJob& job);
Result<zeebe::ActivatedJob> JobFromJson(const Value& v);

}  // namespace morvath::fakes::gateway
