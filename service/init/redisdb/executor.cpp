/*
 * Carries commands to a single Redis server and holds the helpers for timing, retries and
 * transactions. A command list becomes pointers, wrapped in MULTI and EXEC for a transaction, and
 * WithRetries leases a pooled connection for each try, runs the exchange and hands the connection
 * back before it backs off. Only failed dials and failed exchanges are tried again; an error the
 * server answers is a finished exchange and turns into an Error afterwards. The context is
 * consulted between the steps, so its error takes precedence over a network one.
 */
#include "service/init/redisdb/executor.h"

#include <algorithm>
#include <random>

namespace morvath::redisdb::internal {
namespace {

const Args kMulti{"MULTI"};
const Args kExec{"EXEC"};

// One generator per thread, seeded on first use, so drawing jitter needs no lock.
std::minstd_rand& Rng() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}

}  // namespace

Result<std::vector<std::vector<std::size_t>>> Executor::GroupByNode(const Context&,
                                                                    const std::vector<std::string>& keys) {
  std::vector<std::vector<std::size_t>> groups;
  if (keys.empty()) return groups;
  groups.emplace_back(keys.size());
  // Three keys give {{0, 1, 2}}; no keys give no group rather than one empty group.
  for (std::size_t i = 0; i < keys.size(); ++i) groups[0][i] = i;
  return groups;
}

Status SleepFor(const Context& ctx, Context::Clock::duration d, WaitCounts* counts) {
  const auto until = ctx.DeadlineOr(Context::Clock::now() + d);
  Mutex mu;
  CondVar cv;
  // Made before the lock is taken, because a cancel takes `mu` to wake the wait; the lock,
  // declared later, is also let go first.
  CancelWake wake(ctx, mu, cv);
  MutexLock lock(mu);
  while (!ctx.Done() && Context::Clock::now() < until) {
    if (counts != nullptr) counts->sleeps.fetch_add(1, std::memory_order_relaxed);
    cv.WaitUntil(lock, until);
    if (counts != nullptr) counts->wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  return ctx.Err();
}

Status SleepBackoff(const Context& ctx, int retry) {
  // The span is 8, 16 and 32 ms for retries 1 to 3 and is added to a fixed 8 ms, so retry 3 sleeps
  // 8 to 40 ms. `retry` must be at least 1, or the shift count turns negative; the cap of 10 keeps
  // the shift small.
  auto span = kMinRetryBackoff * (1LL << std::min(retry - 1, 10));
  std::uniform_int_distribution<int64_t> jitter(0, span.count());
  auto d = std::min<std::chrono::milliseconds>(kMinRetryBackoff + std::chrono::milliseconds(jitter(Rng())),
                                               kMaxRetryBackoff);
  return SleepFor(ctx, d);
}

std::vector<Reply> PlainReplies(std::span<ReplyPtr> replies) {
  std::vector<Reply> out;
  out.reserve(replies.size());
  for (const ReplyPtr& r : replies) {
    if (r->type == REDIS_REPLY_ERROR) {
      out.emplace_back(Fail(ServerError(*r)));
    } else {
      out.emplace_back(ReplyValue(*r));
    }
  }
  return out;
}

std::vector<Reply> TxReplies(std::span<ReplyPtr> replies, std::size_t n) {
  std::vector<Reply> out;
  out.reserve(n);
  // For n = 2 the replies are MULTI at 0, the queueing answers at 1 and 2, and EXEC at 3; the
  // caller must pass all n + 2.
  const redisReply& multi = *replies[0];
  const redisReply& exec = *replies[n + 1];
  if (multi.type == REDIS_REPLY_ERROR) {
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(Fail(ServerError(multi)));
    return out;
  }
  if (exec.type == REDIS_REPLY_ARRAY && exec.elements == n) {
    for (std::size_t i = 0; i < n; ++i) {
      const redisReply& r = *exec.element[i];
      // A command that fails while EXEC runs fails alone; the others keep their values.
      if (r.type == REDIS_REPLY_ERROR) {
        out.emplace_back(Fail(ServerError(r)));
      } else {
        out.emplace_back(ReplyValue(r));
      }
    }
    return out;
  }
  // EXECABORT (a command was refused while queueing) or an aborted transaction: each
  // command carries its own queueing error, or the transaction's.
  Error tx_error = exec.type == REDIS_REPLY_ERROR ? ServerError(exec) : Error("redis: transaction failed");
  // With three commands and the second refused, the second gets its own error and the other two
  // get EXEC's.
  for (std::size_t i = 0; i < n; ++i) {
    const redisReply& queued = *replies[i + 1];
    out.emplace_back(Fail(queued.type == REDIS_REPLY_ERROR ? ServerError(queued) : tx_error));
  }
  return out;
}

// The list borrows its pointers, so the commands must outlive the exchange; MULTI and EXEC point
// at the constants above.
std::vector<const Args*> TxCommands(std::span<const Args* const> cmds) {
  std::vector<const Args*> out;
  out.reserve(cmds.size() + 2);
  out.push_back(&kMulti);
  out.insert(out.end(), cmds.begin(), cmds.end());
  out.push_back(&kExec);
  return out;
}

Result<Lease> AcquireForExchange(const Context& ctx, ConnPool& pool, bool* dial_failed) {
  if (auto before = ExchangeTimeout(ctx); !before) return Fail(before.error());
  auto conn = pool.Acquire(ctx, dial_failed);
  if (!conn) return Fail(conn.error());
  // Measured again because waiting or dialling used up time: with 3 s left and 2 s spent, the
  // exchange gets about 1 s.
  auto timeout = ExchangeTimeout(ctx);
  if (!timeout) {
    // Without this the pool would go on counting the connection as open and lose a place.
    pool.Release(std::move(*conn));
    return Fail(timeout.error());
  }
  return Lease{std::move(*conn), *timeout};
}

namespace {

// Runs `exchange(conn, timeout)` on a pooled connection, retrying network failures.
template <class F>
auto WithRetries(const Context& ctx, ConnPool& pool, F exchange)
    -> decltype(exchange(std::declval<Conn&>(), std::chrono::milliseconds())) {
  Error last("redis: no attempt made");
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) {
      if (auto st = SleepBackoff(ctx, attempt); !st) return Fail(st.error());
    }
    bool dial_failed = false;
    auto lease = AcquireForExchange(ctx, pool, &dial_failed);
    if (!lease) {
      // A closed pool, a pool wait that timed out or an ended context is final; only a failed dial
      // goes round again.
      if (!dial_failed) return Fail(lease.error());
      last = lease.error();
      continue;
    }
    auto result = exchange(*lease->conn, lease->timeout);
    // Given back on success and failure alike, before any back-off, so no place is held while
    // sleeping; the pool drops it if broken.
    pool.Release(std::move(lease->conn));
    if (result) return result;
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    last = result.error();
  }
  return Fail(last);
}

}  // namespace

