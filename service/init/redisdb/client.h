// The Redis client interface shared by the whole service.
//
// One Client value is used by every task at once; implementations are thread-safe.
// Every operation is one Redis command sent unchanged. A GET/HGET of a missing key or
// field fails with an Error of kind ErrorKind::kRedisNil and text "redis: nil"; every
// other error is a failure. Values are written as Redis arguments: strings unchanged,
// integers and doubles as decimal text, booleans as "1"/"0", other values as JSON text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::redisdb {

inline constexpr std::string_view kNilText = "redis: nil";
inline Error NilError() { return Error(std::string(kNilText), ErrorKind::kRedisNil); }
// True for the distinguished miss reply.
inline bool IsNil(const Error& e) { return e.Is(ErrorKind::kRedisNil) && e.Text() == kNilText; }

// One reply of a pipelined command: the raw reply as a dynamic value (string, integer,
// array, null for a nil reply) or its error.
using Reply = Result<Value>;

// One server's reply to a command sent to every master: its address ("host:port") and
// its reply or error.
struct NodeReply {
  std::string addr;
  Reply reply;
};

// Commands queued and sent together in one exchange by Exec. Not thread-safe: one
// pipeline belongs to one task.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Queues one command given as its arguments, e.g. {"HGET", "key", "field"}.
  virtual void Do(std::vector<std::string> args) = 0;
  // Sends the queued commands and returns one reply per command, in order. A
  // transactional pipeline wraps them in MULTI/EXEC. The queue is emptied.
  virtual Result<std::vector<Reply>> Exec(const Context& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  virtual Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  virtual Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) = 0;
  // One value per field: the text, or null for a missing field.
  virtual Result<std::vector<Value>> HMGet(const Context& ctx, const std::string& key,
                                           const std::vector<std::string>& fields) = 0;
  // `values`: alternating fields and values, or a single map of field to value.
  virtual Result<bool> HMSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) = 0;
  virtual Result<int64_t> HSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                              const Value& value) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;
  // expiration 0: no expiry; otherwise EX in whole seconds, else PX in milliseconds.
  virtual Result<std::string> Set(const Context& ctx, const std::string& key, const Value& value,
                                  std::chrono::milliseconds expiration) = 0;
  virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const Value& value,
                             std::chrono::milliseconds expiration) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;
  // PING; the answer "PONG" on success.
  virtual Result<std::string> Ping(const Context& ctx) = 0;

  // `keys` grouped by the node that serves them now: each group lists indices into `keys`
  // in order, groups in the order of their first key. A single server is one group (this
  // default). A cluster answers from its slot map (loaded first when needed, no exchange
  // otherwise), so a group may be stale by the time it is used: a command then meets
  // MOVED/ASK, or a script call on keys that are no longer local fails.
  virtual Result<std::vector<std::vector<std::size_t>>> GroupByNode(const Context& ctx,
                                                                    const std::vector<std::string>& keys) {
    (void)ctx;
    std::vector<std::vector<std::size_t>> groups;
    if (keys.empty()) return groups;
    groups.emplace_back(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) groups[0][i] = i;
    return groups;
  }

  // Sends `args` once to each master: the single server, or every master of a cluster's
  // slot map (learnt anew first, so that a failover shows). One entry per master, sorted
  // by address; a master that fails has its error as its reply. The call fails as a whole
  // only when the masters cannot be learnt or the context ends. Clients that cannot
  // name their masters fail.
  virtual Result<std::vector<NodeReply>> DoOnMasters(const Context& ctx, const std::vector<std::string>& args) {
    return Fail("redis: this client cannot address its masters");
  }
};

}  // namespace morvath::redisdb
