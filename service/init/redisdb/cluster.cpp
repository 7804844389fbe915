/*
 * Routes Redis commands to the nodes of a cluster by hash slot. Callers first go through
 * EnsureMap, which has Reload fill the slot table from a CLUSTER SLOTS reply; a command's slot
 * then picks a connection pool, and Classify reads each reply for redirections that call for
 * another attempt. The table, the pools by address and the closed flag are shared under mu_, while
 * reload_mu_ lets one reload run at a time and is taken before mu_. The table holds raw pointers
 * into pools_, from which nothing here is erased, so a pointer stays usable after the lock is
 * dropped.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>
#include <utility>

#include "service/init/redisdb/executor.h"
#include "service/init/redisdb/slot.h"
#include "service/util/textx/textx.h"

namespace morvath::redisdb::internal {
namespace {

// Queued by address in front of redirected commands, so it has to outlive each exchange; a
// namespace constant does.
const Args kAsking{"ASKING"};
const Args kClusterSlotsCmd{"CLUSTER", "SLOTS"};

// An IPv6 host needs brackets to keep its colons apart from the port's: "::1" and 6379 give
// "[::1]:6379".
std::string JoinHostPort(std::string_view host, long long port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string_view HostOf(std::string_view addr) {
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

// Reads r.str, so r must be a reply that carries text, such as an error.
bool StartsWith(const redisReply& r, std::string_view prefix) {
  return std::string_view(r.str, r.len).starts_with(prefix);
}

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381": the slot and the address.
std::optional<std::pair<int, std::string>> ParseRedirect(std::string_view text) {
  auto first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  int slot = 0;
  for (char c : text.substr(first + 1, second - first - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    slot = slot * 10 + (c - '0');
    // Checked after each digit, so a long number is refused before it can overflow, and an
    // accepted slot can index slots_ directly.
    if (slot >= kClusterSlots) return std::nullopt;
  }
  std::string addr(text.substr(second + 1));
  if (addr.empty()) return std::nullopt;
  return std::pair{slot, std::move(addr)};
}

bool IsScriptCall(std::string_view name) {
  for (std::string_view s : {"EVAL", "EVALSHA", "EVAL_RO", "EVALSHA_RO", "FCALL", "FCALL_RO"}) {
    if (textx::EqualFold(name, s)) return true;
  }
  return false;
}

// One generator per thread, so picking a slot needs no lock.
int RandomSlot() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<int>(0, kClusterSlots - 1)(rng);
}

}  // namespace

// Contacts no node. The table has its full size from the start, with null for a slot whose owner
// is unknown, so any valid slot can be looked up even before the first load.
ClusterExecutor::ClusterExecutor(std::vector<std::string> seeds, PoolOptions node_options)
    : seeds_(std::move(seeds)), node_options_(std::move(node_options)), slots_(kClusterSlots, nullptr) {}

// Finds or creates the pool of an address; null means the executor is closed. It takes mu_ itself,
// so callers must not hold that lock.
ConnPool* ClusterExecutor::PoolFor(const std::string& addr) {
  {
    ReaderLock lock(mu_);
    if (closed_) return nullptr;
    if (auto it = pools_.find(addr); it != pools_.end()) return it->second.get();
  }
  WriterLock lock(mu_);
  // Between the two locks another thread may have closed the executor or added this pool, so both
  // are looked at again.
  if (closed_) return nullptr;
  auto& pool = pools_[addr];
  if (!pool) {
    PoolOptions options = node_options_;
    options.addr = addr;
    pool = std::make_unique<ConnPool>(std::move(options));
  }
  return pool.get();
}

// A negative slot means that any node will do: a random slot's owner spreads such commands, and
// the first known pool steps in when that slot has no owner. Null is returned for an unowned slot
// or when there are no pools.
ConnPool* ClusterExecutor::NodeForSlot(int slot) {
  ReaderLock lock(mu_);
  if (slot >= 0) return slots_[slot];
  if (ConnPool* p = slots_[RandomSlot()]) return p;
  return pools_.empty() ? nullptr : pools_.begin()->second.get();
}

// Returns -1 for a command without a key. Outside script calls the second word is taken as the
// key, whatever the command is.
int ClusterExecutor::SlotOf(const Args& cmd) const {
  if (cmd.size() > 1 && IsScriptCall(cmd[0])) {
    // EVAL script numkeys key...: the first key, when there is one.
    long long numkeys = 0;
    auto [end, ec] = std::from_chars(cmd[2].data(), cmd[2].data() + cmd[2].size(), numkeys);
    // The count must parse to its last character: "1" leads to cmd[3] as the key, while "0" or
    // "1x" makes the call keyless.
    bool has_key = cmd.size() > 3 && ec == std::errc() && end == cmd[2].data() + cmd[2].size() && numkeys > 0;
    return has_key ? KeySlot(cmd[3]) : -1;
  }
  return cmd.size() > 1 ? KeySlot(cmd[1]) : -1;
}

// Returns positions in keys rather than the keys, grouped by owner in order of first appearance.
// Owners A, B, A give {0, 2} and {1}. Keys whose slots have no owner share one group.
Result<std::vector<std::vector<std::size_t>>> ClusterExecutor::GroupByNode(const Context& ctx,
                                                                           const std::vector<std::string>& keys) {
  std::vector<std::vector<std::size_t>> groups;
  if (keys.empty()) return groups;
  if (auto st = EnsureMap(ctx); !st) return Fail(st.error());
  std::vector<ConnPool*> owners;
  // Held over the whole loop, so that all keys are judged by the same table.
  ReaderLock lock(mu_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ConnPool* node = slots_[KeySlot(keys[i])];
    auto it = std::find(owners.begin(), owners.end(), node);
    if (it == owners.end()) {
      owners.push_back(node);
      groups.emplace_back();
      it = owners.end() - 1;
    }
    groups[it - owners.begin()].push_back(i);
  }
  return groups;
}

// Asks the seeds, then the other known nodes, until one returns a usable slot table. The new table
// is built aside and swapped in whole, so a failed reload leaves the old one in place.
Status ClusterExecutor::Reload(const Context& ctx) {
  MutexLock reload(reload_mu_);
  std::vector<std::string> candidates = seeds_;
  {
    // The lock ends with this block, because PoolFor below takes it again.
    ReaderLock lock(mu_);
    if (closed_) return Fail(ClosedError());
    for (const auto& [addr, pool] : pools_) {
      if (std::find(candidates.begin(), candidates.end(), addr) == candidates.end()) candidates.push_back(addr);
    }
  }
  // Returned as it stands only when there is no candidate; otherwise each failed node replaces it
  // with its own error.
  Error last("redis: cluster has no seed addresses");
  for (const std::string& addr : candidates) {
    ConnPool* pool = PoolFor(addr);
    if (pool == nullptr) return Fail(ClosedError());
    auto lease = AcquireForExchange(ctx, *pool);
    if (!lease) {
      // Once the context has ended, the remaining nodes could not be asked either.
      if (auto st = ctx.Err(); !st) return st;
      last = lease.error();
      continue;
    }
    auto reply = lease->conn->Exec(ctx, kClusterSlotsCmd, lease->timeout);
    // Given back before the reply is examined, so none of the exits below can keep the connection.
    pool->Release(std::move(lease->conn));
    if (!reply) {
      last = reply.error();
      continue;
    }
    const redisReply& r = **reply;
    if (r.type == REDIS_REPLY_ERROR) {
      last = ServerError(r);
      continue;
    }
    if (r.type != REDIS_REPLY_ARRAY) {
      last = Error(fmt::format("redis {}: unexpected CLUSTER SLOTS reply", addr));
      continue;
    }
    std::vector<ConnPool*> table(kClusterSlots, nullptr);
    bool valid = true;
    for (size_t i = 0; i < r.elements && valid; ++i) {
      const redisReply& range = *r.element[i];
      // [first slot, last slot, [host, port, id, ...], replicas...]
      if (range.type != REDIS_REPLY_ARRAY || range.elements < 3 || range.element[0]->type != REDIS_REPLY_INTEGER ||
          range.element[1]->type != REDIS_REPLY_INTEGER || range.element[2]->type != REDIS_REPLY_ARRAY ||
          range.element[2]->elements < 2 || range.element[2]->element[1]->type != REDIS_REPLY_INTEGER) {
        valid = false;
        break;
      }
      long long from = range.element[0]->integer;
      long long to = range.element[1]->integer;
      const redisReply& master = *range.element[2];
      // A host that is not a string, such as nil, counts as empty and takes the fallback below.
      std::string_view host = master.element[0]->type == REDIS_REPLY_STRING
                                  ? std::string_view(master.element[0]->str, master.element[0]->len)
                                  : std::string_view();
      // A node that does not know its own address reports an empty host: it is the one asked.
      if (host.empty() || host == "?") host = HostOf(addr);
      // Guards the fill below, which writes to the table without a bounds check.
      if (from < 0 || to >= kClusterSlots || from > to) {
        valid = false;
        break;
      }
      ConnPool* node = PoolFor(JoinHostPort(host, master.element[1]->integer));
      if (node == nullptr) return Fail(ClosedError());
      // The last slot is inclusive and the end of std::fill is not, hence the + 1: a range of 0 to
      // 2 writes entries 0, 1 and 2.
      std::fill(table.begin() + from, table.begin() + to + 1, node);
    }
    if (!valid) {
      last = Error(fmt::format("redis {}: malformed CLUSTER SLOTS reply", addr));
      continue;
    }
    {
      WriterLock lock(mu_);
      slots_ = std::move(table);
    }
    // Set only after the table is in place, so a thread that sees it true finds a loaded map.
    loaded_.store(true, std::memory_order_release);
    stale_.store(false, std::memory_order_relaxed);
    return Ok();
  }
  return Fail(last);
}

// The first load must succeed, or its error goes to the caller. After that this fails no more, and
// a stale map is only refreshed.
Status ClusterExecutor::EnsureMap(const Context& ctx) {
  if (!loaded_.load(std::memory_order_acquire)) {
    MutexLock wait(reload_mu_);
    // The thread that held the lock may have loaded the map during the wait.
    if (loaded_.load(std::memory_order_acquire)) return Ok();
    // Reload takes this same mutex, so it has to be free before the call.
    wait.Unlock();
    return Reload(ctx);
  }
  // The exchange hands the flag to a single caller, who does the reload; the others go on with the
  // current map.
  if (stale_.exchange(false, std::memory_order_relaxed)) {
    // Best effort: the old map (with the corrections from MOVED replies) stays when
    // the reload fails, and commands keep following redirections.
    (void)Reload(ctx);
  }
  return Ok();
}

// Gives an empty string for a slot without an owner. Unlike NodeForSlot it does not accept -1: the
// slot must be a valid index.
Result<std::string> ClusterExecutor::NodeOf(const Context& ctx, int slot) {
  if (auto st = EnsureMap(ctx); !st) return Fail(st.error());
  ReaderLock lock(mu_);
  ConnPool* p = slots_[slot];
  return p == nullptr ? std::string() : p->Addr();
}

// Decides whether a reply is final. kDone also covers ordinary server errors, a redirection that
// cannot be parsed and a closed executor; the caller then gets the reply as it is.
ClusterExecutor::Verdict ClusterExecutor::Classify(const redisReply& reply, ConnPool** ask_target) {
  if (reply.type != REDIS_REPLY_ERROR) return Verdict::kDone;
  if (StartsWith(reply, "MOVED ") || StartsWith(reply, "ASK ")) {
    auto redirect = ParseRedirect(std::string_view(reply.str, reply.len));
    if (!redirect) return Verdict::kDone;
    ConnPool* target = PoolFor(redirect->second);
    if (target == nullptr) return Verdict::kDone;
    // ASK concerns this one request while the slot is being migrated, so the table keeps its
    // present owner and the target goes back through ask_target.
    if (StartsWith(reply, "ASK ")) {
      *ask_target = target;
      return Verdict::kAsk;
    }
    {
      // Corrected at once, so that the next attempt goes straight to the new owner without waiting
      // for a reload.
      WriterLock lock(mu_);
      slots_[redirect->first] = target;
    }
    MarkStale();
    return Verdict::kMoved;
  }
  if (StartsWith(reply, "TRYAGAIN") || StartsWith(reply, "CLUSTERDOWN")) return Verdict::kRetry;
  return Verdict::kDone;
}

// Makes one attempt, at the ask node if given and otherwise at the slot's owner. On failure *retry
// tells the caller whether another attempt makes sense.
Result<std::vector<ReplyPtr>> ClusterExecutor::ExchangeWithSlot(const Context& ctx, int slot, ConnPool* ask,
                                                                std::vector<const Args*> sent, bool* retry) {
  *retry = false;
  auto retry_with = [&](Error error) -> Result<std::vector<ReplyPtr>> {
    MarkStale();
    *retry = true;
    return Fail(std::move(error));
  };
  ConnPool* node = ask != nullptr ? ask : NodeForSlot(slot);
  if (node == nullptr) {
    {
      // A closed executor is final, while a slot without an owner may gain one from a reload.
      ReaderLock lock(mu_);
      if (closed_) return Fail(ClosedError());
    }
    return retry_with(Error(fmt::format("redis: no cluster node serves slot {}", slot)));
  }
  // sent is this function's own copy, so the caller's list stays fit for the next attempt.
  if (ask != nullptr) sent.insert(sent.begin(), &kAsking);
  bool dial_failed = false;
  auto lease = AcquireForExchange(ctx, *node, &dial_failed);
  if (!lease) {
    // Only a failed dial points to a node that is down; other failures to get a connection are
    // passed on as final.
    if (!dial_failed) return Fail(lease.error());
    return retry_with(lease.error());
  }
  auto replies = lease->conn->Exec(ctx, sent, lease->timeout);
  node->Release(std::move(lease->conn));
  if (!replies) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    return retry_with(replies.error());
  }
  // Drops the ASKING reply, so that reply i again belongs to the caller's command i.
  if (ask != nullptr) replies->erase(replies->begin());
  return replies;
}

// Repeats the exchange, up to kMaxRetries times after the first, until the replies at first to
// first + count - 1 hold no redirection or retry error. With first 1 and count 2, replies 1 and 2
// are checked and reply 0 is skipped.
Result<std::vector<ReplyPtr>> ClusterExecutor::ExchangeFollowing(const Context& ctx, int slot,
                                                                 const std::vector<const Args*>& sent,
                                                                 std::size_t first, std::size_t count) {
  ConnPool* ask = nullptr;
  bool backoff = false;
  Error last;
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    // A redirection names its target and is followed without a pause; only connection failures,
    // TRYAGAIN and CLUSTERDOWN wait first.
    if (attempt > 0 && backoff) {
      if (auto st = SleepBackoff(ctx, attempt); !st) return Fail(st.error());
      (void)EnsureMap(ctx);
    }
    backoff = false;
    // Clears ask while taking it, so an ASK target serves one attempt and the next falls back to
    // the slot's owner.
    ConnPool* target = std::exchange(ask, nullptr);
    bool retry = false;
    auto replies = ExchangeWithSlot(ctx, slot, target, sent, &retry);
    if (!replies) {
      if (!retry) return Fail(replies.error());
      last = replies.error();
      backoff = true;
      continue;
    }
    Verdict verdict = Verdict::kDone;
    // Stops at the first reply that is not final, since the whole batch is sent again anyway.
    for (std::size_t i = first; i < first + count && verdict == Verdict::kDone; ++i) {
      verdict = Classify(*(*replies)[i], &ask);
      if (verdict != Verdict::kDone) last = ServerError(*(*replies)[i]);
    }
    if (verdict == Verdict::kDone) return replies;
    if (verdict == Verdict::kRetry) backoff = true;
  }
  return Fail(last);
}

Result<ReplyPtr> ClusterExecutor::Do(const Context& ctx, const Args& cmd) {
  if (auto st = EnsureMap(ctx); !st) return Fail(st.error());
  auto replies = ExchangeFollowing(ctx, SlotOf(cmd), {&cmd}, 0, 1);
  if (!replies) return Fail(replies.error());
  ReplyPtr reply = std::move(replies->front());
  if (reply->type == REDIS_REPLY_ERROR) return Fail(ServerError(*reply));
  return reply;
}

// Results come back in the order of cmds. A server error on one plain command sits in that
// command's Reply, while a lost context or a node still out of reach after the retries fails the
// whole call.
Result<std::vector<Reply>> ClusterExecutor::DoPipeline(const Context& ctx, const std::vector<Args>& cmds, bool tx) {
  if (cmds.empty()) return std::vector<Reply>{};
  if (auto st = EnsureMap(ctx); !st) return Fail(st.error());
  std::vector<std::optional<Reply>> out(cmds.size());

  if (tx) {
    // One MULTI/EXEC per slot, in the order the slots first appear; a keyless command
    // joins the first keyed command's slot.
    int default_slot = -1;
    for (const Args& c : cmds) {
      if (int s = SlotOf(c); s >= 0) {
        default_slot = s;
        break;
      }
    }
    // No command has a key, so any slot will do, but all of them must share it to stay in one
    // transaction.
    if (default_slot < 0) default_slot = RandomSlot();
    std::vector<std::pair<int, std::vector<size_t>>> groups;
    for (size_t i = 0; i < cmds.size(); ++i) {
      int s = SlotOf(cmds[i]);
      // With slots -1, 5, 9, -1, 5 the default is 5, which gives group 5 the commands 0, 1, 3, 4
      // and group 9 the command 2.
      if (s < 0) s = default_slot;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s; });
      if (it == groups.end()) {
        groups.push_back({s, {}});
        it = groups.end() - 1;
      }
      it->second.push_back(i);
    }
    // Groups run one after another as separate transactions, and the first that fails ends the
    // call.
    for (const auto& [slot, idxs] : groups) {
      std::vector<const Args*> group;
      for (size_t i : idxs) group.push_back(&cmds[i]);
      auto replies = DoTxGroup(ctx, slot, group);
      if (!replies) return Fail(replies.error());
      for (size_t k = 0; k < idxs.size(); ++k) out[idxs[k]] = std::move((*replies)[k]);
    }
  } else {
    // A command still to be sent: its position in cmds, and the node an ASK reply named for the
    // coming attempt, or null to go by slot.
    struct Pending {
      size_t idx;
      ConnPool* ask;
    };
    std::vector<Pending> pending;
    for (size_t i = 0; i < cmds.size(); ++i) pending.push_back({i, nullptr});
    // True while a command's latest exchange brought no reply. A later reply clears it; one still
    // set after the last attempt fails the pipeline.
    std::vector<bool> network_failed(cmds.size(), false);
    bool backoff = false;
    for (int attempt = 0; attempt <= kMaxRetries && !pending.empty(); ++attempt) {
      if (attempt > 0 && backoff) {
        if (auto st = SleepBackoff(ctx, attempt); !st) return Fail(st.error());
        (void)EnsureMap(ctx);
      }
      backoff = false;
      std::vector<std::pair<ConnPool*, std::vector<Pending>>> groups;
      std::vector<Pending> next;
      for (const Pending& p : pending) {
        ConnPool* node = p.ask != nullptr ? p.ask : NodeForSlot(SlotOf(cmds[p.idx]));
        if (node == nullptr) {
          // Each path of an attempt stores a result, even a provisional one, so every entry of out
          // is filled when the attempts run out.
          out[p.idx] = Fail(Error(fmt::format("redis: no cluster node serves slot {}", SlotOf(cmds[p.idx]))));
          next.push_back({p.idx, nullptr});
          MarkStale();
          backoff = true;
          continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == node; });
        if (it == groups.end()) {
          groups.push_back({node, {}});
          it = groups.end() - 1;
        }
        it->second.push_back(p);
      }
      for (auto& [node, group] : groups) {
        std::vector<const Args*> sent;
        for (const Pending& p : group) {
          if (p.ask != nullptr) sent.push_back(&kAsking);
          sent.push_back(&cmds[p.idx]);
        }
        bool dial_failed = false;
        auto lease = AcquireForExchange(ctx, *node, &dial_failed);
        Result<std::vector<ReplyPtr>> replies =
            lease ? lease->conn->Exec(ctx, sent, lease->timeout) : Result<std::vector<ReplyPtr>>(Fail(lease.error()));
        if (lease) node->Release(std::move(lease->conn));
        if (!replies) {
          if (auto st = ctx.Err(); !st) return Fail(st.error());
          // Without a lease and without a failed dial there is nothing a retry would change, so
          // the pipeline ends here.
          if (!lease && !dial_failed) return Fail(replies.error());
          for (const Pending& p : group) {
            out[p.idx] = Fail(replies.error());
            network_failed[p.idx] = true;
            next.push_back({p.idx, nullptr});
          }
          MarkStale();
          backoff = true;
          continue;
        }
        // Walks the replies in step with sent. For a plain command and then a redirected one, sent
        // is c0, ASKING, c1: reply 0 goes to c0, 1 is skipped and 2 goes to c1.
        size_t ri = 0;
        for (const Pending& p : group) {
          if (p.ask != nullptr) ++ri;  // the ASKING reply
          ReplyPtr& r = (*replies)[ri++];
          network_failed[p.idx] = false;
          ConnPool* ask = nullptr;
          Verdict v = Classify(*r, &ask);
          if (r->type == REDIS_REPLY_ERROR) {
            out[p.idx] = Fail(ServerError(*r));
          } else {
            out[p.idx] = ReplyValue(*r);
          }
          if (v == Verdict::kMoved || v == Verdict::kRetry) next.push_back({p.idx, nullptr});
          if (v == Verdict::kAsk) next.push_back({p.idx, ask});
          if (v == Verdict::kRetry) backoff = true;
        }
      }
      // Grouping by node mixes the order; sorting by position makes commands for the same node go
      // out again in pipeline order.
      std::sort(next.begin(), next.end(), [](const Pending& a, const Pending& b) { return a.idx < b.idx; });
      pending = std::move(next);
    }
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (network_failed[i]) return Fail(out[i]->error());
    }
  }

  std::vector<Reply> result;
  result.reserve(out.size());
  for (auto& r : out) result.push_back(std::move(*r));
  return result;
}

// The window starts at 1 to pass over the reply to MULTI.
Result<std::vector<Reply>> ClusterExecutor::DoTxGroup(const Context& ctx, int slot, std::span<const Args* const> cmds) {
  // ASKING before MULTI holds for every command queued in the transaction; redirections
  // show on the queued commands' replies.
  auto replies = ExchangeFollowing(ctx, slot, TxCommands(cmds), 1, cmds.size());
  if (!replies) return Fail(replies.error());
  return TxReplies(*replies, cmds.size());
}

// Reloads first, so the command reaches the masters of the current layout, and fails if no node
// can supply it.
Result<std::vector<NodeReply>> ClusterExecutor::DoOnMasters(const Context& ctx, const Args& cmd) {
  if (auto st = Reload(ctx); !st) return Fail(st.error());
  std::vector<ConnPool*> masters;
  {
    ReaderLock lock(mu_);
    for (ConnPool* p : slots_) {
      // A master owns many slots but must get the command once.
      if (p != nullptr && std::find(masters.begin(), masters.end(), p) == masters.end()) masters.push_back(p);
    }
  }
  // Ordering by address keeps the output the same from call to call, which pointer values would
  // not.
  std::sort(masters.begin(), masters.end(), [](ConnPool* a, ConnPool* b) { return a->Addr() < b->Addr(); });
  std::vector<NodeReply> out;
  out.reserve(masters.size());
  for (ConnPool* master : masters) {
    auto reply = AskNode(ctx, *master, cmd);
    if (!reply) return Fail(reply.error());
    // A failure kept inside the node's own entry does not stop the loop: it is reported with the
    // others, and the map is marked for a reload.
    if (!reply->reply) MarkStale();
    out.push_back(std::move(*reply));
  }
  return out;
}

// A second call gets ClosedError. The pools are closed but stay in the map, since the slot table
// and running exchanges still point to them.
Status ClusterExecutor::Close() {
  WriterLock lock(mu_);
  if (closed_) return Fail(ClosedError());
  // Set under the writer lock, after which PoolFor adds no pool that this loop would miss.
  closed_ = true;
  Status result = Ok();
  for (auto& [addr, pool] : pools_) {
    // Goes on closing after a failure and keeps the first error.
    if (auto st = pool->Close(); !st && result) result = st;
  }
  return result;
}

}  // namespace morvath::redisdb::internal
