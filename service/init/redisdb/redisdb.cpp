/*
 * Turns typed Redis calls into argument lists and hiredis replies back into typed results. A
 * command method of CommandClient builds an Args list, hands it to executor_ and passes the reply
 * through a converter such as AsInteger or AsString; an executor error goes back to the caller
 * unchanged. The two concrete clients differ in the executor they construct, and pipelines share
 * that executor but keep a queue of their own. NewRedisDB settles TLS first, then builds one of
 * the clients, and hands it out with its release function only after a PING has succeeded.
 */
#include "service/init/redisdb/redisdb.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "service/init/redisdb/executor.h"
#include "service/logger/logger.h"
#include "service/util/textx/textx.h"

namespace morvath::redisdb {
namespace {

using internal::Args;
using internal::ReplyPtr;

// Only the command's name enters the text, so keys and values stay out of errors and logs.
Error UnexpectedReply(const Args& cmd, const redisReply& r) {
  return Error(fmt::format("redis: unexpected reply type {} to {}", r.type, cmd.empty() ? "" : cmd[0]));
}

Result<int64_t> AsInteger(const Args& cmd, Result<ReplyPtr> reply) {
  if (!reply) return Fail(reply.error());
  // Any other type is an error, nil included; `cmd` is needed only to name the command in that
  // text.
  if ((*reply)->type != REDIS_REPLY_INTEGER) return Fail(UnexpectedReply(cmd, **reply));
  return static_cast<int64_t>((*reply)->integer);
}

// A string reply, or the nil error for a nil reply.
Result<std::string> AsString(const Args& cmd, Result<ReplyPtr> reply) {
  if (!reply) return Fail(reply.error());
  const redisReply& r = **reply;
  // Tested before the type check below, so that a caller can tell a missing key or field from a
  // reply of the wrong type.
  if (r.type == REDIS_REPLY_NIL) return Fail(NilError());
  // Both types are accepted because GET and HGET answer with a string, while SET and PING answer
  // with a status.
  if (r.type != REDIS_REPLY_STRING && r.type != REDIS_REPLY_STATUS) return Fail(UnexpectedReply(cmd, r));
  // Built from pointer and length, so a value with zero bytes inside it is kept whole.
  return std::string(r.str, r.len);
}

// The type is tested first, so the text is read only from a status reply; a nil reply gives false.
bool IsOk(const redisReply& r) { return r.type == REDIS_REPLY_STATUS && std::string_view(r.str, r.len) == "OK"; }

// A null `key` means that `rest` is all there is: ("DEL", nullptr, {a, b}) gives DEL a b, while
// ("HDEL", &k, {a, b}) gives HDEL k a b. The two extra places reserved are for the name and the
// key.
Args WithKeys(std::string name, const std::string* key, const std::vector<std::string>& rest) {
  Args cmd;
  cmd.reserve(rest.size() + 2);
  cmd.push_back(std::move(name));
  if (key != nullptr) cmd.push_back(*key);
  cmd.insert(cmd.end(), rest.begin(), rest.end());
  return cmd;
}

// HSET/HMSET arguments: alternating fields and values, or one map expanded into pairs.
Args FieldValues(std::string name, const std::string& key, const std::vector<Value>& values) {
  Args cmd{std::move(name), key};
  // A lone object {"a": 1, "b": 2} becomes four arguments: a, the text of 1, b, the text of 2. An
  // object among several values is not expanded; it goes through ArgText as one argument.
  if (values.size() == 1 && values[0].is_object()) {
    for (const auto& [field, value] : values[0].items()) {
      cmd.push_back(field);
      cmd.push_back(internal::ArgText(value));
    }
  } else {
    for (const Value& v : values) cmd.push_back(internal::ArgText(v));
  }
  return cmd;
}

// Appends the expiry of SET: EX in whole seconds, else PX in milliseconds.
void AppendExpiry(Args& cmd, std::chrono::milliseconds expiration) {
  // 5000 ms gives EX 5, while 1500 ms gives PX 1500, since dividing it would lose the half second.
  // Callers pass only positive durations.
  if (expiration.count() % 1000 == 0) {
    cmd.push_back("EX");
    cmd.push_back(std::to_string(expiration.count() / 1000));
  } else {
    cmd.push_back("PX");
    cmd.push_back(std::to_string(expiration.count()));
  }
}

// Do only queues; nothing reaches the server before Exec. The shared executor stays alive as long
// as the pipeline does, even if the client object goes first. The queue has no lock, so one
// pipeline must not be used by several threads at once.
class PipelineImpl final : public redisdb::Pipeline {
 public:
  PipelineImpl(std::shared_ptr<internal::Executor> executor, bool tx) : executor_(std::move(executor)), tx_(tx) {}
  void Do(std::vector<std::string> args) override { queue_.push_back(std::move(args)); }
  Result<std::vector<Reply>> Exec(const Context& ctx) override {
    std::vector<Args> cmds;
    // The swap empties the queue before anything is sent, so the pipeline can be filled again
    // afterwards and commands of a failed Exec are not sent twice.
    cmds.swap(queue_);
    return executor_->DoPipeline(ctx, cmds, tx_);
  }

