// The Redis back-end of the window store (redis_store.h).
//
// Every call carries the fleet's current generation: without one (heartbeats failing past
// the expiry) nothing is read or kept, and jobs answer through history. A loss of live
// values is recorded at once: the asset's windows are deleted (a failed apply) or the
// generation moves (live data stopped). When that record itself fails, the loss is held
// here: no window is served, and nothing applied, until a move of the generation succeeds;
// every store call tries it (one at a time), so a stale window is never served.
#include "internal/app/windows/redis_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/mutex.h"
#include "service/util/semaphore.h"
#include "service/util/single_flight.h"
#include "service/util/throttle.h"

namespace morvath::app::windows {
namespace {

using namespace std::chrono_literals;
using metrics::InvalidateReason;
using metrics::InvalidateScope;
using metrics::WindowOp;

// The limit of calls made for the store itself rather than for a job: a live message's
// apply (the live intake is a shared pool), an invalidation, a release after the job left,
// a move of the generation.
constexpr std::chrono::milliseconds kOwnCallLimit = 2s;
// The re-reads of a tag whose fill is under way elsewhere.
constexpr std::chrono::milliseconds kFirstBackOff = 20ms;
constexpr std::chrono::milliseconds kLastBackOff = 320ms;
// Least time between warnings of live values far behind the clock.
constexpr std::chrono::milliseconds kFarBehindWarnEvery = 10s;
// Assets noted lost and not yet invalidated, at most; beyond, the generation moves.
constexpr std::size_t kMaxPendingLosses = 4096;
// A window answered from a lookup's own rows holds this many values at most.
constexpr std::size_t kWindowSize = 3;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stored window (oldest first, JSON texts) as the values memory mode answers; nullopt
// when a text does not read (it was never written by this service).
std::optional<Window> Decode(const StoredWindow& stored) {
  Window window;
  window.reserve(stored.size());
  for (const TimedValue& v : stored) {
    auto value = json::Parse(v.value);
    if (!value) return std::nullopt;
    window.push_back(std::move(*value));
  }
  return window;
}

// The rows' own window: the newest three, oldest first.
Window RowsWindow(std::span<const Row> rows) {
  const std::size_t n = std::min(rows.size(), kWindowSize);
  Window window;
  window.reserve(n);
  for (std::size_t i = n; i > 0; --i) window.push_back(rows[i - 1].value);
  return window;
}

// The single-flight key of a wait: project, asset and tag, each length-prefixed.
std::string WaitKey(std::string_view project, const WindowTag& tag) {
  std::string key;
  key.reserve(project.size() + tag.asset.size() + tag.tag.size() + 24);
  for (std::string_view part : {project, tag.asset, tag.tag}) {
    key.append(std::to_string(part.size())).append(":").append(part);
  }
  return key;
}

class RedisStore final : public WindowStore {
 public:
  explicit RedisStore(RedisStoreOptions options)
      : windows_(std::move(options.windows)),
        fleet_(std::move(options.fleet)),
        time_unit_(options.time_unit),
        metrics_(options.metrics ? std::move(options.metrics) : std::make_shared<metrics::Metrics>()),
        acked_stream_(options.acked_stream),
        far_behind_(kFarBehindWarnEvery) {}

  std::string_view Name() const override { return "redis"; }

  std::vector<TagWindow> ReadOrClaim(const Context& ctx, std::string_view project,
                                     std::span<const WindowTag> tags) override {
    std::vector<TagWindow> out(tags.size());  // kNoKeep each
    if (tags.empty()) return out;
    SettleLosses();
    const std::optional<int64_t> gen = Generation();
    if (!gen) return out;
    std::vector<TagRef> refs;
    refs.reserve(tags.size());
    for (const WindowTag& t : tags) refs.push_back(TagRef{std::string(t.asset), std::string(t.tag)});
    Count(WindowOp::kReadOrClaim);
    auto reads = windows_->ReadOrClaim(ctx, *gen, project, refs);
    if (!reads) {
      Failed(WindowOp::kReadOrClaim, reads.error());
      return out;
    }
    for (std::size_t i = 0; i < tags.size() && i < reads->size(); ++i) out[i] = Outcome(std::move((*reads)[i]));
    return out;
  }

