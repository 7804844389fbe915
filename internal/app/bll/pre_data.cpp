#include "internal/app/bll/pre_data.h"

#include "service/init/zeebe/job_worker.h"

namespace morvath::app::bll {

PreData::PreData(std::shared_ptr<model::PreData> model, std::shared_ptr<mq::MQ> mq,
                 std::shared_ptr<api::Client> api_client, std::shared_ptr<metrics::Metrics> metrics)
    : PreDataModel(std::move(model)),
      Mq(std::move(mq)),
      APIClient(std::move(api_client)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<metrics::Metrics>()) {}

PreData::~PreData() { tasks_.Shutdown(); }

int PreData::DrainJobs(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<zeebe::JobWorker> worker;
  {
    std::lock_guard lock(worker_mu_);
    worker = worker_;
  }
  return worker ? worker->Drain(deadline) : 0;
}

Status PreData::JobActivationHealth() const {
  std::shared_ptr<zeebe::JobWorker> worker;
  {
    std::lock_guard lock(worker_mu_);
    worker = worker_;
  }
  if (!worker) return Fail("job worker not open");
  return worker->ActivationHealth();
}

}  // namespace morvath::app::bll
