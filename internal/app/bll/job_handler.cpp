// "prevData" jobs: the worker, the per-job entry and the business handler.
#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/app/bll/positions.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/entity/pre_data_handler_config.h"
#include "pkg/utils/merge.h"
#include "service/flow/flow.h"
#include "service/init/cache/entity/node.h"
#include "service/init/cache/node/node.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/job_worker.h"
#include "service/logger/logger.h"

namespace morvath::app::bll {
namespace {

constexpr std::chrono::seconds kJobDeadline{60};
constexpr std::string_view kJobType = "prevData";

// The job's fields for the trace line; the job client is shown only by its kind.
std::string DescribeJob(const zeebe::ActivatedJob& j) {
  return fmt::format(
      "{{Key:{} Type:{} ProcessInstanceKey:{} BpmnProcessId:{} ProcessDefinitionVersion:{} ProcessDefinitionKey:{} "
      "ElementId:{} ElementInstanceKey:{} CustomHeaders:{} Worker:{} Retries:{} Deadline:{} Variables:{}}}",
      j.Key, j.Type, j.ProcessInstanceKey, j.BpmnProcessId, j.ProcessDefinitionVersion, j.ProcessDefinitionKey,
      j.ElementId, j.ElementInstanceKey, j.CustomHeaders, j.Worker, j.Retries, j.Deadline, j.Variables);
}

}  // namespace

void PreData::JobHandler() {
  auto worker =
      PreDataModel->ZBClient->NewJobWorker()
          .JobType(std::string(kJobType))
          .Metrics(metrics_)
          .Handler([this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) { handleJob(client, job); })
          .Open();
  if (!worker) {
    logger::Errorf("打开任务处理器失败: {}", worker.error().Text());
    return;
  }
  std::lock_guard lock(worker_mu_);
  worker_ = std::move(*worker);
}

void PreData::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  const Context ctx = Context::Background().WithTimeout(kJobDeadline);
  logger::PlainLine(fmt::format("handleJob: {} \n", client.Describe()));
  logger::PlainLine(fmt::format("job: {} \n", DescribeJob(job)));
  flow::Flow(ctx, client, job, APIClient, [this, &ctx](const std::string& project, const Value& settings) {
    return HandlePrevData(ctx, project, settings);
  });
}

Result<Value> PreData::HandlePrevData(const Context& ctx, const std::string& project, const Value& settings) {
  // Decoded straight from the parsed settings: the same rules and error texts as
  // decoding their JSON text, without writing and re-reading it for every job.
  model::entity::PreDataHandlerConfig cfg;
  if (auto st = json::FromValue(settings, cfg); !st) return Fail(st.error());

  // The job's asset records are read in one round trip, each distinct asset once; every
  // tag then takes its asset's record or error, in order.
  std::vector<std::string> assets;
  std::unordered_map<std::string_view, std::size_t> asset_index;  // id -> position in `assets`
  for (const auto& tag : cfg.Tags) {
    if (asset_index.emplace(tag.Node.ID, assets.size()).second) assets.push_back(tag.Node.ID);
  }
  const auto records =
      cache::node::GetMany(ctx, *PreDataModel->RedisDB, *PreDataModel->DB, project, assets, metrics_.get());

  auto& windows = config::GlobalTagValCache();
  Value result = Value::object();
  for (const auto& tag : cfg.Tags) {
    const std::string& asset = tag.Node.ID;
    const auto& record = records[asset_index.at(asset)];
    if (!record) {
      logger::Errorf("查询资产({})缓存失败:{},project:{}", asset, record.error().Text(), project);
      metrics_->tags_left_out_asset.Inc();
      continue;
    }
    const cache::entity::Node& node = *record;
    const std::string key = asset + "|" + tag.ID;
    auto window = config::LoadWithProject(project, key, windows);
    metrics::Counter* answered = &metrics_->tags_answered_window;
    if (!window) {
      auto values = GetPreDataInTSDB(project, asset, node.Model, tag.ID);
      if (!values) {
        logger::Errorf("查询资产({})前几项值失败:{},project:{}", asset, values.error().Text(), project);
        metrics_->tags_left_out_history.Inc();
        continue;
      }
      answered = &metrics_->tags_answered_store;
      // The store answers newest first; windows keep the oldest first. A window that live
      // data or another job created meanwhile wins, so no live value is overwritten. While
      // live data is stopped no window is kept: it would not move.
      config::Window fetched(values->rbegin(), values->rend());
      window =
          live_down_ ? std::move(fetched) : config::StoreIfAbsentWithProject(project, key, std::move(fetched), windows);
    }
    // A tag without asset id adds nothing to the answer.
    (asset.empty() ? metrics_->tags_left_out_empty_asset : *answered).Inc();
    utils::MergeDatPreDataMap(asset, tag.ID, PickPositions(*window, cfg.PreType), result);
  }
  return result;
}

}  // namespace morvath::app::bll
