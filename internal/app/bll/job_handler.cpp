// "prevData" jobs: the worker, the per-job entry and the business handler (job_handler.h).
#include "internal/app/bll/job_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/app/bll/history.h"
#include "internal/app/bll/positions.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/entity/pre_data_handler_config.h"
#include "pkg/utils/merge.h"
#include "service/flow/flow.h"
#include "service/init/cache/entity/node.h"
#include "service/init/cache/node/shared_reads.h"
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

// The parts of a job's answer each step hands to the next.
struct PrevDataJobs::Assets {
  std::vector<std::string> ids;                               // distinct, in tag order
  std::unordered_map<std::string_view, std::size_t> index;    // id -> position in `ids`
  std::vector<cache::node::SharedReads::SharedNode> records;  // by position
  const Result<cache::entity::Node>& Of(const std::string& id) const { return *records[index.at(id)]; }
};

struct PrevDataJobs::Plan {
  static constexpr std::size_t kNoLookup = std::numeric_limits<std::size_t>::max();
  std::vector<std::optional<config::Window>> found;  // by tag: the window as it is now
  std::vector<std::size_t> lookup;                   // by tag: its key in `keys`, or kNoLookup
  std::vector<LookupKey> keys;                       // each distinct missing key once
};

PrevDataJobs::PrevDataJobs(const PreDataOptions& opts, std::shared_ptr<const HistorySource> history,
                           std::shared_ptr<cache::node::SharedReads> asset_reads, const std::atomic<bool>& live_down)
    : opts_(opts),
      windows_(*opts.windows),
      metrics_(*opts.metrics),
      history_(std::move(history)),
      asset_reads_(std::move(asset_reads)),
      live_down_(live_down),
      lookups_(SharedLookups::New(history_, opts.lookups)) {}

void PrevDataJobs::JobHandler() {
  if (!opts_.model || !opts_.model->ZBClient) {
    logger::Errorf("打开任务处理器失败: {}", "no gateway client");
    return;
  }
  auto worker =
      opts_.model->ZBClient->NewJobWorker()
          .JobType(std::string(kJobType))
          .Metrics(opts_.metrics)
          .Handler([this](zeebe::JobClient& client, const zeebe::ActivatedJob& job) { handleJob(client, job); })
          .Open();
  if (!worker) {
    logger::Errorf("打开任务处理器失败: {}", worker.error().Text());
    return;
  }
  MutexLock lock(mu_);
  worker_ = std::move(*worker);
}

int PrevDataJobs::DrainJobs(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<zeebe::JobWorker> worker;
  {
    MutexLock lock(mu_);
    worker = worker_;
  }
  if (!worker) return 0;
  const int abandoned = worker->Drain(deadline);
  // Nobody waits for the abandoned jobs any more: their calls end now.
  if (abandoned > 0) in_hand_->CancelAll();
  return abandoned;
}

Status PrevDataJobs::JobActivationHealth() const {
  std::shared_ptr<zeebe::JobWorker> worker;
  {
    MutexLock lock(mu_);
    worker = worker_;
  }
  if (!worker) return Fail("job worker not open");
  return worker->ActivationHealth();
}

uint64_t PrevDataJobs::InHand::Enter(std::function<void()> cancel) {
  MutexLock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  cancels_.emplace(ticket, std::move(cancel));
  return ticket;
}

void PrevDataJobs::InHand::Leave(uint64_t ticket) {
  MutexLock lock(mu_);
  cancels_.erase(ticket);
}