  TagWindow WaitFilled(const Context& ctx, std::string_view project, const WindowTag& tag) override {
    const std::string key = WaitKey(project, tag);
    // One waiter per window in this instance: the local jobs waiting for one tag share its
    // re-reads (and their outcome).
    auto answers = waits_.RunHere(ctx, std::span<const std::string>(&key, 1),
                                  [&](const Context& run_ctx, std::span<const std::string>, auto&& deliver) {
                                    std::optional<TagWindow> got = AwaitFill(run_ctx, project, tag);
                                    if (got) deliver(0, std::move(got));
                                  });
    if (answers.empty() || !answers.front()) return TagWindow{};  // the context ended first
    return std::move(*answers.front());
  }

  Window Complete(const Context& ctx, std::string_view project, const WindowTag& tag, const std::string& claim,
                  std::span<const Row> rows) override {
    const std::optional<int64_t> gen = Generation();
    std::vector<TimedValue> timed;
    bool keep = gen.has_value();
    timed.reserve(rows.size());
    for (const Row& row : rows) {
      auto text = json::Marshal(row.value);
      // A row without a time cannot be ordered against live values: nothing is kept.
      if (!text || row.ms == 0) {
        keep = false;
        break;
      }
      timed.push_back(TimedValue{row.ms, std::move(*text)});
    }
    if (!keep) {
      Release(ctx, project, tag, claim);
      return RowsWindow(rows);
    }
    Count(WindowOp::kFill);
    auto filled = windows_->Fill(ctx, *gen, project, tag.asset, tag.tag, claim, timed);
    if (!filled) {
      if (filled.error().Is(ErrorKind::kClaimLost)) return RowsWindow(rows);
      Failed(WindowOp::kFill, filled.error());
      Release(ctx, project, tag, claim);
      return RowsWindow(rows);
    }
    std::optional<Window> window = Decode(*filled);
    return window ? std::move(*window) : RowsWindow(rows);
  }

  void Release(const Context& /*ctx*/, std::string_view project, const WindowTag& tag,
               const std::string& claim) override {
    if (claim.empty()) return;
    Count(WindowOp::kRelease);
    auto released = windows_->Release(Context().WithTimeout(kOwnCallLimit), project, tag.asset, tag.tag, claim);
    if (!released) Failed(WindowOp::kRelease, released.error());
  }

  std::size_t Apply(std::string_view project, std::string_view asset, int64_t time,
                    std::span<const std::pair<std::string_view, Value>> values) override {
    if (values.empty()) return 0;
    const std::optional<int64_t> ms = LiveTimeMillis(time, time_unit_);
    if (ms && FarBehind(*ms, NowMillis())) CountFarBehind(project, asset, *ms, values.size());
    SettleLosses();
    const std::optional<int64_t> gen = Generation();
    // No generation: the values cannot be applied, so the asset's windows lose them.
    if (!gen) {
      Lose(project, asset);
      return 0;
    }
    std::vector<LiveValue> live;
    live.reserve(values.size());
    bool encoded = true;
    for (const auto& [tag, value] : values) {
      auto text = json::Marshal(value);
      if (!text) {
        encoded = false;
        continue;
      }
      live.push_back(LiveValue{.project = std::string(project),
                               .asset = std::string(asset),
                               .tag = std::string(tag),
                               .ms = ms.value_or(0),
                               .value = std::move(*text)});
    }
    std::size_t applied = 0;
    bool lost = !encoded;
    if (!live.empty()) {
      const std::shared_ptr<ApplyWaiter> me = ApplyTogether(*gen, live);
      if (!me->states) {
        lost = true;
      } else {
        lost = lost || std::find(me->states->begin(), me->states->end(), ApplyState::kFailed) != me->states->end();
        applied = static_cast<std::size_t>(std::count(me->states->begin(), me->states->end(), ApplyState::kApplied));
      }
    }
    if (lost) Lose(project, asset);
    return applied;
  }

