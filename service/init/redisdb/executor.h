// How commands reach Redis: one server through one pool, or a cluster through a pool per
// node. RedisClient and RedisClusterClient share all their command code and differ only
// in the executor they hold.
//
// Executors are thread-safe. They retry as the deployment needs (see each class) and
// never let a command outlive its context: each exchange is bounded by the 10-second
// read/write time-out or the time left, whichever is smaller; the exchange, the wait for a
// pooled connection and the back-off between tries each sleep until what they wait for
// comes, the context is cancelled (the cancel wakes them) or their limit passes; and a
// command whose context is done fails with the context's error.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/conn.h"
#include "service/init/redisdb/pool.h"
#include "service/util/mutex.h"

namespace morvath::redisdb::internal {

// Retries after the first attempt (network errors; in a cluster also redirections).
inline constexpr int kMaxRetries = 3;
inline constexpr std::chrono::milliseconds kMinRetryBackoff{8};
inline constexpr std::chrono::milliseconds kMaxRetryBackoff{512};

class Executor {
 public:
  virtual ~Executor() = default;
  // One command. An error reply of the server becomes an Error with the server's text;
  // a nil reply is returned as a reply of type REDIS_REPLY_NIL.
  virtual Result<ReplyPtr> Do(const Context& ctx, const Args& cmd) = 0;
  // The commands in one exchange (per server); one Reply per command, in order. With
  // `tx` they run inside MULTI/EXEC. A network failure fails the whole call.
  virtual Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Args>& cmds, bool tx) = 0;
  // One command sent to each master (Client::DoOnMasters); a master's network failure is
  // retried as a single server's command is (a restarted server leaves stale pooled
  // connections behind).
  virtual Result<std::vector<NodeReply>> DoOnMasters(const Context& ctx, const Args& cmd) = 0;
  // Closes every pooled connection; later commands fail. A second Close fails.
  virtual Status Close() = 0;
  // Client::GroupByNode: one group here (a single server).
  virtual Result<std::vector<std::vector<std::size_t>>> GroupByNode(const Context& ctx,
                                                                    const std::vector<std::string>& keys);
};

// Sleeps `d`, cut short by the context's deadline and ended by its cancel (a CancelWake
// over a condition of its own: nothing else wakes it). Fails with the context's error when
// the context is done. `counts`, when given, counts its sleeps and wake-ups.
Status SleepFor(const Context& ctx, Context::Clock::duration d, WaitCounts* counts = nullptr);

// Sleeps the back-off before retry number `retry` (1-based): exponential from 8 ms up to
// 512 ms with jitter, as SleepFor.
Status SleepBackoff(const Context& ctx, int retry);

// Replies of one plain pipeline: error replies become Errors.
std::vector<Reply> PlainReplies(std::span<ReplyPtr> replies);
// Replies of MULTI, `n` queued commands and EXEC (n + 2 replies) as `n` command replies.
std::vector<Reply> TxReplies(std::span<ReplyPtr> replies, std::size_t n);
// The command list for a transaction: MULTI, the commands, EXEC.
std::vector<const Args*> TxCommands(std::span<const Args* const> cmds);

// A pooled connection and the time its exchange may take: the read/write time-out or the
// time left after waiting for the connection, whichever is smaller. A done context fails
// before any wait; `dial_failed` is set as ConnPool::Acquire sets it.
struct Lease {
  std::unique_ptr<Conn> conn;
  std::chrono::milliseconds timeout;
};
Result<Lease> AcquireForExchange(const Context& ctx, ConnPool& pool, bool* dial_failed = nullptr);

// `cmd` sent on a connection of `pool`, network failures retried up to kMaxRetries times
// with back-off: the pool's address and the reply (an error reply or the last network
// failure as its error). Fails only when the context ends.
Result<NodeReply> AskNode(const Context& ctx, ConnPool& pool, const Args& cmd);