void PrevDataJobs::InHand::CancelAll() {
  std::vector<std::function<void()>> cancels;
  {
    MutexLock lock(mu_);
    for (const auto& [ticket, cancel] : cancels_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
}

void PrevDataJobs::handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  auto [ctx, cancel] = Context::Background().WithTimeout(kJobDeadline).WithCancel();
  // Held here: after the frame this handler touches nothing of this object, which an
  // abandoned job may outlive.
  const std::shared_ptr<InHand> in_hand = in_hand_;
  const uint64_t ticket = in_hand->Enter(cancel);
  if (opts_.trace_jobs) {
    // One write for both lines, so they stay together among concurrent jobs' lines.
    logger::PlainLines(
        {fmt::format("handleJob: {} \n", client.Describe()), fmt::format("job: {} \n", DescribeJob(job))});
  }
  flow::Flow(ctx, client, job, opts_.api_client, [this, &ctx](const std::string& project, const Value& settings) {
    return HandlePrevData(ctx, project, settings);
  });
  in_hand->Leave(ticket);
  cancel();
}

Result<std::vector<Value>> PrevDataJobs::GetPreDataInTSDB(const Context& ctx, const std::string& projectName,
                                                          const std::string& nodeID, const std::string& modelID,
                                                          const std::string& tagID) {
  return LookUpHistory(*history_, ctx, projectName, nodeID, modelID, tagID);
}

Result<Value> PrevDataJobs::HandlePrevData(const Context& ctx, const std::string& project, const Value& settings) {
  // Decoded straight from the parsed settings: the same rules and error texts as
  // decoding their JSON text, without writing and re-reading it for every job.
  model::entity::PreDataHandlerConfig cfg;
  if (auto st = json::FromValue(settings, cfg); !st) return Fail(st.error());
  const model::PreData* clients = opts_.model.get();
  if (clients == nullptr || !clients->RedisDB || !clients->DB) return Fail("no store clients");

  const Assets assets = ReadAssets(ctx, project, cfg);
  const Plan plan = FindWindows(project, cfg, assets);
  std::vector<std::optional<LookupOutcome>> outcomes;
  if (!plan.keys.empty()) outcomes = lookups_->LookUpAll(ctx, plan.keys);
  return Answer(ctx, project, cfg, assets, plan, std::move(outcomes));
}

// The job's asset records in one round trip, each distinct asset once.
PrevDataJobs::Assets PrevDataJobs::ReadAssets(const Context& ctx, const std::string& project,
                                              const model::entity::PreDataHandlerConfig& cfg) const {
  Assets assets;
  for (const auto& tag : cfg.Tags) {
    if (assets.index.emplace(tag.Node.ID, assets.ids.size()).second) assets.ids.push_back(tag.Node.ID);
  }
  assets.records = asset_reads_->GetNodes(ctx, project, assets.ids);
  return assets;
}

// Each tag's window as it is now; a key without one is looked up once, however often the
// job names it.
PrevDataJobs::Plan PrevDataJobs::FindWindows(const std::string& project, const model::entity::PreDataHandlerConfig& cfg,
                                             const Assets& assets) const {
  const std::size_t n = cfg.Tags.size();
  Plan plan{.found = std::vector<std::optional<config::Window>>(n),
            .lookup = std::vector<std::size_t>(n, Plan::kNoLookup),
            .keys = {}};
  std::unordered_map<std::string, std::size_t> key_lookup;  // window key -> position in plan.keys
  for (std::size_t i = 0; i < n; ++i) {
    const auto& tag = cfg.Tags[i];
    const auto& record = assets.Of(tag.Node.ID);
    if (!record) continue;
    std::string key = tag.Node.ID + "|" + tag.ID;
    plan.found[i] = config::LoadWithProject(project, key, windows_);
    if (plan.found[i]) continue;
    auto [it, fresh] = key_lookup.try_emplace(std::move(key), plan.keys.size());
    if (fresh) plan.keys.push_back({.project = project, .asset = tag.Node.ID, .model = record->Model, .tag = tag.ID});
    plan.lookup[i] = it->second;
  }
  return plan;
}

// In tag order: the lines, the counts, the windows kept and the answer, as if the lookups
// had run one after another.
Value PrevDataJobs::Answer(const Context& ctx, const std::string& project,
                           const model::entity::PreDataHandlerConfig& cfg, const Assets& assets, const Plan& plan,
                           std::vector<std::optional<LookupOutcome>> outcomes) const {
  std::vector<std::optional<config::Window>> kept(outcomes.size());  // by lookup
  std::vector<bool> rows_logged(outcomes.size(), false);
  Value result = Value::object();
  for (std::size_t i = 0; i < cfg.Tags.size(); ++i) {
    const auto& tag = cfg.Tags[i];
    const std::string& asset = tag.Node.ID;
    const auto& record = assets.Of(asset);
    if (!record) {
      logger::Errorf("查询资产({})缓存失败:{},project:{}", asset, record.error().Text(), project);
      metrics_.tags_left_out_asset.Inc();
      continue;
    }
    const config::Window* window = plan.found[i] ? &*plan.found[i] : nullptr;
    metrics::Counter* answered = &metrics_.tags_answered_window;
    if (window == nullptr) {
      const std::size_t k = plan.lookup[i];
      auto& outcome = outcomes[k];
      if (!outcome) {  // still running when the context ended
        const Status ended = ctx.Err();
        outcome = LookupOutcome{.values = Fail(ended ? DeadlineExceededError() : ended.error()), .row_lines = {}};
      }
      if (!rows_logged[k]) {
        rows_logged[k] = true;
        for (const auto& line : outcome->row_lines) logger::Errorf("{}", line);
      }
      const auto& values = outcome->values;
      if (!values) {
        logger::Errorf("查询资产({})前几项值失败:{},project:{}", asset, values.error().Text(), project);
        metrics_.tags_left_out_history.Inc();
        continue;
      }
      answered = &metrics_.tags_answered_store;
      if (!kept[k]) {
        // The store answers newest first; windows keep the oldest first. A window that live
        // data or another job created meanwhile wins, so no live value is overwritten.
        // While live data is stopped no window is kept: it would not move.
        config::Window fetched(values->rbegin(), values->rend());
        kept[k] = live_down_
                      ? std::move(fetched)
                      : config::StoreIfAbsentWithProject(project, asset + "|" + tag.ID, std::move(fetched), windows_);
      }
      window = &*kept[k];
    }
    // A tag without asset id adds nothing to the answer.
    (asset.empty() ? metrics_.tags_left_out_empty_asset : *answered).Inc();
    utils::MergeDatPreDataMap(asset, tag.ID, PickPositions(*window, cfg.PreType), result);
  }
  return result;
}

}  // namespace morvath::app::bll
