/*
 * Completes the options, derives the history source and asset reads from them, and hands these to
 * a job side and a live side that do the work. Both sides get the same store and metrics pointers,
 * so they act on one set of windows. The job methods here pass arguments and results through
 * unchanged.
 */
#include "internal/app/bll/pre_data.h"

#include "internal/app/bll/history.h"
#include "internal/app/bll/job_handler.h"
#include "internal/app/windows/memory_store.h"
#include "service/init/cache/node/shared_reads.h"

namespace morvath::app::bll {

namespace {

// Windows must be filled before the store, because the default store is built over that pointer.
PreDataOptions Filled(PreDataOptions options) {
  if (!options.windows) options.windows = std::make_shared<config::TagValCache>();
  if (!options.store) options.store = std::make_shared<windows::MemoryStore>(options.windows);
  if (!options.metrics) options.metrics = std::make_shared<metrics::Metrics>();
  return options;
}

}  // namespace

// Members initialize in their declaration order in the class, and each initializer reads earlier
// ones, so moving a declaration can break this. They read opts_, since options has been moved
// from. Asset reads need both RedisDB and DB, while history takes RedisDB alone.
PreData::PreData(PreDataOptions options)
    : opts_(Filled(std::move(options))),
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
      jobs_(std::make_unique<PrevDataJobs>(opts_, history_, asset_reads_)),
      live_(LiveDataOptions{.store = opts_.store,
                            .metrics = metrics_,
                            .mq = opts_.mq,
                            .assets = asset_reads_,
                            .mq_config = opts_.mq_config,
                            .rabbitmq = opts_.rabbitmq,
                            .check = opts_.asset_check,
                            .fleet = opts_.fleet,
                            .group = opts_.fleet_group}) {}

// Shutdown runs in the body, while the job side and the shared asset reads still exist; members
// are destroyed only afterwards, live_ first.
PreData::~PreData() { live_.Shutdown(); }

void PreData::JobHandler() { jobs_->JobHandler(); }

int PreData::DrainJobs(std::chrono::steady_clock::time_point deadline) { return jobs_->DrainJobs(deadline); }

Status PreData::JobActivationHealth() const { return jobs_->JobActivationHealth(); }

void PreData::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) { jobs_->handleJob(client, job); }

Result<Value> PreData::HandlePrevData(const Context& ctx, const std::string& project, const Value& settings) {
  return jobs_->HandlePrevData(ctx, project, settings);
}

// The background context gives the caller no way to cancel; use the overload below to pass one.
Result<std::vector<Value>> PreData::GetPreDataInTSDB(const std::string& projectName, const std::string& nodeID,
                                                     const std::string& modelID, const std::string& tagID) {
  return jobs_->GetPreDataInTSDB(Context::Background(), projectName, nodeID, modelID, tagID);
}

Result<std::vector<Value>> PreData::GetPreDataInTSDB(const Context& ctx, const std::string& projectName,
                                                     const std::string& nodeID, const std::string& modelID,
                                                     const std::string& tagID) {
  return jobs_->GetPreDataInTSDB(ctx, projectName, nodeID, modelID, tagID);
}

}  // namespace morvath::app::bll
