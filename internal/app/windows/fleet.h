// The fleet coordinator: the generation that fleet windows belong to, and the heartbeats
// that keep it honest.
//
// Every instance of a fleet shares the hash `<prefix>fleet` (docs/fleet.md):
//   gen          the current generation, an integer that never goes backwards;
//   fp           the fingerprint of the Redis masters: "<addr> <run_id> <master_replid>"
//                of each master, sorted by address, joined by ",";
//   member:<id>  each instance's last heartbeat, in the node's milliseconds (TIME);
//   sub:<id>     when subscriptions are tracked (SetSubscribed), a subscribed instance's
//                last word, in the node's milliseconds.
// When gen moves it becomes max(gen + 1, the highest gen this instance saw + 1, the node's
// TIME in ms): a generation is never below the clock it was made at, so even a lost key
// or one restored from an old backup can never bring back an older generation.
//
// Each heartbeat reads every master's INFO and runs one script on the hash that records
// the member, moves gen when the masters changed (a restart, failover or restore changes
// `fp`), when gen is missing (a new fleet or a lost key) or below what this instance saw
// (a restored key), and removes the members whose heartbeat expired without leaving.
//
// Thread-safe. One heartbeat thread per Fleet (one per process), started by New unless
// told otherwise; its waits end at once when the release function runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/init/redisdb/client.h"
#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::app::windows {

struct FleetOptions {
  std::string prefix = "morvath:";
  std::chrono::milliseconds heartbeat{1000};  // the period; the expiry is three of them
  std::string instance_id;                    // empty: a random id
  // false: no heartbeat thread (the `--invalidate-windows` command only moves gen).
  bool run_heartbeat = true;
  // true: a member that expired without leaving moves gen (the policy for a live stream
  // whose lost messages nobody else receives). Off by default: the member is only removed
  // and counted.
  bool move_on_expired_member = false;
};

class Fleet {
 public:
  // Fails only on unusable options (no client, a period that is not positive); a Redis
  // that does not answer is not a failure: Current() stays nullopt until a heartbeat
  // succeeds. The release function stops the heartbeat thread (ending a heartbeat in
  // flight at once); it does not leave the fleet: call Leave first on a clean stop.
  static Result<Built<std::shared_ptr<Fleet>>> New(std::shared_ptr<redisdb::Client> redis, FleetOptions options);

  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // The generation jobs carry; nullopt while the last successful heartbeat started more
  // than the expiry ago (or none has succeeded): then no fleet window may be served.
  // No I/O.
  std::optional<int64_t> Current() const;
  // How old the current generation is (the node's clock at the last heartbeat, plus the
  // time since); nullopt when Current() is.
  std::optional<std::chrono::milliseconds> Age() const;
  // Live members at the last successful heartbeat (this one included).
  int64_t Members() const { return members_.load(std::memory_order_relaxed); }
  // Members this instance removed because their heartbeat expired, since it started.
  int64_t ExpiredMembers() const { return expired_.load(std::memory_order_relaxed); }

  // One heartbeat now (the thread calls it each period): returns the current gen.
  Result<int64_t> Heartbeat(const Context& ctx);
  // Moves gen (a manual reset); returns the new gen. Works without the heartbeat thread
  // and without joining the fleet. Other instances take it at their next heartbeat.
  Result<int64_t> MoveGeneration(const Context& ctx);
  // Removes this instance's member from the hash (a clean stop). Does not stop the thread.
  // When it was the last subscribed member, gen moves (a gap in the live stream begins).
  Status Leave(const Context& ctx);
  // Records whether this instance is subscribed to the live stream, and from then on keeps
  // it so at every heartbeat (subscriptions are tracked only once this is called). Moves
  // gen when no other member is subscribed: a gap in the stream ends (subscribing) or
  // begins (unsubscribing). Returns the gen held afterwards.
  Result<int64_t> SetSubscribed(const Context& ctx, bool subscribed);
  // Records the subscription state for the next heartbeat only (no I/O): a link that went
  // down is no longer subscribed.
  void NoteSubscribed(bool subscribed) { subscribed_.store(subscribed ? 1 : 0, std::memory_order_release); }

  // Heartbeats ended so far, successful or not.
  uint64_t Beats() const;
  // Sleeps until more than `after` heartbeats have ended, the context ends, or the
  // heartbeat thread stops (then fails with "fleet: stopped").
  Status WaitBeat(const Context& ctx, uint64_t after);

  const std::string& Id() const { return id_; }
  // The coordination hash: `<prefix>fleet`.
  const std::string& Key() const { return key_; }
  std::chrono::milliseconds Period() const { return period_; }
  std::chrono::milliseconds Expiry() const { return 3 * period_; }

 private:
  Fleet(std::shared_ptr<redisdb::Client> redis, FleetOptions options);

  struct ScriptResult {
    int64_t gen = 0;
    bool moved = false;
    int64_t members = 0;
    int64_t expired = 0;
    int64_t age_ms = 0;
  };
  // Runs the coordination script in `mode` ("beat", "move" or "leave").
  Result<ScriptResult> RunScript(const Context& ctx, std::string_view mode, const std::string& fp);
  // The masters' fingerprint (the `fp` field), from each master's INFO.
  Result<std::string> Fingerprint(const Context& ctx);
  // Takes a script's gen (never a lower one than seen); returns the gen now held.
  int64_t Accept(int64_t gen);
  // The script's subscription argument: "1", "0", or "" while not tracked.
  std::string SubscribedArg() const;
  void Loop();
  void Stop();

  const std::shared_ptr<redisdb::Client> redis_;
  const std::string id_;
  const std::string key_;
  const std::chrono::milliseconds period_;
  const bool move_on_expired_;

  // Cancels the context every heartbeat of the thread runs under.
  Context stop_ctx_;
  std::function<void()> cancel_;

  std::atomic<int64_t> gen_{0};         // the highest gen seen; 0: none
  std::atomic<int64_t> last_ok_ns_{0};  // steady-clock start of the last successful heartbeat; 0: never
  std::atomic<int64_t> age_at_beat_ms_{0};
  std::atomic<int64_t> members_{0};
  std::atomic<int64_t> expired_{0};
  std::atomic<int> subscribed_{-1};  // -1: not tracked; 0 / 1 as last set

  mutable Mutex mu_;
  CondVar cv_;  // a heartbeat ended, or stop
  uint64_t beats_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool failing_ ABSL_GUARDED_BY(mu_) = false;  // the last heartbeat failed (logged once per run of failures)
  std::thread thread_;
};

}  // namespace morvath::app::windows