 private:
  std::shared_ptr<internal::Executor> executor_;
  bool tx_;
  std::vector<Args> queue_;
};

// hardware_concurrency may return 0 when the count is unknown; the minimum of 1 keeps the default
// pool sizes above zero.
std::size_t Processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// The TLS side of a client: one verifying context, shared by all its pools.
Result<std::shared_ptr<const internal::TlsClient>> NewTlsClient(const config::TLS& cfg) {
  auto ctx = tls::NewClientContext({.ca_file = cfg.CAFile, .cert_file = cfg.CertFile, .key_file = cfg.KeyFile});
  if (!ctx) return Fail(ctx.error());
  auto client = std::make_shared<internal::TlsClient>();
  client->ctx = std::move(*ctx);
  client->server_name = cfg.ServerName;
  // The conversion to a pointer to const keeps the pools that share these settings from changing
  // them.
  return client;
}

// "; client certificate <file> expires at <time>" for the start-up line ("" without one).
std::string ClientCertificateNote(const config::TLS& cfg) {
  if (cfg.CertFile.empty()) return "";
  auto expires = tls::CertificateExpiresAt(cfg.CertFile);
  if (!expires) return "";  // NewClientContext has read it already
  return fmt::format("; client certificate {} expires at {}", cfg.CertFile, tls::FormatUTC(*expires));
}

}  // namespace

// With 8 processors this gives 80 connections, and the cluster default below gives 40 per node.
std::size_t DefaultSinglePoolSize() { return 10 * Processors(); }
std::size_t DefaultClusterPoolSize() { return 5 * Processors(); }

CommandClient::CommandClient(std::shared_ptr<internal::Executor> executor, std::size_t pool_size)
    : executor_(std::move(executor)), pool_size_(pool_size) {}

CommandClient::~CommandClient() = default;

Result<int64_t> CommandClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  Args cmd = WithKeys("DEL", nullptr, keys);
  return AsInteger(cmd, executor_->Do(ctx, cmd));
}

Result<int64_t> CommandClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  Args cmd = WithKeys("EXISTS", nullptr, keys);
  return AsInteger(cmd, executor_->Do(ctx, cmd));
}

Result<std::string> CommandClient::Get(const Context& ctx, const std::string& key) {
  Args cmd{"GET", key};
  return AsString(cmd, executor_->Do(ctx, cmd));
}

Result<int64_t> CommandClient::HDel(const Context& ctx, const std::string& key,
                                    const std::vector<std::string>& fields) {
  Args cmd = WithKeys("HDEL", &key, fields);
  return AsInteger(cmd, executor_->Do(ctx, cmd));
}

Result<std::string> CommandClient::HGet(const Context& ctx, const std::string& key, const std::string& field) {
  Args cmd{"HGET", key, field};
  return AsString(cmd, executor_->Do(ctx, cmd));
}

