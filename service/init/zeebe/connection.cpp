/*
 * Carries calls to the workflow gateway over gRPC and turns the answers into plain types.
 * CompleteJob, FailJob and Topology go through InvokeWith, which applies the caller's deadline;
 * ActivateJobs calls Invoke directly with its own deadline and a stop token. Invoke takes the
 * current stub, adds a token when OAuth is configured and makes the call. Close drops the stub and
 * channel under the lock that guards them, and later calls are then refused.
 */
#include "service/init/zeebe/connection.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>

#include "gateway.grpc.pb.h"
#include "service/init/zeebe/oauth.h"
#include "service/util/mutex.h"

namespace morvath::zeebe {
namespace gw = ::gateway_protocol;
namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: 0 is OK, 4 DeadlineExceeded, 16
// Unauthenticated.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

RpcStatus FromGrpc(const grpc::Status& s) {
  if (s.ok()) return {};
  int code = static_cast<int>(s.error_code());
  // A code outside the table is named "Unknown" in the text, but the number itself is kept in the
  // result.
  const char* name = code >= 0 && code < static_cast<int>(kCodeNames.size()) ? kCodeNames[code] : "Unknown";
  return {code, fmt::format("rpc error: code = {} desc = {}", name, s.error_message())};
}

Status ToStatus(const RpcStatus& s) {
  if (s.ok()) return Ok();
  // Only an exceeded deadline keeps a kind of its own; for other codes the caller has just the
  // text to go by.
  return Fail(s.text, s.code == kRpcDeadlineExceeded ? ErrorKind::kDeadlineExceeded : ErrorKind::kGeneric);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot read certificate file '{}'", path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Failf("cannot read certificate file '{}'", path);
  return out.str();
}

// The system trust store, as Debian and the other common distributions place it.
std::string SystemRoots() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    // The first readable file that is not empty wins; the stores are not merged.
    if (auto pem = ReadFile(path); pem && !pem->empty()) return *pem;
  }
  return {};  // gRPC falls back to its own roots
}

// Contexts count on the steady clock while the gRPC deadline is set in wall time, so only the time
// left is carried over. A negative rest gives a deadline already past, and the call fails with
// DeadlineExceeded.
std::chrono::system_clock::time_point WallDeadline(std::chrono::steady_clock::duration left) {
  return std::chrono::system_clock::now() + left;
}

}  // namespace

// Copied field by field, so a field added to the protocol reaches on_job only once it is added
// here too.
ActivatedJob FromProto(const gw::ActivatedJob& j) {
  ActivatedJob job;
  job.Key = j.key();
  job.Type = j.type();
  job.ProcessInstanceKey = j.processinstancekey();
  job.BpmnProcessId = j.bpmnprocessid();
  job.ProcessDefinitionVersion = j.processdefinitionversion();
  job.ProcessDefinitionKey = j.processdefinitionkey();
  job.ElementId = j.elementid();
  job.ElementInstanceKey = j.elementinstancekey();
  job.CustomHeaders = j.customheaders();
  job.Worker = j.worker();
  job.Retries = j.retries();
  job.Deadline = j.deadline();
  job.Variables = j.variables();
  return job;
}

// `mu` covers only the channel and the stub. Open fills `settings` and `oauth` before the
// Connection exists, and calls use them without the lock.
struct Connection::Impl {
  Settings settings;
  std::optional<OAuthTokenSource> oauth;
  Mutex mu;
  std::shared_ptr<grpc::Channel> channel ABSL_GUARDED_BY(mu);
  std::shared_ptr<gw::Gateway::Stub> stub ABSL_GUARDED_BY(mu);

  // Returns a shared copy, so no lock is held during a network call and Close cannot destroy a
  // stub still in use. It is null after Close.
  std::shared_ptr<gw::Gateway::Stub> Stub() {
    MutexLock lock(mu);
    return stub;
  }

