// "prevData" jobs: the job worker, the per-job entry, the business handler and the history
// lookups they make. PreData (pre_data.h) owns one and forwards its job operations to it.
//
// Every outside call of a job runs under the job's context: its 60-second deadline, ended
// early when a drain abandons the job. The history lookups of all jobs are shared
// (lookup_batch.h): concurrent jobs missing the same (project, asset, model, tag) send one
// request, and all of one job's misses start at once on the shared lookup pool.
//
// Thread-safety: every member may be called from any thread at once, except that DrainJobs
// must not be called from a job. Abandoned jobs may still run on this object after a drain:
// its owner keeps it alive as long as the worker's threads may use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/bll/lookup_batch.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/entity/pre_data_handler_config.h"
#include "internal/app/windows/window_store.h"
#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/result.h"

namespace morvath::app::bll {

class PrevDataJobs {
 public:
  // `opts` are the service's filled options (store, windows and metrics never null),
  // `history` what every lookup uses, `asset_reads` the asset record reads shared with live
  // data (null exactly when `opts` has no store clients: jobs then fail "no store clients").
  // `opts` must outlive this object.
  PrevDataJobs(const PreDataOptions& opts, std::shared_ptr<const HistorySource> history,
               std::shared_ptr<cache::node::SharedReads> asset_reads);
  PrevDataJobs(const PrevDataJobs&) = delete;
  PrevDataJobs& operator=(const PrevDataJobs&) = delete;

  // Opens the job worker for "prevData".
  void JobHandler();
  // Stops activating jobs and waits for the jobs in hand until `deadline`; returns how many
  // were still in hand then (abandoned). The abandoned jobs' contexts are cancelled, so
  // their calls end within about a second. 0 when no worker was opened.
  int DrainJobs(std::chrono::steady_clock::time_point deadline);
  // Ok while the worker's last activation succeeded (or none was tried); the failure's
  // reason otherwise, "job worker not open" before JobHandler opened it.
  Status JobActivationHealth() const;
  // One job: a 60-second context (cancelled by a drain that abandons the job), the trace
  // lines, then the job frame with HandlePrevData.
  void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job);
  // The business handler: for each tag of `settings`, the wanted positions of its window
  // in the window store (looked up in history and filled when missing, waited for while
  // another job fills it), merged per asset. Every call runs under `ctx`.
  Result<Value> HandlePrevData(const Context& ctx, const std::string& project, const Value& settings);
  // The last (up to) three values of one tag within the last seven days, newest first, under
  // `ctx` (not shared with other lookups).
  Result<std::vector<Value>> GetPreDataInTSDB(const Context& ctx, const std::string& projectName,
                                              const std::string& nodeID, const std::string& modelID,
                                              const std::string& tagID);

  // The shared history lookups (tests and diagnostics).
  const SharedLookups& Lookups() const { return *lookups_; }

 private:
  // The steps of HandlePrevData.
  struct Assets;  // each distinct asset's record, read once
  struct Need;    // a window not found at once: looked up or waited for
  struct Plan;    // each tag's window as found, and the distinct keys to look up
  Assets ReadAssets(const Context& ctx, const std::string& project,
                    const model::entity::PreDataHandlerConfig& cfg) const;
  Plan FindWindows(const Context& ctx, const std::string& project, const model::entity::PreDataHandlerConfig& cfg,
                   const Assets& assets) const;
  void LookUp(const Context& ctx, const std::string& project, Plan& plan, std::size_t first,
              std::vector<std::optional<LookupOutcome>>& outcomes) const;
  Value Answer(const Context& ctx, const std::string& project, const model::entity::PreDataHandlerConfig& cfg,
               const Assets& assets, const Plan& plan, std::vector<std::optional<LookupOutcome>> outcomes) const;

  // The jobs in hand: what cancels each one's context. Shared with the job handlers, so an
  // abandoned handler that ends after this object is gone still leaves it safely.
  class InHand {
   public:
    // Registers the cancel function of a job; returns its ticket for Leave.
    uint64_t Enter(std::function<void()> cancel);
    void Leave(uint64_t ticket);
    void CancelAll();

   private:
    Mutex mu_;
    std::map<uint64_t, std::function<void()>> cancels_ ABSL_GUARDED_BY(mu_);
    uint64_t next_ticket_ ABSL_GUARDED_BY(mu_) = 0;
  };

  const PreDataOptions& opts_;
  windows::WindowStore& store_;  // *opts_.store
  metrics::Metrics& metrics_;    // *opts_.metrics
  const std::shared_ptr<const HistorySource> history_;
  const std::shared_ptr<cache::node::SharedReads> asset_reads_;
  const std::shared_ptr<SharedLookups> lookups_;

  const std::shared_ptr<InHand> in_hand_ = std::make_shared<InHand>();

  mutable Mutex mu_;
  std::shared_ptr<zeebe::JobWorker> worker_ ABSL_GUARDED_BY(mu_);
};

}  // namespace morvath::app::bll