Result<std::map<std::string, std::string>> CommandClient::HGetAll(const Context& ctx, const std::string& key) {
  Args cmd{"HGETALL", key};
  auto reply = executor_->Do(ctx, cmd);
  if (!reply) return Fail(reply.error());
  const redisReply& r = **reply;
  // The reply is a flat list of field, value, field, value, so an odd count cannot be paired. A
  // missing key comes as an empty array and gives an empty map, not the nil error.
  if (r.type != REDIS_REPLY_ARRAY || r.elements % 2 != 0) return Fail(UnexpectedReply(cmd, r));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r.elements; i += 2) {
    const redisReply& f = *r.element[i];
    const redisReply& v = *r.element[i + 1];
    out.emplace(std::string(f.str, f.len), std::string(v.str, v.len));
  }
  return out;
}

Result<std::vector<Value>> CommandClient::HMGet(const Context& ctx, const std::string& key,
                                                const std::vector<std::string>& fields) {
  Args cmd = WithKeys("HMGET", &key, fields);
  auto reply = executor_->Do(ctx, cmd);
  if (!reply) return Fail(reply.error());
  const redisReply& r = **reply;
  if (r.type != REDIS_REPLY_ARRAY) return Fail(UnexpectedReply(cmd, r));
  std::vector<Value> out;
  out.reserve(r.elements);
  // Each element is kept, the nil of an absent field included, so out[i] belongs to fields[i].
  for (size_t i = 0; i < r.elements; ++i) out.push_back(internal::ReplyValue(*r.element[i]));
  return out;
}

Result<bool> CommandClient::HMSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) {
  Args cmd = FieldValues("HMSET", key, values);
  auto reply = executor_->Do(ctx, cmd);
  if (!reply) return Fail(reply.error());
  // A reply other than the status OK gives false here, not an error.
  return IsOk(**reply);
}

Result<int64_t> CommandClient::HSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) {
  Args cmd = FieldValues("HSET", key, values);
  // Redis counts only newly added fields, so 0 is a normal answer when existing ones were
  // overwritten.
  return AsInteger(cmd, executor_->Do(ctx, cmd));
}

Result<bool> CommandClient::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                   const Value& value) {
  Args cmd{"HSETNX", key, field, internal::ArgText(value)};
  auto n = AsInteger(cmd, executor_->Do(ctx, cmd));
  if (!n) return Fail(n.error());
  // 1 means the field was written, 0 that it already existed and kept its value.
  return *n == 1;
}

// Each call returns a new, empty pipeline. TxPipeline differs only in the flag, which Exec passes
// on to DoPipeline.
std::unique_ptr<redisdb::Pipeline> CommandClient::Pipeline() {
  return std::make_unique<PipelineImpl>(executor_, false);
}

Result<std::string> CommandClient::Set(const Context& ctx, const std::string& key, const Value& value,
                                       std::chrono::milliseconds expiration) {
  Args cmd{"SET", key, internal::ArgText(value)};
  // Zero or a negative duration sends a plain SET, which also removes an expiry the key had
  // before.
  if (expiration.count() > 0) AppendExpiry(cmd, expiration);
  return AsString(cmd, executor_->Do(ctx, cmd));
}

Result<bool> CommandClient::SetNX(const Context& ctx, const std::string& key, const Value& value,
                                  std::chrono::milliseconds expiration) {
  // SETNX takes no expiry, so only the zero case uses it, and it answers with an integer. A
  // duration of 5000 ms sends SET key value EX 5 NX, which sets value and expiry in one step. A
  // negative duration sends SET key value NX without expiry.
  if (expiration.count() == 0) {
    Args cmd{"SETNX", key, internal::ArgText(value)};
    auto n = AsInteger(cmd, executor_->Do(ctx, cmd));
    if (!n) return Fail(n.error());
    return *n == 1;
  }
  Args cmd{"SET", key, internal::ArgText(value)};
  if (expiration.count() > 0) AppendExpiry(cmd, expiration);
  cmd.push_back("NX");
  auto reply = executor_->Do(ctx, cmd);
  if (!reply) return Fail(reply.error());
  return IsOk(**reply);  // a nil reply: the key existed
}

std::unique_ptr<redisdb::Pipeline> CommandClient::TxPipeline() {
  return std::make_unique<PipelineImpl>(executor_, true);
}

