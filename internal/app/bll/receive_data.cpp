// Live data intake: every message on data/<project>/<asset> pushes its tag values into
// the windows that jobs have created (it never creates one).
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bll/live_message.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/model/entity/data_message.h"
#include "service/init/cache/entity/node.h"
#include "service/init/cache/node/node.h"
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"

namespace morvath::app::bll {

namespace {
constexpr auto kMessageDeadline = std::chrono::seconds(60);
constexpr int kTopicParts = 3;
constexpr std::size_t kWindowSize = 3;

// A received message as it waits on the live data queue: the topic's count of parts, its
// last two parts (project and asset) and the payload, in one heap block.
class LiveItem {
 public:
  LiveItem(const std::vector<std::string>& parts, std::string_view payload) {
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

}  // namespace

Status PreData::ReceiveData() {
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
  // of its work item on the live data queue; a full queue holds the thread at most 1 s, then
  // the message is dropped and counted (live_intake.h).
  mq::Handler callback = [this](const std::string&, const std::vector<std::string>& parts, std::string_view payload) {
    LiveItem item(parts, payload);
    tasks_.Submit(
        [this, item = std::move(item)] { applyLive(item.PartCount(), item.Project(), item.Asset(), item.Payload()); });
  };
  opts_.mq->SetStateListener(
      [this](const mq::StateChange& change) { OnLiveDataState(change.consuming, change.reason, change.outage); });
  if (auto st = opts_.mq->Consume(ctx, {"data", "#"}, kTopicParts, std::move(callback)); !st) return fail(st.error());
  return Ok();
}

void PreData::OnLiveDataState(bool consuming, const std::string& reason, std::chrono::milliseconds outage) {
  config::TagValCache& windows = windows_;
  if (!consuming) {
    live_down_ = true;
    const std::size_t dropped = windows.Clear();
    windows_dropped_ = dropped;
    logger::Warnf("live data stopped ({}): {} windows dropped, jobs answer from the store until it resumes", reason,
                  dropped);
    return;
  }
  // A job that looked its window up before the loss may have stored it since: drop those
  // too, then let jobs store windows again.
  const std::size_t late = windows.Clear();
  live_down_ = false;
  logger::Infof("live data resumed after {:.1f}s: {} windows had been dropped", outage.count() / 1000.0,
                windows_dropped_.exchange(0) + late);
}

void PreData::syncPreData(const std::string& /*topic*/, const std::vector<std::string>& parts,
                          std::string_view payload) {
  applyLive(parts.size(), parts.size() >= 2 ? std::string_view(parts[parts.size() - 2]) : "",
            parts.empty() ? "" : std::string_view(parts.back()), payload);
}

void PreData::applyLive(std::size_t part_count, std::string_view project, std::string_view asset,
                        std::string_view payload) {
  // One decoder per thread: it keeps its parse buffers from one message to the next.
  thread_local LiveMessageDecoder decoder;
  if (auto st = decoder.Decode(payload); !st) {
    logger::Errorf("接收的数据解序列化失败:{}", st.error().Text());
    metrics_->Dropped(metrics::DropReason::kDecode).Inc();
    return;
  }
  if (part_count < kTopicParts) {
    logger::Warnf("解析topic失败，topic长度小于3");
    metrics_->Dropped(metrics::DropReason::kTopic).Inc();
    return;
  }

  // Only a message without model id is checked against the asset cache.
  if (decoder.ModelID().empty()) {
    Context ctx = Context().WithTimeout(kMessageDeadline);
    cache::entity::Node node;
    Status st = Fail("no store clients");
    if (const model::PreData* m = opts_.model.get(); m && m->RedisDB && m->DB) {
      st = cache::node::Get(ctx, *m->RedisDB, *m->DB, std::string(project), std::string(asset), node, metrics_.get());
    }
    if (!st) {
      logger::Errorf("查询资产({})缓存失败:{}", asset, st.error().Text());
      metrics_->Dropped(metrics::DropReason::kAsset).Inc();
      return;
    }
    if (node.Model.empty()) {
      logger::Errorf("资产({})的model为空字符串:{}", asset, "");
      metrics_->Dropped(metrics::DropReason::kNoModel).Inc();
      return;
    }
  }

  metrics_->live_applied.Inc();
  // One atomic update per window key: concurrent messages for one window never lose a
  // value. Tags without a window are skipped.
  metrics_->window_updates.Inc(windows_.AppendEach(project, asset, decoder.Fields(), kWindowSize));
}

}  // namespace morvath::app::bll