  std::optional<std::size_t> OnLiveDataState(bool consuming, std::string_view reason) override {
    if (acked_stream_) {
      // The queue keeps what this instance has not acknowledged: nothing is lost.
      if (!consuming) logger::Warnf("fleet windows: live data stopped ({}): the queue keeps its messages", reason);
      return std::nullopt;
    }
    if (consuming) {
      OnSubscribed(true);
      return std::nullopt;
    }
    // Every window may have missed values while the link was down.
    logger::Warnf("fleet windows: live data stopped ({}): moving the generation", reason);
    fleet_->NoteSubscribed(false);
    pending_reason_.store(InvalidateReason::kLiveDown);
    loss_.store(true);
    (void)Generation();
    return std::nullopt;
  }

  void OnSubscribed(bool subscribed) override {
    if (acked_stream_) return;
    Count(WindowOp::kMoveGeneration);
    auto gen = fleet_->SetSubscribed(Context().WithTimeout(kOwnCallLimit), subscribed);
    if (gen) return;
    Failed(WindowOp::kMoveGeneration, gen.error());
    if (!subscribed) return;  // the member's entry expires; others see the gap then
    // The gap this subscription may end could not be recorded: hold it as a loss.
    pending_reason_.store(InvalidateReason::kLiveDown);
    loss_.store(true);
  }

  bool Usable() const override { return fleet_->Current().has_value(); }

  void OnLiveLost(std::string_view project, std::string_view asset) override {
    MutexLock lock(lost_mu_);
    if (lost_assets_.size() >= kMaxPendingLosses) {
      // Too many to record one by one: the generation moves instead.
      pending_reason_.store(InvalidateReason::kApplyFailed);
      loss_.store(true);
      return;
    }
    if (lost_assets_.emplace(project, asset).second) lost_count_.fetch_add(1);
  }

  void OnStreamLost(std::string_view reason) override {
    logger::Warnf("fleet windows: the live stream lost messages ({}): moving the generation", reason);
    pending_reason_.store(InvalidateReason::kLiveDown);
    loss_.store(true);
  }

 private:
  void Count(WindowOp op) { metrics_->WindowCalls(op).Inc(); }
  void Failed(WindowOp op, const Error& error) {
    metrics_->WindowErrors(op).Inc();
    logger::Debugf("fleet windows: {} failed: {}", metrics::WindowOpLabel(op), error.Text());
  }

  // The generation a call may use: nullopt while the fleet has none, or while a loss is
  // held that no move of the generation has recorded yet (a move is tried first; one at a
  // time, the others do not wait for it).
  std::optional<int64_t> Generation() {
    if (loss_.load() && !MoveForLoss()) return std::nullopt;
    return fleet_->Current();
  }

  bool MoveForLoss() {
    if (!move_mu_.try_lock()) return false;
    const bool moved = MoveLocked();
    move_mu_.unlock();
    return moved;
  }

  bool MoveLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(move_mu_) {
    if (!loss_.load()) return true;
    Count(WindowOp::kMoveGeneration);
    auto moved = fleet_->MoveGeneration(Context().WithTimeout(kOwnCallLimit));
    if (!moved) {
      Failed(WindowOp::kMoveGeneration, moved.error());
      return false;
    }
    loss_.store(false);
    metrics_->Invalidations(pending_reason_.load(), InvalidateScope::kAll).Inc();
    return true;
  }

  // One message's values waiting to be applied with the others handed in meanwhile.
  struct ApplyWaiter {
    int64_t gen = 0;
    std::span<const LiveValue> values;
    Result<std::vector<ApplyState>> states = Fail("not applied");  // one per value, once done
    Semaphore done;  // posted once `states` is set (shared: a late post is harmless)
  };

