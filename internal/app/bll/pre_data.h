// The previous-value service: live data intake, history lookup and "prevData" jobs.
//
// Built once at start and shared by every task; all methods are safe for concurrent
// calls. The methods are defined in receive_data.cpp (live data), history.cpp (history
// lookup) and job_handler.cpp (jobs).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/model/model/pre_data.h"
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
namespace morvath::zeebe {
class JobClient;
class JobWorker;
struct ActivatedJob;
}  // namespace morvath::zeebe

namespace morvath::app::bll {

class PreData {
 public:
  // `metrics` null: counts go to a private set nobody reads.
  PreData(std::shared_ptr<model::PreData> model, std::shared_ptr<mq::MQ> mq, std::shared_ptr<api::Client> api_client,
          std::shared_ptr<metrics::Metrics> metrics = nullptr);
  ~PreData();

  std::shared_ptr<model::PreData> PreDataModel;
  std::shared_ptr<mq::MQ> Mq;
  std::shared_ptr<api::Client> APIClient;

  // Transport settings for ReceiveData: with RabbitMQ the live data subscription uses
  // RabbitMQ.Exchange and RabbitMQ.Queue. Set by the assembly before ReceiveData.
  morvath::config::MQ MQConfig;
  morvath::config::RabbitMQ RabbitMQConfig;

  // Subscribes to every live data message ("data/#", parts cut at 3); each message is
  // handled by syncPreData in a work item of its own. A failure (also missing RabbitMQ
  // exchange or queue settings) is logged at error level and returned.
  Status ReceiveData();
  // Told by the transport when live data stops or resumes. While it is stopped every
  // window is dropped and none is stored (they would no longer move): jobs answer from
  // the store, correct if slower.
  void OnLiveDataState(bool consuming, const std::string& reason, std::chrono::milliseconds outage);
  // Handles one live data message; run on a task of its own per message.
  void syncPreData(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload);

  // The last (up to) three values of one tag within the last seven days, newest first.
  Result<std::vector<Value>> GetPreDataInTSDB(const std::string& projectName, const std::string& nodeID,
                                              const std::string& modelID, const std::string& tagID);

  // Opens the job worker for "prevData".
  void JobHandler();
  // Stops activating jobs and waits for the jobs in hand until `deadline`; returns how many
  // were still in hand then (abandoned). 0 when no worker was opened.
  int DrainJobs(std::chrono::steady_clock::time_point deadline);
  // Ok while the worker's last activation succeeded (or none was tried); the failure's
  // reason otherwise, "job worker not open" before JobHandler opened it.
  Status JobActivationHealth() const;
  void handleJob(zeebe::JobClient& client, const zeebe::ActivatedJob& job);
  // The business handler of a "prevData" job: for each tag of `settings`, the wanted
  // positions of its window (filled from the store when missing), merged per asset.
  Result<Value> HandlePrevData(const Context& ctx, const std::string& project, const Value& settings);

  // Waits until every queued live data task has finished (tests and shutdown).
  void WaitIdle() { tasks_.WaitIdle(); }

 private:
  // GetPreDataInTSDB without the counting.
  Result<std::vector<Value>> LookUp(const std::string& projectName, const std::string& nodeID,
                                    const std::string& modelID, const std::string& tagID);

  const std::shared_ptr<metrics::Metrics> metrics_;
  // True while live data is stopped (see OnLiveDataState).
  std::atomic<bool> live_down_{false};
  std::atomic<uint64_t> windows_dropped_{0};  // since live data stopped
  // worker_mu_ guards the following.
  mutable std::mutex worker_mu_;
  std::shared_ptr<zeebe::JobWorker> worker_;
  // Runs live data handlers, one work item per message.
  ThreadPool tasks_;
};

}  // namespace morvath::app::bll