  // Runs `call` with a fresh ClientContext prepared by `prepare` (deadline, cancellation);
  // repeats it once with a new token when the gateway rejects the token in use.
  template <class Prepare, class Call>
  RpcStatus Invoke(Prepare&& prepare, Call&& call) {
    for (int attempt = 0;; ++attempt) {
      auto s = Stub();
      if (!s) return {kRpcCanceled, "zeebe client is closed"};
      // gRPC allows a ClientContext for one call only, so each attempt makes its own and runs
      // `prepare` on it again.
      grpc::ClientContext cc;
      prepare(cc);
      if (oauth) {
        auto token = oauth->Token();
        // Returned directly, so failing to get a token does not lead to the second attempt.
        if (!token) return {kRpcUnauthenticated, token.error().Text()};
        cc.AddMetadata("authorization", "Bearer " + *token);
      }
      RpcStatus status = FromGrpc(call(cc, *s));
      // On attempt 0 the rejected token is discarded and the loop asks for another; a rejection on
      // attempt 1 is returned, which keeps the loop from running on.
      if (status.code == kRpcUnauthenticated && oauth && attempt == 0) {
        oauth->Invalidate();
        continue;
      }
      return status;
    }
  }

  // Unary calls carry the deadline of `ctx`, when it has one.
  template <class Call>
  RpcStatus InvokeWith(const Context& ctx, Call&& call) {
    // A context that is already done stops here, before a token is requested or anything is sent.
    if (auto err = ctx.Err(); !err) return {kRpcDeadlineExceeded, err.error().Text()};
    auto deadline = ctx.Deadline();
    return Invoke(
        [&](grpc::ClientContext& cc) {
          if (deadline) cc.set_deadline(WallDeadline(*deadline - std::chrono::steady_clock::now()));
        },
        call);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::shared_ptr<Connection>> Connection::Open(const Settings& settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  // Left empty without OAuth settings, in which case Invoke sends no authorization header.
  if (settings.oauth) impl->oauth.emplace(*settings.oauth);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    // gRPC's TLS accepts version 1.2 or later only.
    grpc::SslCredentialsOptions options;
    if (!settings.ca_certificate_path.empty()) {
      auto pem = ReadFile(settings.ca_certificate_path);
      // A configured file that cannot be read fails Open instead of falling back to the system
      // roots; when readable, it replaces them.
      if (!pem) return Fail(pem.error());
      options.pem_root_certs = *pem;
    } else {
      options.pem_root_certs = SystemRoots();
    }
    creds = grpc::SslCredentials(options);
  }

  grpc::ChannelArguments args;
  auto keep_alive = settings.keep_alive.count();
  // The clamp keeps a large value from overflowing int: 30 days are 2,592,000,000 ms, above the
  // limit of 2,147,483,647. Zero or less leaves gRPC's own setting.
  if (keep_alive > 0) args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::min<int64_t>(keep_alive, INT_MAX)));
  // Reconnect soon after the gateway comes back: the worker polls every 100 ms and should not
  // find the channel in a long back-off.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Creating a channel does not connect it, so Open succeeds even while the gateway is down.
  auto channel = grpc::CreateCustomChannel(settings.address, creds, args);
  if (!channel) return Failf("cannot create a channel to {}", settings.address);
  {
    // Not shared yet; the lock costs nothing and keeps the rule checkable.
    MutexLock lock(impl->mu);
    impl->stub = gw::Gateway::NewStub(channel);
    // Moved only after NewStub has used it, since the move leaves `channel` null.
    impl->channel = std::move(channel);
  }
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Status Connection::CompleteJob(const Context& ctx, int64_t job_key, const std::string& variables_json) {
  gw::CompleteJobRequest req;
  req.set_jobkey(job_key);
  req.set_variables(variables_json);
  gw::CompleteJobResponse resp;
  return ToStatus(impl_->InvokeWith(
      ctx, [&](grpc::ClientContext& cc, gw::Gateway::Stub& s) { return s.CompleteJob(&cc, req, &resp); }));
}

