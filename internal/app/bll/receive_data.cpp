#include "internal/app/bll/receive_data.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/bll/live_message.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/entity/data_message.h"
#include "service/init/cache/entity/node.h"
#include "service/init/cache/node/shared_reads.h"
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"

namespace morvath::app::bll {

namespace {
constexpr int kTopicParts = 3;
// Intake workers in fleet mode (memory mode: one per processor).
constexpr std::size_t kFleetIntakeThreads = 8;

// Calls a delivery's Ack when it goes: a message is acknowledged once handled, dropped or
// given up, whatever path it took.
class AckOnExit {
 public:
  explicit AckOnExit(mq::Ack ack) : ack_(std::move(ack)) {}
  AckOnExit(AckOnExit&& other) noexcept : ack_(other.Take()) {}
  AckOnExit& operator=(AckOnExit&&) = delete;
  ~AckOnExit() {
    if (ack_) ack_();
  }
  // Hands the Ack on to whoever settles the message next.
  mq::Ack Take() { return std::exchange(ack_, nullptr); }

 private:
  mq::Ack ack_;
};

// One decoder per thread: it keeps its parse buffers from one message to the next.
LiveMessageDecoder& ThreadDecoder() {
  thread_local LiveMessageDecoder decoder;
  return decoder;
}

}  // namespace

// A received message as it waits on the live data queue (and the asset check queue): the
// topic's count of parts, its last two parts (project and asset) and the payload, in one
// heap block.
class LiveData::Item {
 public:
  Item(const std::vector<std::string>& parts, std::string_view payload) {
    const std::string_view project = parts.size() >= 2 ? std::string_view(parts[parts.size() - 2]) : "";
    const std::string_view asset = parts.empty() ? "" : std::string_view(parts.back());
    const Header header{parts.size(), project.size(), asset.size(), payload.size()};
    block_ = std::make_unique_for_overwrite<char[]>(sizeof header + project.size() + asset.size() + payload.size());
    char* at = block_.get();
    std::memcpy(at, &header, sizeof header);
    at += sizeof header;
    for (std::string_view text : {project, asset, payload}) {
      if (!text.empty()) std::memcpy(at, text.data(), text.size());
      at += text.size();
    }
  }

  std::size_t PartCount() const { return Head().parts; }
  std::string_view Project() const { return {Texts(), Head().project}; }
  std::string_view Asset() const { return {Texts() + Head().project, Head().asset}; }
  std::string_view Payload() const { return {Texts() + Head().project + Head().asset, Head().payload}; }

 private:
  struct Header {
    std::size_t parts, project, asset, payload;
  };
  Header Head() const {
    Header h;
    std::memcpy(&h, block_.get(), sizeof h);
    return h;
  }
  const char* Texts() const { return block_.get() + sizeof(Header); }