  // Applies `values` under `gen` together with the values other threads hand in meanwhile:
  // the first caller leads, sending everything queued in one call (one script per node,
  // pipelined) and then what queued during it, until nothing waits; the others wait for
  // their slice of the outcome. Under load one round trip carries many messages; alone, a
  // message goes out at once.
  std::shared_ptr<ApplyWaiter> ApplyTogether(int64_t gen, std::span<const LiveValue> values) {
    auto me = std::make_shared<ApplyWaiter>();
    me->gen = gen;
    me->values = values;
    {
      MutexLock lock(combine_mu_);
      combine_queue_.push_back(me);
      if (combining_) {
        lock.Unlock();
        // Bounded: the leader's call ends within kOwnCallLimit.
        (void)me->done.WaitUntil(std::chrono::steady_clock::time_point::max());
        return me;
      }
      combining_ = true;
    }
    for (;;) {
      std::vector<std::shared_ptr<ApplyWaiter>> batch;
      {
        MutexLock lock(combine_mu_);
        batch.swap(combine_queue_);
        if (batch.empty()) {
          combining_ = false;
          break;
        }
      }
      // One call per generation held by the waiters (nearly always one).
      while (!batch.empty()) {
        const int64_t batch_gen = batch.front()->gen;
        auto same = std::stable_partition(batch.begin(), batch.end(),
                                          [batch_gen](const auto& w) { return w->gen == batch_gen; });
        std::vector<std::shared_ptr<ApplyWaiter>> group(std::make_move_iterator(batch.begin()),
                                                        std::make_move_iterator(same));
        batch.erase(batch.begin(), same);
        ApplyGroup(batch_gen, group);
      }
    }
    return me;
  }

  void ApplyGroup(int64_t gen, const std::vector<std::shared_ptr<ApplyWaiter>>& group) {
    std::vector<LiveValue> all;
    for (const auto& w : group) all.insert(all.end(), w->values.begin(), w->values.end());
    Count(WindowOp::kApply);
    metrics_->live_apply_messages.Inc(group.size());
    auto report = windows_->Apply(Context().WithTimeout(kOwnCallLimit), gen, all);
    if (!report) {
      Failed(WindowOp::kApply, report.error());
    } else if (!report->failed.empty()) {
      Failed(WindowOp::kApply, report->first_error);
    }
    std::size_t at = 0;
    for (const auto& w : group) {
      if (!report) {
        w->states = Fail(report.error());
      } else {
        const auto first = report->states.begin() + static_cast<std::ptrdiff_t>(std::min(at, report->states.size()));
        const auto last = report->states.begin() +
                          static_cast<std::ptrdiff_t>(std::min(at + w->values.size(), report->states.size()));
        w->states = std::vector<ApplyState>(first, last);
        w->states->resize(w->values.size(), ApplyState::kFailed);
      }
      at += w->values.size();
      w->done.Post();
    }
  }

  // Records the losses OnLiveLost noted (each asset's windows deleted) before a window is
  // read or a value applied; waits for a settle under way, so no window of a lost asset is
  // served before it is deleted.
  void SettleLosses() {
    if (lost_count_.load() == 0) return;
    MutexLock settle(settle_mu_);
    std::set<std::pair<std::string, std::string>> lost;
    {
      MutexLock lock(lost_mu_);
      lost.swap(lost_assets_);
      lost_count_.store(0);
    }
    for (const auto& [project, asset] : lost) Lose(project, asset);
  }

  // The asset's windows missed live values: deleted, or, when that fails, every window is
  // held unserved until the generation moves.
  void Lose(std::string_view project, std::string_view asset) {
    if (loss_.load()) return;  // the move to come covers this asset too
    Count(WindowOp::kInvalidate);
    auto st = windows_->Invalidate(Context().WithTimeout(kOwnCallLimit), project, asset);
    if (st) {
      metrics_->Invalidations(InvalidateReason::kApplyFailed, InvalidateScope::kAsset).Inc();
      return;
    }
    Failed(WindowOp::kInvalidate, st.error());
    logger::Warnf(
        "fleet windows: live values of asset {} lost and not recorded ({}): no window is served until the "
        "generation moves",
        asset, st.error().Text());
    pending_reason_.store(InvalidateReason::kApplyFailed);
    loss_.store(true);
  }