// A single server: one pool; a command that fails on the network is retried up to three
// times with back-off (a fresh connection each time).
class SingleExecutor final : public Executor {
 public:
  explicit SingleExecutor(PoolOptions options) : pool_(std::move(options)) {}
  Result<ReplyPtr> Do(const Context& ctx, const Args& cmd) override;
  Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Args>& cmds, bool tx) override;
  Result<std::vector<NodeReply>> DoOnMasters(const Context& ctx, const Args& cmd) override;
  Status Close() override { return pool_.Close(); }
  const ConnPool& Pool() const { return pool_; }

 private:
  // Runs one exchange of `cmds` with the retries; returns the raw replies.
  Result<std::vector<ReplyPtr>> Exchange(const Context& ctx, std::span<const Args* const> cmds);

  ConnPool pool_;
};

// A cluster: the slot map from CLUSTER SLOTS (loaded on first use, and again after a
// MOVED reply or a network error), one pool per node. A command goes to the node that
// serves its key's slot (keys: the command's first argument; for EVAL/EVALSHA (and their
// _RO forms) the first key after numkeys; keyless commands and scripts without keys go to
// the node of a random slot). It is retried at most three times: after MOVED at the new
// owner (the map entry is corrected at once), after ASK at the named node preceded by
// ASKING, after TRYAGAIN/CLUSTERDOWN and network errors with back-off. The per-node
// pools do not retry on their own.
class ClusterExecutor final : public Executor {
 public:
  // `seeds`: addresses to ask for the slot map; `node_options`: the settings of each
  // node's pool (the address is filled in per node).
  ClusterExecutor(std::vector<std::string> seeds, PoolOptions node_options);
  Result<ReplyPtr> Do(const Context& ctx, const Args& cmd) override;
  Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Args>& cmds, bool tx) override;
  // Loads the slot map, then sends `cmd` to each master in it, one after the other.
  Result<std::vector<NodeReply>> DoOnMasters(const Context& ctx, const Args& cmd) override;
  Status Close() override;
  // Groups by the pool that serves each key's slot in the current map; keys of an unserved
  // slot form one group of their own.
  Result<std::vector<std::vector<std::size_t>>> GroupByNode(const Context& ctx,
                                                            const std::vector<std::string>& keys) override;

  // The address of the node that serves `slot` in the current map ("" when none); the
  // map is loaded first when needed. For diagnostics and tests.
  Result<std::string> NodeOf(const Context& ctx, int slot);
  // Loads the slot map now.
  Status Reload(const Context& ctx) ABSL_LOCKS_EXCLUDED(reload_mu_);

 private:
  // Redirection or retry decision for one reply.
  enum class Verdict { kDone, kMoved, kAsk, kRetry };
  Verdict Classify(const redisReply& reply, ConnPool** ask_target);

  Status EnsureMap(const Context& ctx);
  ConnPool* PoolFor(const std::string& addr);
  ConnPool* NodeForSlot(int slot);
  int SlotOf(const Args& cmd) const;
  void MarkStale() { stale_.store(true, std::memory_order_relaxed); }
  Result<std::vector<Reply>> DoTxGroup(const Context& ctx, int slot, std::span<const Args* const> cmds);
  // One exchange of `sent` with the node serving `slot`, or with `ask` (after ASKING) when
  // set; the replies to `sent` alone. A failure worth another attempt (no node for the
  // slot, a failed dial, a broken exchange) marks the map stale and sets *retry.
  Result<std::vector<ReplyPtr>> ExchangeWithSlot(const Context& ctx, int slot, ConnPool* ask,
                                                 std::vector<const Args*> sent, bool* retry);
  // Exchanges `sent` with the node serving `slot`, following MOVED, ASK and
  // TRYAGAIN/CLUSTERDOWN for up to kMaxRetries further attempts; the redirections are
  // read from replies [first, first + count). The replies once those show none.
  Result<std::vector<ReplyPtr>> ExchangeFollowing(const Context& ctx, int slot, const std::vector<const Args*>& sent,
                                                  std::size_t first, std::size_t count);

  const std::vector<std::string> seeds_;
  const PoolOptions node_options_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> stale_{false};
  Mutex reload_mu_;  // one map load at a time

  // Pools are never removed before the executor dies, so the raw pointers in slots_ stay
  // valid after mu_ is let go.
  mutable SharedMutex mu_;
  std::map<std::string, std::unique_ptr<ConnPool>> pools_ ABSL_GUARDED_BY(mu_);
  std::vector<ConnPool*> slots_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace morvath::redisdb::internal
