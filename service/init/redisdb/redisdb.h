// The Redis connector: NewRedisDB and the two Client implementations.
//
// RedisClient talks to one server, RedisClusterClient to a Redis Cluster; both send
// every operation as one command unchanged and share all their command code. Both are
// thread-safe and hand each command a pooled connection; nothing but the release
// function returned by NewRedisDB closes them.
//
// Each command is bounded by 10-second dial/read/write time-outs, or by the context's
// remaining time when that is shorter; a command whose context is done fails with the
// context's error ("context deadline exceeded" / "context canceled").
//
// With redis.tls enabled every connection (each node's, in a cluster) runs TLS, verified
// against one client context built by NewRedisDB; with redis.username every connection
// authenticates as that ACL user.
#pragma once

#include <cstddef>
#include <memory>

#include "service/config/config.h"
#include "service/init/redisdb/client.h"
#include "service/util/release.h"

namespace morvath::redisdb {

namespace internal {
class Executor;
struct DialSettings;
}  // namespace internal

// The command code shared by both clients.
class CommandClient : public Client {
 public:
  ~CommandClient() override;

  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override;
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override;
  Result<std::vector<Value>> HMGet(const Context& ctx, const std::string& key,
                                   const std::vector<std::string>& fields) override;
  Result<bool> HMSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) override;
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) override;
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const Value& value) override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;
  Result<std::string> Set(const Context& ctx, const std::string& key, const Value& value,
                          std::chrono::milliseconds expiration) override;
  Result<bool> SetNX(const Context& ctx, const std::string& key, const Value& value,
                     std::chrono::milliseconds expiration) override;
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;

  Result<std::string> Ping(const Context& ctx) override;
  Result<std::vector<std::vector<std::size_t>>> GroupByNode(const Context& ctx,
                                                            const std::vector<std::string>& keys) override;
  Result<std::vector<NodeReply>> DoOnMasters(const Context& ctx, const std::vector<std::string>& args) override;
  // Closes every pooled connection; later commands fail with "redis: client is closed".
  // A second Close fails the same way.
  Status Close();
  // Connections allowed per pool (per node for a cluster), after defaults.
  std::size_t PoolSize() const { return pool_size_; }

 protected:
  CommandClient(std::shared_ptr<internal::Executor> executor, std::size_t pool_size);
  std::shared_ptr<internal::Executor> executor_;

 private:
  std::size_t pool_size_;
};

class RedisClient final : public CommandClient {
 public:
  // `addr` "host:port" or a Unix socket path starting with "/"; `pool_size` > 0.
  RedisClient(const std::string& addr, const internal::DialSettings& dial, std::size_t pool_size);
};

class RedisClusterClient final : public CommandClient {
 public:
  // `seeds`: addresses of cluster nodes to learn the slot map from; `pool_size` > 0
  // connections per node.
  RedisClusterClient(const std::vector<std::string>& seeds, const internal::DialSettings& dial, std::size_t pool_size);
  // The node ("host:port") serving `slot` in the client's current map; "" when none.
  Result<std::string> NodeOf(const Context& ctx, int slot);
};

// Pool sizes used when the configured PoolSize is 0 (or negative).
std::size_t DefaultSinglePoolSize();   // ten per processor
std::size_t DefaultClusterPoolSize();  // five per processor, per node

// Builds the client named by cfg.Type ("cluster" in any letter case: the cluster
// client; anything else: a single server on cfg.Addrs[0]) and checks it with PING.
// Fails at once when cfg.Addrs is empty, and when cfg.TLS is enabled but its files cannot
// be used ("redis <addrs>: TLS: <reason>", e.g. an expired client certificate). When
// PING fails, what was built is released and PING's error returned: a refused TLS
// handshake reads "redis <addr>: TLS handshake: <reason>", a refusal the server shows only
// at the first read (a client certificate under TLS 1.3) "redis <addr>: TLS read: <reason>".
// No text holds the password or anything of the key file. The release function closes the
// client and logs a failure as "redis close error: <text>".
Result<Built<std::shared_ptr<Client>>> NewRedisDB(const config::Redis& cfg);

}  // namespace morvath::redisdb
