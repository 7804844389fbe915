// The admin listener: liveness, readiness and the metrics exposition over HTTP(S).
//
//   GET /healthz  200 "ok" while the process serves requests; touches no dependency.
//   GET /readyz   200 when every readiness check passes, else 503. The body is JSON:
//                 {"status":"starting"} until SetChecks, {"status":"draining"} after
//                 SetDraining, otherwise one entry per check name, "ok" or the reason.
//   GET /metrics  metrics::Render of the shared Metrics (Content-Type metrics::kContentType).
//
// Readiness checks: a check's result is reused for 2 s. An older (or missing) result is
// refreshed by running the probe on the check's own thread with a Context deadline of 1 s;
// the request waits for it at most until 1 s after the probe started. A probe still running
// then answers "check timed out after 1s", and is not started again until it has returned,
// so a hanging dependency never piles up probes nor holds a request longer than about 1 s.
//
// Thread-safety: every member function may be called from any thread, concurrently with
// requests being served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/metrics/metrics.h"
#include "service/util/context.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::admin {

// One readiness check. `probe` gets a Context with a 1 s deadline (cancelled when the server
// is released); it may ignore it. Its error text is shown as the check's reason.
struct Check {
  std::string name;
  std::function<Status(const Context&)> probe;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the readiness checks (the assembly calls it once the job worker is open);
  // /readyz answers "starting" until then. A later call replaces the set.
  void SetChecks(std::vector<Check> checks);
  // From now on /readyz answers 503 "draining". Irreversible.
  void SetDraining();

  // The bound port; 0 when the server has no listener (http.port 0).
  int Port() const;
  // Whether the listener uses TLS.
  bool Tls() const;

  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  friend Result<Built<std::shared_ptr<Server>>> NewServer(const config::HTTP& cfg, std::shared_ptr<metrics::Metrics> m,
                                                          std::string version);
  // Stops the listener and the check threads; idempotent (the release function).
  void Close();

  std::unique_ptr<Impl> impl_;
};

// Builds the admin listener of `cfg`:
//   Port     0: no listener (the server still accepts SetChecks/SetDraining); negative or
//            above 65535: error.
//   Host     empty: every interface ("0.0.0.0").
//   CertFile and KeyFile both set: HTTPS; exactly one set: error.
//   ShutdownTimeout  negative: error; otherwise not used here (it is the jobs' grace on a stop):
//                    the release waits for the requests in flight, which end within seconds
//                    (1 s keep-alive, /readyz about 1 s, the library's 5 s read/write timeouts).
//   MaxContentLength largest request body accepted (0: the library's default; negative: error).
//   MaxLoggerLength  not used (the listener logs no bodies).
// The port is bound before the factory returns (a port in use is an error), then served on a
// thread of the server's own. `m` null: a private Metrics is exposed. The release function
// stops the listener, waits for it, cancels probes in flight and joins the check threads
// (waiting for a probe that ignores its Context to return); it is idempotent. Dropping the
// last reference to the server does the same.
Result<Built<std::shared_ptr<Server>>> NewServer(const config::HTTP& cfg, std::shared_ptr<metrics::Metrics> m,
                                                 std::string version);

}  // namespace morvath::admin
