#include "internal/app/bll/pre_data.h"

#include "internal/app/bll/history.h"
#include "service/init/cache/node/shared_reads.h"
#include "service/init/zeebe/job_worker.h"

namespace morvath::app::bll {

namespace {

PreDataOptions Filled(PreDataOptions options) {
  if (!options.windows) options.windows = std::make_shared<config::TagValCache>();
  if (!options.metrics) options.metrics = std::make_shared<metrics::Metrics>();
  return options;
}

}  // namespace

PreData::PreData(PreDataOptions options)
    : opts_(Filled(std::move(options))),
      windows_(*opts_.windows),
      metrics_(opts_.metrics),
      history_(std::make_shared<const HistorySource>(HistorySource{
          .redis = opts_.model ? opts_.model->RedisDB : nullptr,
          .api = opts_.api,
          .taos = opts_.taos,
          .metrics = opts_.metrics,
      })),
      asset_reads_(opts_.model && opts_.model->RedisDB && opts_.model->DB
                       ? std::make_shared<cache::node::SharedReads>(opts_.model->RedisDB, opts_.model->DB, metrics_)
                       : nullptr),
      live_(LiveDataOptions{.windows = opts_.windows,
                            .metrics = metrics_,
                            .mq = opts_.mq,
                            .assets = asset_reads_,
                            .mq_config = opts_.mq_config,
                            .rabbitmq = opts_.rabbitmq,
                            .check = opts_.asset_check},
            live_down_) {}

PreData::~PreData() { live_.Shutdown(); }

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
