// The gRPC connection to the gateway and the calls made on it (library-internal; use Client).
//
// The channel is created without waiting for the gateway: it connects on the first call and
// again after a loss. Every call carries the OAuth token when credentials are configured; a
// call rejected as unauthenticated is made once more with a fresh token. Thread-safe: all
// tasks share one Connection. After Close every call fails with "zeebe client is closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "service/init/zeebe/job.h"
#include "service/init/zeebe/settings.h"
#include "service/util/context.h"
#include "service/util/result.h"

namespace gateway_protocol {
class ActivatedJob;
}

namespace morvath::zeebe {

// A gRPC status as plain values: `code` 0 is success, otherwise `text` describes the failure.
struct RpcStatus {
  int code = 0;
  std::string text;
  bool ok() const { return code == 0; }
};

inline constexpr int kRpcCanceled = 1;
inline constexpr int kRpcDeadlineExceeded = 4;
inline constexpr int kRpcResourceExhausted = 8;
inline constexpr int kRpcUnavailable = 14;
inline constexpr int kRpcUnauthenticated = 16;

struct ActivationRequest {
  std::string type;
  std::string worker;
  int64_t timeout_ms = 0;
  int32_t max_jobs = 0;
  std::vector<std::string> fetch_variables;  // empty: all
  int64_t request_timeout_ms = 0;
  std::chrono::milliseconds deadline{0};  // client-side limit of the whole call
};

struct BrokerInfo {
  int32_t node_id = 0;
  std::string host;
  int32_t port = 0;
  std::string version;
};

struct TopologyInfo {
  std::vector<BrokerInfo> brokers;
  int32_t cluster_size = 0;
  int32_t partitions_count = 0;
  int32_t replication_factor = 0;
  std::string gateway_version;
};

// A job of an activation reply as the worker hands it on, field by field.
ActivatedJob FromProto(const gateway_protocol::ActivatedJob& j);

class Connection : public JobClient {
 public:
  // Builds the channel; fails only when the TLS material cannot be read.
  static Result<std::shared_ptr<Connection>> Open(const Settings& settings);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables_json) override;
  Status FailJob(const Context& ctx, int64_t job_key, int32_t retries, const std::string& error_message) override;
  // Gateway address, transport and whether OAuth is used; never credentials or tokens.
  std::string Describe() const override;

  // One activation call: streams the activated jobs to `on_job` as they arrive. Requesting
  // a stop on `stop` cancels the call.
  RpcStatus ActivateJobs(const ActivationRequest& request, const std::function<void(ActivatedJob)>& on_job,
                         std::stop_token stop);
  Result<TopologyInfo> Topology(const Context& ctx);
  // Drops the channel. A second Close reports "zeebe client is already closed".
  Status Close();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvath::zeebe
