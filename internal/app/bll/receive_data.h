// The live side of the previous-value service: every message on data/<project>/<asset>
// pushes its tag values into the windows that jobs have created (it never creates one),
// through the window store (window_store.h).
//
// Two stages, so that a waiting store holds up no window update:
//   - the live intake (live_intake.h) decodes each message on its workers and appends the
//     values of a message that carries a model id at once: no store is read for it;
//   - a message without model id needs the asset check (its asset record, Redis then
//     MongoDB on a miss, must name a model). It is handed, with the values the intake
//     decoded (a message is decoded once), to the asset check stage: its own
//     `check.threads` threads (4) and a queue of at most `check.capacity` messages (1,000).
//     A message waits there at most `check.wait` (5 s) from when it is handed over; one that
//     finds the queue full, or whose wait ends before its record is read, is dropped and
//     counted as asset_wait (a warning tells how many, at most one per `check.warn_every`,
//     10 s). Reads of one asset are shared (cache::node::SharedReads).
// An asset found without a model is remembered for `check.no_model_for` (10 s), at most
// `check.no_model_size` (10,000) assets, the oldest leaving first (assets_without_model.h):
// its messages are dropped as no_model without a store read meanwhile, with the same log.
// The intake looks the asset up there; the check stage looks again only when an asset was
// remembered in between (a check of the same asset may have been under way).
//
// Thread-safe: every method may be called from any thread at once. Owns its intake and
// check threads (Shutdown, also run by the destructor, lets the queued messages be handled
// and joins them); shares the windows, metrics, transport and asset reads it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/bll/assets_without_model.h"
#include "internal/app/bll/live_intake.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/windows/window_store.h"
#include "service/config/config.h"
#include "service/init/mq/mq.h"
#include "service/metrics/metrics.h"
#include "service/util/bounded_thread_pool.h"
#include "service/util/mutex.h"
#include "service/util/result.h"
#include "service/util/throttle.h"

namespace morvath::cache::node {
class SharedReads;
}

namespace morvath::app::bll {

// The asset check stage's bounds and the memory of assets without model; the defaults are
// the service's (none is an operator setting).
struct AssetCheckOptions {
  // Messages whose record is being waited for at once (one per thread); 0 is taken as 1.
  std::size_t threads{4};
  // Messages queued for a check thread, at most; 0 is taken as 1.
  std::size_t capacity{1000};
  // Longest wait of a message for its check, from hand-over; 0: every such message is
  // dropped as asset_wait.
  std::chrono::milliseconds wait{5000};
  // Least time between asset_wait warnings; 0: every drop warns.
  std::chrono::milliseconds warn_every{10000};
  // How long an asset without model is remembered; 0: not at all.
  std::chrono::milliseconds no_model_for{10000};
  // Assets without model remembered, at most; 0: none.
  std::size_t no_model_size{10000};
  // The clock of the memory and the warnings. Null: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

struct LiveDataOptions {
  std::shared_ptr<windows::WindowStore> store;  // must not be null
  std::shared_ptr<metrics::Metrics> metrics;    // must not be null
  // The live data transport. Null: ReceiveData fails ("no message queue connector").
  std::shared_ptr<mq::MQ> mq{};
  // The asset record reads. Null: messages without model id are dropped as asset failures.
  std::shared_ptr<cache::node::SharedReads> assets{};
  morvath::config::MQ mq_config{};
  morvath::config::RabbitMQ rabbitmq{};
  AssetCheckOptions check{};
  // Fleet mode: the live stream is divided among the instances (see ReceiveData).
  bool fleet = false;
  std::string group{"morvath"};  // windows.group: the MQTT shared subscription's group
  // How often fleet mode looks whether the window store is usable (deliveries stop while it
  // is not, so that this instance's share goes to the others); 0: never.
  std::chrono::milliseconds watch_every{250};
};

class LiveData {
 public:
  explicit LiveData(LiveDataOptions options);
  ~LiveData();
  LiveData(const LiveData&) = delete;
  LiveData& operator=(const LiveData&) = delete;

  // See PreData: subscribes to "data/#" and queues each message on the live intake. Fleet
  // mode divides the stream: MQTT subscribes "$share/<group>/data/#"; RabbitMQ consumes
  // rabbitmq.queue as the fleet's durable queue, acknowledging each delivery once it is
  // applied or dropped (prefetch: the intake's capacity). A message dropped unapplied
  // (overload, asset check) is reported to the store as lost for its asset; the broker's
  // losses too. While the store is not usable, deliveries stop. The intake runs 8 workers
  // in fleet mode (their applies wait on Redis; those handed in together share a round trip).
  Status ReceiveData();
  // Fleet mode's clean stop of the live stream, bounded by `deadline`: stops the
  // deliveries (the broker's confirmation marks the last), applies what was received
  // (acknowledging it), and records the end of the subscription. True when everything
  // received was applied; otherwise MQTT records a loss (RabbitMQ requeues what is not
  // acknowledged). Memory mode: nothing to do (true).
  bool DrainLive(std::chrono::steady_clock::time_point deadline);
  void OnLiveDataState(bool consuming, const std::string& reason, std::chrono::milliseconds outage);
  // Handles one message on the calling thread, its asset check included (bounded by
  // check.wait; never dropped as asset_wait for a full queue).
  void syncPreData(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload);

  // Waits until every queued message, in both stages, has been handled.
  void WaitIdle();
  void Shutdown();

 private:
  class Item;
  enum class Check { kModel, kDropped, kWait };

  // A message on the intake: appended when it carries a model id, else handed to the check
  // stage. `ack` (empty unless the queue is acknowledged) is called once it is done with.
  void Intake(Item item, mq::Ack ack);
  // Fleet mode: stops deliveries while the store is not usable, restarts them after.
  void Watch();
  void StopWatch();
  // Drops (logged, counted as no_model) a message of an asset remembered without model;
  // false when the asset is not remembered.
  bool DropRemembered(std::string_view project, std::string_view asset);
  // The store read of a message without model id whose asset is not remembered, ending at
  // `deadline`; an asset found without model is remembered.
  Check ReadAsset(std::string_view project, std::string_view asset, std::chrono::steady_clock::time_point deadline);
  // Decodes `payload`; false (counted) when it is no data message or the topic is short.
  bool Decode(std::size_t part_count, std::string_view payload);
  // The message's values into the window store; `time` as the message sent it.
  void Append(std::string_view project, std::string_view asset, int64_t time,
              std::span<const std::pair<std::string_view, Value>> fields);
  void CountAssetWait();

  const LiveDataOptions opts_;
  windows::WindowStore& store_;
  metrics::Metrics& metrics_;
  std::atomic<uint64_t> windows_dropped_{0};  // since live data stopped
  // Deliveries stopped on purpose (a drain, or the store unusable): the state listener's
  // news of it is not a loss.
  std::atomic<bool> quiet_{false};
  Mutex watch_mu_;
  CondVar watch_cv_;
  bool watch_stop_ ABSL_GUARDED_BY(watch_mu_) = false;
  std::thread watcher_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
  AssetsWithoutModel without_model_;
  std::atomic<uint64_t> remembered_{0};  // assets this stage has remembered without model, ever

  ThrottledCount asset_waits_;  // the asset_wait drops, warned of at most once per check.warn_every

  // Last, checks before intake: the intake's workers hand messages to the checks, so they
  // stop first (members are destroyed in reverse order).
  BoundedThreadPool checks_;
  LiveIntake intake_;
};

}  // namespace morvath::app::bll