  std::unique_ptr<char[]> block_;
};

LiveData::LiveData(LiveDataOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      metrics_(*opts_.metrics),
      now_(opts_.check.now ? opts_.check.now : [] { return std::chrono::steady_clock::now(); }),
      without_model_(opts_.check.no_model_size, opts_.check.no_model_for, now_),
      asset_waits_(opts_.check.warn_every, now_),
      checks_(std::max<std::size_t>(opts_.check.threads, 1), std::max<std::size_t>(opts_.check.capacity, 1)),
      // Over MQTT a fleet never holds the network thread back: the broker would drop what
      // nobody sees, while a message dropped here is recorded as lost for its asset.
      // In fleet mode a worker spends most of an apply waiting for Redis: more of them keep
      // the stream flowing, and the applies handed in during one round trip share the next.
      intake_(LiveIntakeOptions{.capacity = LiveQueueSize(opts_.mq_config.QueueSize),
                                .threads = opts_.fleet ? kFleetIntakeThreads : 0,
                                .full_wait = opts_.fleet && !mq::IsRabbit(opts_.mq_config.MQType)
                                                 ? std::chrono::milliseconds::zero()
                                                 : LiveIntakeOptions{}.full_wait},
              opts_.metrics) {}

LiveData::~LiveData() { Shutdown(); }

void LiveData::Shutdown() {
  StopWatch();
  intake_.Shutdown();
  checks_.Shutdown();
}

void LiveData::StopWatch() {
  {
    MutexLock lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.NotifyAll();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void LiveData::Watch() {
  bool stopped = false;  // deliveries stopped by this watch
  MutexLock lock(watch_mu_);
  while (!watch_stop_) {
    watch_cv_.WaitUntil(lock, std::chrono::steady_clock::now() + opts_.watch_every);
    if (watch_stop_) break;
    const bool usable = store_.Usable();
    if (usable == !stopped) continue;
    lock.Unlock();
    const Context ctx = Context().WithTimeout(std::chrono::seconds(2));
    if (!usable) {
      quiet_.store(true);
      if (auto st = opts_.mq->SetDeliveries(ctx, false); st) {
        stopped = true;
        logger::Warnf("live data: the window store is not usable: deliveries stopped, the other instances take them");
      } else {
        logger::Warnf("live data: the window store is not usable, and stopping deliveries failed: {}",
                      st.error().Text());
      }
    } else if (auto st = opts_.mq->SetDeliveries(ctx, true); st) {
      stopped = false;
      quiet_.store(false);
      store_.OnSubscribed(true);
      logger::Infof("live data: the window store is usable again: deliveries restarted");
    } else {
      logger::Warnf("live data: restarting deliveries failed (tried again): {}", st.error().Text());
    }
    lock.Lock();
  }
}

bool LiveData::DrainLive(std::chrono::steady_clock::time_point deadline) {
  if (!opts_.fleet || !opts_.mq) return true;
  StopWatch();
  quiet_.store(true);
  const bool rabbit = mq::IsRabbit(opts_.mq_config.MQType);
  const Status stopped = opts_.mq->SetDeliveries(Context().WithDeadline(deadline), false);
  if (!stopped) logger::Warnf("live data: stopping the deliveries failed: {}", stopped.error().Text());
  const bool applied = intake_.WaitIdleUntil(deadline) && checks_.WaitIdleUntil(deadline);
  if (rabbit) {
    if (!applied) logger::Warnf("live data: stopped before every delivery was applied: the queue keeps the rest");
    return applied;
  }
  if (stopped && applied) {
    store_.OnSubscribed(false);
    return true;
  }
  // Received messages that were never applied, or deliveries that may still come: lost.
  store_.OnLiveDataState(false, "stopped before every received message was applied");
  return false;
}

void LiveData::WaitIdle() {
  intake_.WaitIdle();
  checks_.WaitIdle();
}

Status LiveData::ReceiveData() {
  auto fail = [](Error error) -> Status {
    logger::Errorf("live data subscription failed: {}", error.Text());
    return Fail(std::move(error));
  };
  if (!opts_.mq) return fail(Error("no message queue connector"));
  Context ctx;
  if (mq::IsRabbit(opts_.mq_config.MQType)) {
    if (opts_.rabbitmq.Exchange.empty() || opts_.rabbitmq.Queue.empty()) {
      return fail(Error("RabbitMQ.Exchange and RabbitMQ.Queue must both be set to receive live data"));
    }
    ctx = ctx.WithValue("exchange", opts_.rabbitmq.Exchange).WithValue("queue", opts_.rabbitmq.Queue);
  }
  // Runs on the transport's network thread: the message is copied once, into the one block
  // of its work item on the live data queue; a full queue holds the thread at most 1 s (in
  // an MQTT fleet not at all), then the message is dropped and counted (live_intake.h).
  mq::AckedHandler callback = [this](const std::string&, const std::vector<std::string>& parts,
                                     std::string_view payload, mq::Ack ack) {
    Item item(parts, payload);
    if (!intake_.Submit([this, item = std::move(item), done = AckOnExit(std::move(ack))]() mutable {
          Intake(std::move(item), done.Take());
        })) {
      // Dropped, and acknowledged as it went: the loss is recorded for its asset (the topic's
      // last two parts, as Item keeps them; still valid during this call).
      const std::string_view project = parts.size() >= 2 ? std::string_view(parts[parts.size() - 2]) : "";
      store_.OnLiveLost(project, parts.empty() ? std::string_view() : std::string_view(parts.back()));
    }
  };
  opts_.mq->SetStateListener(
      [this](const mq::StateChange& change) { OnLiveDataState(change.consuming, change.reason, change.outage); });
  if (!opts_.fleet) {
    auto plain = [callback](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
      callback(topic, parts, payload, mq::Ack());
    };
    if (auto st = opts_.mq->Consume(ctx, {"data", "#"}, kTopicParts, std::move(plain)); !st) return fail(st.error());
    return Ok();
  }
  opts_.mq->SetLossListener([this](const std::string& why) { store_.OnStreamLost(why); });
  if (mq::IsRabbit(opts_.mq_config.MQType)) {
    if (auto st = opts_.mq->ConsumeAcked(ctx, {"data", "#"}, kTopicParts, intake_.Capacity(), std::move(callback));
        !st) {
      return fail(st.error());
    }
  } else {
    if (auto st =
            opts_.mq->ConsumeAcked(ctx, {"$share", opts_.group, "data", "#"}, kTopicParts, 0, std::move(callback));
        !st) {
      return fail(st.error());
    }
    store_.OnSubscribed(true);
  }
  if (opts_.watch_every > std::chrono::milliseconds::zero() && !watcher_.joinable()) {
    watcher_ = std::thread([this] { Watch(); });
  }
  return Ok();
}

void LiveData::OnLiveDataState(bool consuming, const std::string& reason, std::chrono::milliseconds outage) {
  if (quiet_.load()) return;  // stopped on purpose: nothing was lost
  if (!consuming) {
    const std::optional<std::size_t> dropped = store_.OnLiveDataState(false, reason);
    if (dropped) {
      windows_dropped_ = *dropped;
      logger::Warnf("live data stopped ({}): {} windows dropped, jobs answer from the store until it resumes", reason,
                    *dropped);
    } else {
      logger::Warnf("live data stopped ({}): the window store drops every window that may miss values", reason);
    }
    return;
  }
  const std::optional<std::size_t> late = store_.OnLiveDataState(true, reason);
  if (late) {
    logger::Infof("live data resumed after {:.1f}s: {} windows had been dropped", outage.count() / 1000.0,
                  windows_dropped_.exchange(0) + *late);
  } else {
    logger::Infof("live data resumed after {:.1f}s", outage.count() / 1000.0);
  }
}

void LiveData::syncPreData(const std::string& /*topic*/, const std::vector<std::string>& parts,
                           std::string_view payload) {
  const std::string_view project = parts.size() >= 2 ? std::string_view(parts[parts.size() - 2]) : "";
  const std::string_view asset = parts.empty() ? "" : std::string_view(parts.back());
  if (!Decode(parts.size(), payload)) return;
  LiveMessageDecoder& decoder = ThreadDecoder();
  if (decoder.ModelID().empty()) {
    if (DropRemembered(project, asset)) return;
    const Check check = ReadAsset(project, asset, std::chrono::steady_clock::now() + opts_.check.wait);
    if (check == Check::kWait) CountAssetWait();
    if (check != Check::kModel) return;
  }
  Append(project, asset, decoder.Time(), decoder.Fields());
}

void LiveData::Intake(Item item, mq::Ack ack) {
  AckOnExit done(std::move(ack));
  if (!Decode(item.PartCount(), item.Payload())) return;
  LiveMessageDecoder& decoder = ThreadDecoder();
  if (!decoder.ModelID().empty()) {
    Append(item.Project(), item.Asset(), decoder.Time(), decoder.Fields());
    return;
  }
  // Known to have no model (within the last no_model_for): dropped without a store read.
  // Read before the look-up: an asset remembered after it changes the count.
  const uint64_t remembered = remembered_.load();
  if (DropRemembered(item.Project(), item.Asset())) return;
  const auto deadline = std::chrono::steady_clock::now() + opts_.check.wait;
  // The message goes on with its decoded values: the check stage does not decode it again.
  const std::string project(item.Project()), asset(item.Asset());
  const bool queued = checks_.TrySubmitFor(
      [this, item = std::move(item), fields = decoder.TakeFields(), remembered, deadline, done = std::move(done)] {
        // Looked up again only when an asset has been remembered since the intake's look-up
        // (a check of the same asset that was under way then): no store read for it.
        if (remembered_.load() != remembered && DropRemembered(item.Project(), item.Asset())) return;
        const Check check = ReadAsset(item.Project(), item.Asset(), deadline);
        if (check == Check::kWait) {
          CountAssetWait();
          store_.OnLiveLost(item.Project(), item.Asset());
        }
        if (check == Check::kModel) Append(item.Project(), item.Asset(), fields.Time(), fields.Fields());
      },
      std::chrono::nanoseconds::zero());
  if (!queued) {
    CountAssetWait();
    store_.OnLiveLost(project, asset);
  }
}

bool LiveData::Decode(std::size_t part_count, std::string_view payload) {
  if (auto st = ThreadDecoder().Decode(payload); !st) {
    logger::Errorf("接收的数据解序列化失败:{}", st.error().Text());
    metrics_.Dropped(metrics::DropReason::kDecode).Inc();
    return false;
  }
  if (part_count < kTopicParts) {
    logger::Warnf("解析topic失败，topic长度小于3");
    metrics_.Dropped(metrics::DropReason::kTopic).Inc();
    return false;
  }
  return true;
}

bool LiveData::DropRemembered(std::string_view project, std::string_view asset) {
  if (!without_model_.Remembered(project, asset)) return false;
  logger::Errorf("资产({})的model为空字符串:{}", asset, "");
  metrics_.Dropped(metrics::DropReason::kNoModel).Inc();
  return true;
}

LiveData::Check LiveData::ReadAsset(std::string_view project, std::string_view asset,
                                    std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return Check::kWait;
  const cache::node::SharedReads::SharedNode read =
      opts_.assets ? opts_.assets->GetNode(Context().WithDeadline(deadline), std::string(project), std::string(asset))
                   : nullptr;
  const Status st = read ? (*read ? Ok() : Fail(read->error())) : Fail("no store clients");
  if (!st) {
    if (opts_.assets && (st.error().Is(ErrorKind::kDeadlineExceeded) || std::chrono::steady_clock::now() >= deadline)) {
      return Check::kWait;
    }
    logger::Errorf("查询资产({})缓存失败:{}", asset, st.error().Text());
    metrics_.Dropped(metrics::DropReason::kAsset).Inc();
    store_.OnLiveLost(project, asset);
    return Check::kDropped;
  }
  if ((*read)->Model.empty()) {
    without_model_.Remember(project, asset);
    remembered_.fetch_add(1);
    logger::Errorf("资产({})的model为空字符串:{}", asset, "");
    metrics_.Dropped(metrics::DropReason::kNoModel).Inc();
    return Check::kDropped;
  }
  return Check::kModel;
}

void LiveData::Append(std::string_view project, std::string_view asset, int64_t time,
                      std::span<const std::pair<std::string_view, Value>> fields) {
  metrics_.live_applied.Inc();
  // One atomic update per window: concurrent messages for one window never lose a value.
  // Tags without a window are skipped.
  metrics_.window_updates.Inc(store_.Apply(project, asset, time, fields));
}

void LiveData::CountAssetWait() {
  metrics_.Dropped(metrics::DropReason::kAssetWait).Inc();
  const auto report = asset_waits_.Count();
  if (!report) return;
  logger::Warnf(
      "live data asset check overloaded: dropped {} message(s) in {:.1f}s (asset records not read within {} ms, or "
      "{} messages already waiting)",
      report->count, report->seconds, opts_.check.wait.count(), opts_.check.capacity + opts_.check.threads);
}

}  // namespace morvath::app::bll
