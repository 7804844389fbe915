/*
 * Ties job workers to one gateway connection and closes them in order. The builder collects
 * settings and hands them to Client::StartWorker, which starts the worker and records it in
 * workers_. Close takes that list, closes the workers and then the connection.
 */
#include "service/init/zeebe/client.h"

#include "service/logger/logger.h"

namespace morvath::zeebe {

JobWorkerBuilder& JobWorkerBuilder::JobType(std::string type) {
  settings_.job_type = std::move(type);
  return *this;
}

JobWorkerBuilder& JobWorkerBuilder::Handler(JobHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

JobWorkerBuilder& JobWorkerBuilder::Metrics(std::shared_ptr<metrics::Metrics> metrics) {
  settings_.metrics = std::move(metrics);
  return *this;
}

Result<std::shared_ptr<JobWorker>> JobWorkerBuilder::Open() {
  if (settings_.job_type.empty()) return Fail("job worker needs a job type");
  if (!handler_) return Fail("job worker needs a handler");
  // Both arguments are copied, so the builder keeps its settings and can open another worker.
  return client_.StartWorker(settings_, handler_);
}

Client::Client(Settings settings, std::shared_ptr<Connection> connection)
    : settings_(std::move(settings)), connection_(std::move(connection)) {}

// After an explicit Close this second one only returns an error, which is dropped.
Client::~Client() { (void)Close(); }

Result<std::shared_ptr<JobWorker>> Client::StartWorker(WorkerSettings settings, JobHandler handler) {
  // Held until the worker is recorded, so a concurrent Close either finds it in workers_ or has
  // already set closed_.
  MutexLock lock(mu_);
  if (closed_) return Fail("zeebe client is closed");
  auto worker = std::make_shared<JobWorker>(connection_, std::move(settings), std::move(handler));
  worker->Start();
  workers_.push_back(worker);
  return worker;
}

Status Client::Close() {
  std::vector<std::shared_ptr<JobWorker>> workers;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail("zeebe client is already closed");
    closed_ = true;
    workers.swap(workers_);
  }
  // Done outside the lock, so that StartWorker can refuse at once meanwhile, and before the
  // connection closes because the workers use it.
  for (auto& w : workers) w->Close();
  return connection_->Close();
}

Result<Built<std::shared_ptr<Client>>> NewZeebe(const config::Zeebe& cfg) {
  auto settings = ResolveSettings(cfg);
  if (!settings) return Fail(settings.error());
  auto connection = Connection::Open(*settings);
  if (!connection) return Fail(connection.error());
  auto client = std::make_shared<Client>(*settings, *connection);
  ReleaseFunc release = Once([client] {
    if (auto st = client->Close(); !st) logger::Errorf("zb close error: {}", st.error().Text());
  });
  return Built<std::shared_ptr<Client>>{client, std::move(release)};
}

}  // namespace morvath::zeebe
