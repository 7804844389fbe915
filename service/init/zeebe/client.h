// The client of the workflow engine's gateway: job commands, job workers and the topology.
//
// One Client per process, shared by every task (thread-safe). NewZeebe does not wait for the
// gateway: the connection is made by the first call and made again after a loss. Close (the
// release function) closes the workers opened on this client, then the connection; job
// commands after that fail with "zeebe client is closed". To let jobs in hand finish first,
// Drain the worker (JobWorker::Drain) before closing the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/init/zeebe/connection.h"
#include "service/init/zeebe/job.h"
#include "service/init/zeebe/job_worker.h"
#include "service/init/zeebe/settings.h"
#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::zeebe {

class Client;

// Opens a worker with the default activation values:
//   client->NewJobWorker().JobType("prevData").Handler(h).Open();
class JobWorkerBuilder {
 public:
  explicit JobWorkerBuilder(Client& client) : client_(client) {}
  JobWorkerBuilder& JobType(std::string type);
  JobWorkerBuilder& Handler(JobHandler handler);
  // Where the worker counts; without one it counts into a private instance.
  JobWorkerBuilder& Metrics(std::shared_ptr<metrics::Metrics> metrics);
  // Starts the worker and returns at once. Fails without a job type or handler, or when the
  // client is closed. The client keeps the worker running until the client is closed.
  Result<std::shared_ptr<JobWorker>> Open();

 private:
  Client& client_;
  WorkerSettings settings_;
  JobHandler handler_;
};

class Client {
 public:
  Client(Settings settings, std::shared_ptr<Connection> connection);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The job commands (complete, fail); valid as long as the Client lives.
  JobClient& Jobs() { return *connection_; }
  JobWorkerBuilder NewJobWorker() { return JobWorkerBuilder(*this); }
  Result<TopologyInfo> Topology(const Context& ctx) { return connection_->Topology(ctx); }
  // The settings in use (they hold the OAuth secret: never print them whole).
  const Settings& Config() const { return settings_; }
  std::string Describe() const { return connection_->Describe(); }
  // Closes the workers, then the connection; a second call reports an error.
  Status Close();

 private:
  friend class JobWorkerBuilder;
  Result<std::shared_ptr<JobWorker>> StartWorker(WorkerSettings settings, JobHandler handler);

  const Settings settings_;
  const std::shared_ptr<Connection> connection_;
  Mutex mu_;
  std::vector<std::shared_ptr<JobWorker>> workers_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// Builds the client from `cfg` and the ZEEBE_* environment settings. Fails only on a bad
// setting, with the setting's error text. The release function closes the client and logs
// "zb close error: <error>" if that fails.
Result<Built<std::shared_ptr<Client>>> NewZeebe(const config::Zeebe& cfg);

}  // namespace morvath::zeebe
