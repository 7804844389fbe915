// "prevData" jobs: the worker, the per-job entry and the business handler.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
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

// How often a job waiting for its lookups looks at its context (a cancellation has no
// signal of its own; a deadline is waited for exactly).
constexpr std::chrono::milliseconds kLookupPoll{100};

// The history lookups of one job: each distinct window key once. Runners on the shared
// pool (at most kLookupsPerJob per job) take the items one by one until none is left or
// the job's context is done. The job and its runners share this: a runner still in a
// lookup when the job stopped waiting finishes on it, never on the job's state.
class LookupBatch {
 public:
  struct Item {
    std::string asset, model, tag;
  };
  struct Outcome {
    std::optional<Result<std::vector<Value>>> values;  // empty: not finished in time
    std::vector<std::string> row_lines;                // the lookup's row lines, to log in tag order
  };

  LookupBatch(std::shared_ptr<const HistorySource> source, std::string project, Context ctx)
      : source_(std::move(source)), project_(std::move(project)), ctx_(std::move(ctx)) {}

  // Adds an item before Run; returns its index.
  std::size_t Add(Item item) {
    items_.push_back(std::move(item));
    outcomes_.emplace_back();
    return items_.size() - 1;
  }
  std::size_t Size() const { return items_.size(); }

  // Runs every item: on `pool` with up to kLookupsPerJob runners, or on the calling thread
  // when `pool` is null. Returns once all are done or the context is; then hands out the
  // outcomes (an item not finished has none; its runner logs its row lines itself).
  static std::vector<Outcome> Run(const std::shared_ptr<LookupBatch>& batch, ThreadPool* pool) {
    std::size_t runners = 0;
    if (pool != nullptr) {
      const std::size_t want = std::min(kLookupsPerJob, batch->Size());
      for (; runners < want; ++runners) {
        if (!pool->Submit([batch] { batch->Work(); })) break;
      }
    }
    if (runners == 0) batch->Work();
    return batch->Take();
  }

 private:
  void Work() {
    while (ctx_.Err()) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= items_.size()) return;
      const Item& item = items_[i];
      std::vector<std::string> row_lines;
      auto values = LookUpHistory(*source_, project_, item.asset, item.model, item.tag, &row_lines);
      std::lock_guard lock(mu_);
      if (taken_) {
        for (const auto& line : row_lines) logger::Errorf("{}", line);
        continue;
      }
      outcomes_[i] = Outcome{.values = std::move(values), .row_lines = std::move(row_lines)};
      ++done_;
      if (done_ == items_.size()) done_cv_.notify_all();
    }
  }

  std::vector<Outcome> Take() {
    std::unique_lock lock(mu_);
    while (done_ < items_.size() && ctx_.Err()) {
      auto until = std::chrono::steady_clock::now() + kLookupPoll;
      if (auto deadline = ctx_.Deadline()) until = std::min(until, *deadline);
      done_cv_.wait_until(lock, until);
    }
    taken_ = true;
    return std::move(outcomes_);
  }

  const std::shared_ptr<const HistorySource> source_;
  const std::string project_;
  const Context ctx_;
  std::vector<Item> items_;  // fixed before the runners start
  std::atomic<std::size_t> next_{0};
  // mu_ guards the following.
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::vector<Outcome> outcomes_;  // by item
  std::size_t done_ = 0;
  bool taken_ = false;  // the job has its outcomes: later ones are dropped
};

}  // namespace

void PreData::JobHandler() {
  if (!opts_.model || !opts_.model->ZBClient) {
    logger::Errorf("打开任务处理器失败: {}", "no gateway client");
    return;
  }
  auto worker =
      opts_.model->ZBClient->NewJobWorker()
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
  if (opts_.trace_jobs) {
    logger::PlainLine(fmt::format("handleJob: {} \n", client.Describe()));
    logger::PlainLine(fmt::format("job: {} \n", DescribeJob(job)));
  }
  flow::Flow(ctx, client, job, opts_.api_client, [this, &ctx](const std::string& project, const Value& settings) {
    return HandlePrevData(ctx, project, settings);
  });
}

