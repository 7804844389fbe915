// The previous-value service: live data intake, history lookup and "prevData" jobs.
//
// Built once at start, by the assembly, from what it uses (PreDataOptions), and shared by
// every task; all methods are safe for concurrent calls. It reads no process-wide state:
// the window store, the clients and the settings are given at construction. PreData holds
// the two sides and what they share (the window store, the asset record reads, whether
// live data is down) and keeps the service's operations by their names, each forwarding
// to its side: the live data operations to LiveData (receive_data.h/.cpp), the job
// operations and GetPreDataInTSDB to PrevDataJobs (job_handler.h/.cpp), whose history
// lookups are shared through SharedLookups (lookup_batch.h) and made by LookUpHistory
// (history.h). Construction and the forwards are in pre_data.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/receive_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/model/pre_data.h"
#include "internal/app/windows/window_store.h"
#include "service/api/config.h"
#include "service/config/config.h"
#include "service/metrics/metrics.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"
#include "service/util/thread_pool.h"

namespace morvath::mq {
class MQ;
}
namespace morvath::api {
class Client;
}
namespace morvath::cache::node {
class SharedReads;
}
namespace morvath::zeebe {
class JobClient;
class JobWorker;
struct ActivatedJob;
}  // namespace morvath::zeebe

namespace morvath::app::bll {

struct HistorySource;  // history.h
class PrevDataJobs;    // job_handler.h

// What the service uses, given once at construction. Every field may be left zero; what
// zero means is said at each.
struct PreDataOptions {
  // The window store shared by live data and jobs. Null: a store of this service's own,
  // empty at start (the assembly gives the process's one).
  std::shared_ptr<config::TagValCache> windows{};
  // Where jobs read and fill windows and live data applies its values (window_store.h).
  // Null: the memory store over `windows`, as the service has always kept them.
  std::shared_ptr<windows::WindowStore> store{};
  // The store and engine clients. Null (or a null member): live messages without model id
  // are dropped as asset failures, HandlePrevData fails ("no store clients") without
  // RedisDB and DB, JobHandler opens no worker without ZBClient.
  std::shared_ptr<model::PreData> model{};
  // The live data transport. Null: ReceiveData fails ("no message queue connector").
  std::shared_ptr<mq::MQ> mq{};
  // The frame's client of the platform services (job variables). Null: templating that
  // needs it fails the job.
  std::shared_ptr<api::Client> api_client{};
  // Counts. Null: a private set nobody reads.
  std::shared_ptr<metrics::Metrics> metrics{};
  // The shared pool that runs the history lookups of every job: all of a job's distinct
  // misses start at once, one work item each, and concurrent jobs share the lookups of the
  // same key (lookup_batch.h). The pool's owner (the assembly) outlives no lookup it must
  // wait for: a lookup holds only what it shares. Null: each job's lookups run one after
  // another on the job's own thread.
  std::shared_ptr<ThreadPool> lookups{};

  // The core service settings of the history lookups ("api" as loaded, without the
  // defaults InitAPIClient fills: the client fills the same ones). Zero: "http", 60 s,
  // the built-in core address. Each lookup builds a client of its own from them, so the
  // project's token is read anew for every lookup.
  api::Config api{};
  // "taos.enable", read once at start: the store counts time in milliseconds when true,
  // in nanoseconds when false (zero).
  bool taos = false;
  // Transport settings of ReceiveData: with RabbitMQ (mq.MQType) the subscription uses
  // rabbitmq.Exchange and rabbitmq.Queue, which must both be set. Zero: MQTT.
  morvath::config::MQ mq_config{};
  morvath::config::RabbitMQ rabbitmq{};
  // "log.tracejobs": handleJob writes its two trace lines (the job client, the job with
  // its variables in full) when true; false writes neither.
  bool trace_jobs = true;
  // The asset check of live messages without model id (receive_data.h).
  AssetCheckOptions asset_check{};
  // Fleet mode (windows.store: redis): the live stream is divided among the instances, in
  // the shared subscription group `fleet_group` (windows.group) over MQTT (receive_data.h).
  bool fleet = false;
  std::string fleet_group{"morvath"};
};

class PreData {
 public:
  explicit PreData(PreDataOptions options);
  ~PreData();
  PreData(const PreData&) = delete;
  PreData& operator=(const PreData&) = delete;

  // What the service was given (the window store, windows and metrics as used: never null).
  const PreDataOptions& Options() const { return opts_; }

  // Subscribes to every live data message ("data/#", parts cut at 3); each message is
  // copied once, into one block, into the live data queue (mq_config.QueueSize messages at most, see
  // live_intake.h for a full queue) and handled in a work item of its own as syncPreData
  // handles it, a message without model id after its asset check (receive_data.h).
  // A failure (also missing RabbitMQ exchange or queue settings) is logged at error level
  // and returned.
  Status ReceiveData() { return live_.ReceiveData(); }
  // Told by the transport when live data stops or resumes; told on to the window store.
  // Memory: while it is stopped every window is dropped and none is stored (they would no
  // longer move): jobs answer from the store, correct if slower. Redis: the fleet's
  // generation moves (every window may have missed values).
  void OnLiveDataState(bool consuming, const std::string& reason, std::chrono::milliseconds outage) {
    live_.OnLiveDataState(consuming, reason, outage);
  }
  // Handles one live data message as the transport delivers it (the topic itself is not
  // read, only its parts), on the calling thread.
  void syncPreData(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
    live_.syncPreData(topic, parts, payload);
  }

  // The job side, forwarded to PrevDataJobs (job_handler.h), where each is described.
  // The last (up to) three values of one tag within the last seven days, newest first;
  // without a context only the API timeout bounds it.
  Result<std::vector<Value>> GetPreDataInTSDB(const std::string& projectName, const std::string& nodeID,
                                              const std::string& modelID, const std::string& tagID);
  Result<std::vector<Value>> GetPreDataInTSDB(const Context& ctx, const std::string& projectName,
                                              const std::string& nodeID, const std::string& modelID,
                                              const std::string& tagID);
  // Opens the job worker for "prevData".
  void JobHandler();
  // Stops activating jobs, waits for the jobs in hand until `deadline`, cancels the calls of
  // the jobs abandoned then; returns how many were abandoned. 0 when no worker was opened.
  int DrainJobs(std::chrono::steady_clock::time_point deadline);
  Status JobActivationHealth() const;
  void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job);
  // The business handler of a "prevData" job.
  Result<Value> HandlePrevData(const Context& ctx, const std::string& project, const Value& settings);
  // The job side itself (tests and diagnostics).
  const PrevDataJobs& Jobs() const { return *jobs_; }

  // Waits until every queued live data task has finished (tests and shutdown).
  void WaitIdle() { live_.WaitIdle(); }
  // Fleet mode's clean stop of the live stream (LiveData::DrainLive).
  bool DrainLive(std::chrono::steady_clock::time_point deadline) { return live_.DrainLive(deadline); }

 private:
  // Filled: windows and metrics are never null.
  const PreDataOptions opts_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  // What every history lookup uses; shared with the lookups in flight, which may outlive
  // the job (and this service) that asked for them.
  const std::shared_ptr<const HistorySource> history_;
  // The asset record reads of jobs and live messages, shared (null without store clients).
  const std::shared_ptr<cache::node::SharedReads> asset_reads_;
  // The job side (worker, jobs, history lookups).
  const std::unique_ptr<PrevDataJobs> jobs_;
  // The live side: intake, asset check, window updates.
  LiveData live_;
};

}  // namespace morvath::app::bll
