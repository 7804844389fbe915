// "prevData" jobs: the worker, the per-job entry and the business handler (job_handler.h).
#include "internal/app/bll/job_handler.h"

#include <absl/container/inlined_vector.h>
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

// A window the store did not answer at once: looked up (kMiss, kNoKeep) or waited for
// (kPending). Each distinct (asset, tag) of a job has one, however often the job names it.
struct PrevDataJobs::Need {
  static constexpr std::size_t kNoLookup = std::numeric_limits<std::size_t>::max();
  windows::WindowTag tag;  // views into the job's settings
  windows::Found found = windows::Found::kNoKeep;
  std::string claim;                     // kMiss: what Complete and Release take
  LookupKey key;                         // what a lookup asks
  std::size_t lookup = kNoLookup;        // its outcome's position, when looked up
  std::optional<config::Window> window;  // what the tag is answered from (once known)
};

struct PrevDataJobs::Plan {
  static constexpr std::size_t kNoNeed = std::numeric_limits<std::size_t>::max();
  // The tags of a usual job fit without an allocation of their own.
  static constexpr std::size_t kInlineTags = 16;
  // By tag whose asset record was read, in tag order: the window as the store found it,
  // and its entry in `needs` (kNoNeed: answered from `read`).
  std::vector<windows::TagWindow> read;
  absl::InlinedVector<std::size_t, kInlineTags> need;
  std::vector<Need> needs;
  std::vector<LookupKey> keys;        // the lookups, in the order their outcomes are kept
  std::vector<std::size_t> key_need;  // by lookup: its entry in `needs`
};

PrevDataJobs::PrevDataJobs(const PreDataOptions& opts, std::shared_ptr<const HistorySource> history,
                           std::shared_ptr<cache::node::SharedReads> asset_reads)
    : opts_(opts),
      store_(*opts.store),
      metrics_(*opts.metrics),
      history_(std::move(history)),
      asset_reads_(std::move(asset_reads)),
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
  Plan plan = FindWindows(ctx, project, cfg, assets);
  std::vector<std::optional<LookupOutcome>> outcomes;
  LookUp(ctx, project, plan, 0, outcomes);
  // The fills under way elsewhere: waited for, then answered from their window, or looked
  // up (claimed by this job, or kept nowhere).
  const std::size_t first_late = plan.keys.size();
  for (std::size_t n = 0; n < plan.needs.size(); ++n) {
    Need& need = plan.needs[n];
    if (need.found != windows::Found::kPending) continue;
    windows::TagWindow filled = store_.WaitFilled(ctx, project, need.tag);
    need.found = filled.found;
    if (filled.found == windows::Found::kWindow) {
      need.window = std::move(filled.window);
      continue;
    }
    need.claim = std::move(filled.claim);
    need.lookup = plan.keys.size();
    plan.keys.push_back(need.key);
    plan.key_need.push_back(n);
  }
  LookUp(ctx, project, plan, first_late, outcomes);
  return Answer(ctx, project, cfg, assets, plan, std::move(outcomes));
}