Result<std::string> CommandClient::Ping(const Context& ctx) {
  Args cmd{"PING"};
  return AsString(cmd, executor_->Do(ctx, cmd));
}

Result<std::vector<NodeReply>> CommandClient::DoOnMasters(const Context& ctx, const std::vector<std::string>& args) {
  return executor_->DoOnMasters(ctx, args);
}

Status CommandClient::Close() { return executor_->Close(); }

Result<std::vector<std::vector<std::size_t>>> CommandClient::GroupByNode(const Context& ctx,
                                                                         const std::vector<std::string>& keys) {
  return executor_->GroupByNode(ctx, keys);
}

// `pool_size` is passed twice: in the options to limit the pool, and to the base class for
// PoolSize() to report.
RedisClient::RedisClient(const std::string& addr, const internal::DialSettings& dial, std::size_t pool_size)
    : CommandClient(std::make_shared<internal::SingleExecutor>(
                        internal::PoolOptions{.addr = addr, .dial = dial, .size = pool_size}),
                    pool_size) {}

RedisClusterClient::RedisClusterClient(const std::vector<std::string>& seeds, const internal::DialSettings& dial,
                                       std::size_t pool_size)
    : CommandClient(std::make_shared<internal::ClusterExecutor>(
                        seeds, internal::PoolOptions{.addr = "", .dial = dial, .size = pool_size}),
                    pool_size) {}

Result<std::string> RedisClusterClient::NodeOf(const Context& ctx, int slot) {
  // The cast holds because this class's constructor puts a ClusterExecutor in executor_; with
  // another executor type there it would be undefined behaviour.
  return static_cast<internal::ClusterExecutor&>(*executor_).NodeOf(ctx, slot);
}

Result<Built<std::shared_ptr<Client>>> NewRedisDB(const config::Redis& cfg) {
  // Checked first because front() is called on the list below, which is undefined for an empty
  // vector.
  if (cfg.Addrs.empty()) return Fail("redis: no server address configured (Redis.Addrs is empty)");
  const bool cluster = textx::EqualFold(cfg.Type, "cluster");
  internal::DialSettings dial{.username = cfg.Username, .password = cfg.Password};
  if (config::TLSEnabled(cfg.TLS)) {
    // Used only in messages: a cluster names all its seeds, a single server only the first
    // address, the one it connects to.
    const std::string addrs = cluster ? fmt::format("{}", fmt::join(cfg.Addrs, ",")) : cfg.Addrs.front();
    auto tls = NewTlsClient(*cfg.TLS);
    if (!tls) return Fail(tls.error().Wrap(fmt::format("redis {}: TLS: ", addrs)));
    // The client constructors copy `dial` into their pool options, so TLS must be in place before
    // either one runs.
    dial.tls = std::move(*tls);
    logger::Infof("redis {}: TLS, server certificates checked for {}{}", addrs,
                  cfg.TLS->ServerName.empty() ? "the host of each address" : cfg.TLS->ServerName,
                  ClientCertificateNote(*cfg.TLS));
  }
  std::shared_ptr<CommandClient> client;
  if (cluster) {
    // The sign is tested before the cast, as a negative number would turn into a huge pool size.
    auto size = cfg.PoolSize > 0 ? static_cast<std::size_t>(cfg.PoolSize) : DefaultClusterPoolSize();
    client = std::make_shared<RedisClusterClient>(cfg.Addrs, dial, size);
  } else {
    auto size = cfg.PoolSize > 0 ? static_cast<std::size_t>(cfg.PoolSize) : DefaultSinglePoolSize();
    client = std::make_shared<RedisClient>(cfg.Addrs.front(), dial, size);
  }
  // The lambda shares ownership, so the client lives at least as long as the release function.
  ReleaseFunc release = Once([client] {
    if (auto st = client->Close(); !st) logger::Errorf("redis close error: {}", st.error().Text());
  });
  // Building a client does not prove that the server answers, so PING does. On failure the client
  // is released before returning, because the caller gets no release function to do it with.
  if (auto pong = client->Ping(Context::Background()); !pong) {
    release();
    return Fail(pong.error());
  }
  return Built<std::shared_ptr<Client>>{client, release};
}

}  // namespace morvath::redisdb