Result<Value> PreData::HandlePrevData(const Context& ctx, const std::string& project, const Value& settings) {
  // Decoded straight from the parsed settings: the same rules and error texts as
  // decoding their JSON text, without writing and re-reading it for every job.
  model::entity::PreDataHandlerConfig cfg;
  if (auto st = json::FromValue(settings, cfg); !st) return Fail(st.error());
  const model::PreData* clients = opts_.model.get();
  if (clients == nullptr || !clients->RedisDB || !clients->DB) return Fail("no store clients");

  // The job's asset records are read in one round trip, each distinct asset once; every
  // tag then takes its asset's record or error, in order.
  std::vector<std::string> assets;
  std::unordered_map<std::string_view, std::size_t> asset_index;  // id -> position in `assets`
  for (const auto& tag : cfg.Tags) {
    if (asset_index.emplace(tag.Node.ID, assets.size()).second) assets.push_back(tag.Node.ID);
  }
  const auto records = asset_reads_->GetMany(ctx, project, assets);

  // Each tag's window as it is now; a key without one is looked up once, however often
  // the job names it, and the lookups run together (LookupBatch).
  constexpr std::size_t kNoLookup = std::numeric_limits<std::size_t>::max();
  const std::size_t n = cfg.Tags.size();
  std::vector<std::optional<config::Window>> found(n);
  std::vector<std::size_t> lookup(n, kNoLookup);
  std::shared_ptr<LookupBatch> batch;
  std::unordered_map<std::string, std::size_t> key_lookup;  // window key -> item of `batch`
  for (std::size_t i = 0; i < n; ++i) {
    const auto& tag = cfg.Tags[i];
    const auto& record = records[asset_index.at(tag.Node.ID)];
    if (!record) continue;
    std::string key = tag.Node.ID + "|" + tag.ID;
    found[i] = config::LoadWithProject(project, key, windows_);
    if (found[i]) continue;
    if (!batch) batch = std::make_shared<LookupBatch>(history_, project, ctx);
    auto [it, fresh] = key_lookup.try_emplace(std::move(key), batch->Size());
    if (fresh) batch->Add({.asset = tag.Node.ID, .model = record->Model, .tag = tag.ID});
    lookup[i] = it->second;
  }
  std::vector<LookupBatch::Outcome> outcomes;
  if (batch) outcomes = LookupBatch::Run(batch, opts_.lookups.get());

  // In tag order: the lines, the counts, the windows kept and the answer, as if the
  // lookups had run one after another.
  std::vector<std::optional<config::Window>> kept(outcomes.size());  // by lookup
  std::vector<bool> rows_logged(outcomes.size(), false);
  Value result = Value::object();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& tag = cfg.Tags[i];
    const std::string& asset = tag.Node.ID;
    const auto& record = records[asset_index.at(asset)];
    if (!record) {
      logger::Errorf("查询资产({})缓存失败:{},project:{}", asset, record.error().Text(), project);
      metrics_->tags_left_out_asset.Inc();
      continue;
    }
    const config::Window* window = found[i] ? &*found[i] : nullptr;
    metrics::Counter* answered = &metrics_->tags_answered_window;
    if (window == nullptr) {
      const std::size_t k = lookup[i];
      auto& outcome = outcomes[k];
      if (!rows_logged[k]) {
        rows_logged[k] = true;
        for (const auto& line : outcome.row_lines) logger::Errorf("{}", line);
      }
      if (!outcome.values) {  // still running when the context ended
        const Status ended = ctx.Err();
        outcome.values = Fail(ended ? DeadlineExceededError() : ended.error());
      }
      const auto& values = *outcome.values;
      if (!values) {
        logger::Errorf("查询资产({})前几项值失败:{},project:{}", asset, values.error().Text(), project);
        metrics_->tags_left_out_history.Inc();
        continue;
      }
      answered = &metrics_->tags_answered_store;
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
    (asset.empty() ? metrics_->tags_left_out_empty_asset : *answered).Inc();
    utils::MergeDatPreDataMap(asset, tag.ID, PickPositions(*window, cfg.PreType), result);
  }
  return result;
}

}  // namespace morvath::app::bll