// Looks up the keys of `plan` from `first` on (their outcomes appended to `outcomes`), then
// completes each claimed window with its rows, or gives the claim up when the lookup failed
// or this job left before its outcome.
void PrevDataJobs::LookUp(const Context& ctx, const std::string& project, Plan& plan, std::size_t first,
                          std::vector<std::optional<LookupOutcome>>& outcomes) const {
  if (first >= plan.keys.size()) return;
  if (first == 0) {
    outcomes = lookups_->LookUpAll(ctx, plan.keys);
  } else {
    const std::vector<LookupKey> late(plan.keys.begin() + static_cast<std::ptrdiff_t>(first), plan.keys.end());
    for (auto& outcome : lookups_->LookUpAll(ctx, late)) outcomes.push_back(std::move(outcome));
  }
  for (std::size_t k = first; k < plan.keys.size(); ++k) {
    Need& need = plan.needs[plan.key_need[k]];
    const std::optional<LookupOutcome>& outcome = outcomes[k];
    const bool claimed = need.found == windows::Found::kMiss;
    if (!outcome || !outcome->values) {
      if (claimed) store_.Release(ctx, project, need.tag, need.claim);
      continue;
    }
    const std::vector<Value>& values = *outcome->values;
    if (!claimed) {  // kept nowhere: the rows' own window (the store answers newest first)
      need.window.emplace(values.rbegin(), values.rend());
      continue;
    }
    std::vector<windows::Row> rows(values.size());
    for (std::size_t r = 0; r < values.size(); ++r) {
      rows[r].value = values[r];
      rows[r].ms = r < outcome->row_ms.size() ? outcome->row_ms[r] : 0;
    }
    need.window = store_.Complete(ctx, project, need.tag, need.claim, rows);
  }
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

// Each tag's window as the store has it now, for the tags whose asset record was read; a
// window it does not answer is looked up (or waited for) once, however often the job names
// it.
PrevDataJobs::Plan PrevDataJobs::FindWindows(const Context& ctx, const std::string& project,
                                             const model::entity::PreDataHandlerConfig& cfg,
                                             const Assets& assets) const {
  absl::InlinedVector<windows::WindowTag, Plan::kInlineTags> tags;
  tags.reserve(cfg.Tags.size());
  for (const auto& tag : cfg.Tags) {
    if (assets.Of(tag.Node.ID)) tags.push_back({.asset = tag.Node.ID, .tag = tag.ID});
  }
  Plan plan;
  plan.read = store_.ReadOrClaim(ctx, project, std::span<const windows::WindowTag>(tags.data(), tags.size()));
  plan.need.assign(tags.size(), Plan::kNoNeed);
  std::unordered_map<std::string, std::size_t> key_need;  // window key -> position in plan.needs
  for (std::size_t j = 0; j < tags.size(); ++j) {
    windows::TagWindow& read = plan.read[j];
    if (read.found == windows::Found::kWindow) continue;
    auto [it, fresh] =
        key_need.try_emplace(std::string(tags[j].asset) + "|" + std::string(tags[j].tag), plan.needs.size());
    plan.need[j] = it->second;
    if (!fresh) continue;
    Need& need = plan.needs.emplace_back();
    need.tag = tags[j];
    need.found = read.found;
    need.claim = std::move(read.claim);
    need.key = LookupKey{.project = project,
                         .asset = std::string(tags[j].asset),
                         .model = assets.Of(std::string(tags[j].asset))->Model,
                         .tag = std::string(tags[j].tag)};
    if (need.found == windows::Found::kPending) continue;
    need.lookup = plan.keys.size();
    plan.keys.push_back(need.key);
    plan.key_need.push_back(plan.needs.size() - 1);
  }
  return plan;
}

// In tag order: the lines, the counts, the windows kept and the answer, as if the lookups
// had run one after another.
Value PrevDataJobs::Answer(const Context& ctx, const std::string& project,
                           const model::entity::PreDataHandlerConfig& cfg, const Assets& assets, const Plan& plan,
                           std::vector<std::optional<LookupOutcome>> outcomes) const {
  std::vector<bool> rows_logged(outcomes.size(), false);
  Value result = Value::object();
  std::size_t j = 0;  // the tag's position among those whose asset record was read
  for (std::size_t i = 0; i < cfg.Tags.size(); ++i) {
    const auto& tag = cfg.Tags[i];
    const std::string& asset = tag.Node.ID;
    const auto& record = assets.Of(asset);
    if (!record) {
      logger::Errorf("查询资产({})缓存失败:{},project:{}", asset, record.error().Text(), project);
      metrics_.tags_left_out_asset.Inc();
      continue;
    }
    const std::size_t n = plan.need[j];
    const config::Window* window = n == Plan::kNoNeed ? &plan.read[j].window : nullptr;
    ++j;
    metrics::Counter* answered = &metrics_.tags_answered_window;
    if (window == nullptr) {
      const Need& need = plan.needs[n];
      if (need.lookup == Need::kNoLookup) {  // filled elsewhere while this job waited
        window = &*need.window;
      } else {
        const std::size_t k = need.lookup;
        auto& outcome = outcomes[k];
        if (!outcome) {  // still running when the context ended
          const Status ended = ctx.Err();
          outcome = LookupOutcome{
              .values = Fail(ended ? DeadlineExceededError() : ended.error()), .row_lines = {}, .row_ms = {}};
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
        window = &*need.window;
      }
    }
    // A tag without asset id adds nothing to the answer.
    (asset.empty() ? metrics_.tags_left_out_empty_asset : *answered).Inc();
    utils::MergeDatPreDataMap(asset, tag.ID, PickPositions(*window, cfg.PreType), result);
  }
  return result;
}

}  // namespace morvath::app::bll