Status Connection::FailJob(const Context& ctx, int64_t job_key, int32_t retries, const std::string& error_message) {
  gw::FailJobRequest req;
  req.set_jobkey(job_key);
  // Sent as given; the caller works out how many retries remain.
  req.set_retries(retries);
  req.set_errormessage(error_message);
  gw::FailJobResponse resp;
  return ToStatus(impl_->InvokeWith(
      ctx, [&](grpc::ClientContext& cc, gw::Gateway::Stub& s) { return s.FailJob(&cc, req, &resp); }));
}

std::string Connection::Describe() const {
  const auto& s = impl_->settings;
  return fmt::format("zeebe gateway {} ({}{})", s.address, s.plaintext ? "plaintext" : "tls",
                     s.oauth ? ", oauth client credentials" : "");
}

RpcStatus Connection::ActivateJobs(const ActivationRequest& request, const std::function<void(ActivatedJob)>& on_job,
                                   std::stop_token stop) {
  gw::ActivateJobsRequest req;
  req.set_type(request.type);
  req.set_worker(request.worker);
  req.set_timeout(request.timeout_ms);
  req.set_maxjobstoactivate(request.max_jobs);
  for (const auto& v : request.fetch_variables) req.add_fetchvariable(v);
  // This limit is for the gateway, while request.deadline ends the call on this side. A shorter
  // deadline would cut the request off before the gateway's own limit is reached.
  req.set_requesttimeout(request.request_timeout_ms);

  if (stop.stop_requested()) return {kRpcCanceled, "activation cancelled"};
  return impl_->Invoke([&](grpc::ClientContext& cc) { cc.set_deadline(WallDeadline(request.deadline)); },
                       [&](grpc::ClientContext& cc, gw::Gateway::Stub& s) {
                         // A stop from another thread cancels the call, which makes Read return
                         // false. If the stop came after the check above, the callback runs right
                         // here in the constructor. It is destroyed before `cc`, and its
                         // destructor waits for a callback running in another thread, so `cc` is
                         // not used after its end.
                         std::stop_callback cancel(stop, [&cc] { cc.TryCancel(); });
                         auto reader = s.ActivateJobs(&cc, req);
                         gw::ActivateJobsResponse resp;
                         while (reader->Read(&resp)) {
                           // Runs on the calling thread between reads, so a slow on_job delays the
                           // next Read while the deadline keeps running.
                           for (const auto& j : resp.jobs()) on_job(FromProto(j));
                         }
                         // Read returns false both at the normal end and on failure; only Finish
                         // tells which. Jobs already passed to on_job stay delivered either way.
                         return reader->Finish();
                       });
}

Result<TopologyInfo> Connection::Topology(const Context& ctx) {
  gw::TopologyRequest req;
  gw::TopologyResponse resp;
  auto status = impl_->InvokeWith(
      ctx, [&](grpc::ClientContext& cc, gw::Gateway::Stub& s) { return s.Topology(&cc, req, &resp); });
  if (!status.ok()) return Fail(ToStatus(status).error());
  TopologyInfo info;
  info.cluster_size = resp.clustersize();
  info.partitions_count = resp.partitionscount();
  info.replication_factor = resp.replicationfactor();
  info.gateway_version = resp.gatewayversion();
  for (const auto& b : resp.brokers()) info.brokers.push_back({b.nodeid(), b.host(), b.port(), b.version()});
  return info;
}

Status Connection::Close() {
  MutexLock lock(impl_->mu);
  // The null stub doubles as the closed mark, so there is no separate flag to keep in step.
  if (!impl_->stub) return Fail("zeebe client is already closed");
  // Drops only this reference: a call in progress holds its own and is not cancelled here.
  impl_->stub.reset();
  impl_->channel.reset();
  return Ok();
}

}  // namespace morvath::zeebe