  void CountFarBehind(std::string_view project, std::string_view asset, int64_t ms, std::size_t n) {
    metrics_->live_values_far_behind.Inc(n);
    if (const auto report = far_behind_.Count()) {
      logger::Warnf(
          "fleet windows: {} live message(s) in {:.1f}s stamped more than 7 days behind the clock (latest: {}/{} at "
          "{} ms): is windows.timeunit right?",
          report->count, report->seconds, project, asset, ms);
    }
  }

  TagWindow Outcome(TagRead read) {
    TagWindow out;
    switch (read.state) {
      case ReadState::kHit:
        if (auto window = Decode(read.window)) {
          out.found = Found::kWindow;
          out.window = std::move(*window);
        }
        break;
      case ReadState::kClaimed:
        out.found = Found::kMiss;
        out.claim = std::move(read.token);
        break;
      case ReadState::kPending:
        out.found = Found::kPending;
        break;
      case ReadState::kFailed:
        Failed(WindowOp::kReadOrClaim, read.error);
        break;
    }
    return out;
  }

  // Re-reads the tag, backing off from kFirstBackOff to kLastBackOff, until it is filled,
  // its claim expired and this read took it, the store fails, or `ctx` ends (nullopt).
  std::optional<TagWindow> AwaitFill(const Context& ctx, std::string_view project, const WindowTag& tag) {
    Semaphore wake;
    std::stop_callback on_cancel(ctx.StopToken(), [&wake] { wake.Post(); });
    std::chrono::milliseconds back_off = kFirstBackOff;
    for (;;) {
      (void)wake.WaitUntil(std::min(std::chrono::steady_clock::now() + back_off, ctx.DeadlineOr()));
      if (ctx.Done()) return std::nullopt;
      back_off = std::min(back_off * 2, kLastBackOff);
      TagWindow read = std::move(ReadOrClaim(ctx, project, std::span<const WindowTag>(&tag, 1)).front());
      if (ctx.Done() && read.found == Found::kNoKeep) return std::nullopt;
      if (read.found != Found::kPending) return read;
    }
  }

  const std::shared_ptr<RedisWindows> windows_;
  const std::shared_ptr<Fleet> fleet_;
  const std::optional<TimeUnit> time_unit_;
  const std::shared_ptr<metrics::Metrics> metrics_;

  const bool acked_stream_;

  std::atomic<bool> loss_{false};  // a loss no invalidation recorded: serve nothing until the generation moves
  std::atomic<InvalidateReason> pending_reason_{InvalidateReason::kApplyFailed};
  Mutex move_mu_;  // one move of the generation at a time

  // Live applies handed in while one is under way (ApplyTogether).
  Mutex combine_mu_;
  std::vector<std::shared_ptr<ApplyWaiter>> combine_queue_ ABSL_GUARDED_BY(combine_mu_);
  bool combining_ ABSL_GUARDED_BY(combine_mu_) = false;  // a leader is sending

  // Assets whose messages were dropped unapplied, not yet invalidated (OnLiveLost).
  Mutex lost_mu_;
  std::set<std::pair<std::string, std::string>> lost_assets_ ABSL_GUARDED_BY(lost_mu_);
  std::atomic<std::size_t> lost_count_{0};
  Mutex settle_mu_;  // one settle at a time; readers wait for it

  SingleFlight<std::string, TagWindow> waits_;
  ThrottledCount far_behind_;
};

}  // namespace

std::shared_ptr<WindowStore> NewRedisStore(RedisStoreOptions options) {
  return std::make_shared<RedisStore>(std::move(options));
}

}  // namespace morvath::app::windows