Result<ReplyPtr> SingleExecutor::Do(const Context& ctx, const Args& cmd) {
  auto reply = WithRetries(ctx, pool_,
                           [&](Conn& conn, std::chrono::milliseconds timeout) { return conn.Exec(ctx, cmd, timeout); });
  if (!reply) return reply;
  if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(ServerError(**reply));
  return reply;
}

Result<std::vector<ReplyPtr>> SingleExecutor::Exchange(const Context& ctx, std::span<const Args* const> cmds) {
  return WithRetries(ctx, pool_,
                     [&](Conn& conn, std::chrono::milliseconds timeout) { return conn.Exec(ctx, cmds, timeout); });
}

Result<std::vector<Reply>> SingleExecutor::DoPipeline(const Context& ctx, const std::vector<Args>& cmds, bool tx) {
  if (cmds.empty()) return std::vector<Reply>{};
  std::vector<const Args*> ptrs;
  ptrs.reserve(cmds.size());
  for (const Args& c : cmds) ptrs.push_back(&c);
  if (tx) ptrs = TxCommands(ptrs);
  auto replies = Exchange(ctx, ptrs);
  if (!replies) return Fail(replies.error());
  // The count is that of the caller's commands, not of `ptrs`, which has two more entries in a
  // transaction.
  return tx ? TxReplies(*replies, cmds.size()) : PlainReplies(*replies);
}

Result<NodeReply> AskNode(const Context& ctx, ConnPool& pool, const Args& cmd) {
  auto reply = WithRetries(ctx, pool,
                           [&](Conn& conn, std::chrono::milliseconds timeout) { return conn.Exec(ctx, cmd, timeout); });
  // Checked before the reply, so even a reply that arrived is discarded once the context has
  // ended; other failures travel inside the NodeReply.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (!reply) return NodeReply{pool.Addr(), Fail(reply.error())};
  if ((*reply)->type == REDIS_REPLY_ERROR) return NodeReply{pool.Addr(), Fail(ServerError(**reply))};
  return NodeReply{pool.Addr(), ReplyValue(**reply)};
}

Result<std::vector<NodeReply>> SingleExecutor::DoOnMasters(const Context& ctx, const Args& cmd) {
  auto reply = AskNode(ctx, pool_, cmd);
  if (!reply) return Fail(reply.error());
  std::vector<NodeReply> out;
  out.push_back(std::move(*reply));
  return out;
}

}  // namespace morvath::redisdb::internal
