#include "service/init/mongodb/mongodb.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_set>

#include "service/init/mongodb/bson_value.h"
#include "service/init/mongodb/context_stream.h"
#include "service/logger/logger.h"
#include "service/util/mutex.h"

namespace morvath::mongodb {
namespace {

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

// A reply document filled by a libmongoc write call; destroyed in every case.
struct Reply {
  bson_t doc = BSON_INITIALIZER;
  ~Reply() { bson_destroy(&doc); }
};

// libmongoc's own defaults for pooled clients.
constexpr int32_t kDefaultHeartbeatMs = 10000;
constexpr int32_t kDefaultServerSelectionMs = 30000;
// The driver's words for a server selection that ran out of time.
constexpr std::string_view kNoServerText = "No suitable servers found: `serverSelectionTimeoutMS` expired";
// The driver's debug message when a client is given a stream initiator.
constexpr std::string_view kOwnInitiatorText = "Using custom stream initiator.";

Error DriverError(const bson_error_t& error) { return Error(error.message); }

}  // namespace

namespace detail {

// What the operations waiting for a known server and the prober wait on: the pool's
// topology-changed events (on the driver's monitor threads), a prober's selection ending,
// a waiter arriving, the pool closing. Made before the pool, whose APM callbacks it is the
// context of, and destroyed after it.
struct ServerWatch {
  // Whether the topology the driver describes now has a server that takes writes (and
  // primary reads).
  std::atomic<bool> selectable{false};
  Mutex mu;
  CondVar cv;
  uint64_t changes ABSL_GUARDED_BY(mu) = 0;   // topology changes and selections ended
  uint64_t arrivals ABSL_GUARDED_BY(mu) = 0;  // waiters that came
  int awaiting ABSL_GUARDED_BY(mu) = 0;       // waiters now
  bool closing ABSL_GUARDED_BY(mu) = false;
  std::string probe_error ABSL_GUARDED_BY(mu);  // the last selection's error ("": none)
};

}  // namespace detail

namespace {

// Keeps the topology's news for the waiters: the pool's topology-changed events, on the
// driver's monitor threads (which hold a lock of the driver's meanwhile: nothing under
// `watch->mu` calls into the driver).
void OnTopologyChanged(const mongoc_apm_topology_changed_t* event) {
  auto* watch = static_cast<detail::ServerWatch*>(mongoc_apm_topology_changed_get_context(event));
  watch->selectable.store(
      mongoc_topology_description_has_writable_server(mongoc_apm_topology_changed_get_new_description(event)),
      std::memory_order_release);
  MutexLock lock(watch->mu);
  ++watch->changes;
  watch->cv.NotifyAll();
}

Error Disconnected() { return Error("mongo: client is disconnected"); }

// Options carrying the context's remaining time as maxTimeMS (nothing without a deadline).
BsonPtr ReadOptions(const Context& ctx) {
  BsonPtr opts(bson_new());
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    BSON_APPEND_INT64(opts.get(), "maxTimeMS", std::max<int64_t>(left, 1));
  }
  return opts;
}

BsonPtr IDFilter(const std::string& id) {
  BsonPtr filter(bson_new());
  bson_append_utf8(filter.get(), "_id", 3, id.data(), static_cast<int>(id.size()));
  return filter;
}

int64_t IntField(const Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

Result<UpdateResult> ParseUpdate(const bson_t* reply) {
  auto v = BsonToValue(reply);
  if (!v) return Fail(v.error());
  UpdateResult r;
  r.MatchedCount = IntField(*v, "matchedCount");
  r.ModifiedCount = IntField(*v, "modifiedCount");
  r.UpsertedCount = IntField(*v, "upsertedCount");
  if (auto it = v->find("upsertedId"); it != v->end()) {
    r.UpsertedID = *it;
    if (r.UpsertedCount == 0) r.UpsertedCount = 1;
  }
  return r;
}

Result<DeleteResult> ParseDelete(const bson_t* reply) {
  auto v = BsonToValue(reply);
  if (!v) return Fail(v.error());
  return DeleteResult{IntField(*v, "deletedCount")};
}

enum class UpdateKind { kOne, kMany, kReplace };

Result<UpdateResult> RunUpdate(const Context& ctx, const Collection& coll, UpdateKind kind, const Value& filter,
                               const Value& update, const UpdateOptions* options) {
  auto selector = ValueToBson(filter);
  if (!selector) return Fail(selector.error());
  auto doc = ValueToBson(update);
  if (!doc) return Fail(doc.error());
  Value opts_value = Value::object();
  if (options != nullptr) {
    if (options->Upsert) opts_value["upsert"] = *options->Upsert;
    if (options->ArrayFilters) opts_value["arrayFilters"] = *options->ArrayFilters;
  }
  auto opts = ValueToBson(opts_value);
  if (!opts) return Fail(opts.error());
  Result<UpdateResult> result = Fail("mongo: update not run");
  auto st = coll.WithHandle(ctx, [&](mongoc_collection_t* c) -> Status {
    Reply reply;
    bson_error_t error{};
    bool ok = false;
    switch (kind) {
      case UpdateKind::kOne:
        ok = mongoc_collection_update_one(c, selector->get(), doc->get(), opts->get(), &reply.doc, &error);
        break;
      case UpdateKind::kMany:
        ok = mongoc_collection_update_many(c, selector->get(), doc->get(), opts->get(), &reply.doc, &error);
        break;
      case UpdateKind::kReplace:
        ok = mongoc_collection_replace_one(c, selector->get(), doc->get(), opts->get(), &reply.doc, &error);
        break;
    }
    if (!ok) return Fail(DriverError(error));
    result = ParseUpdate(&reply.doc);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

Result<DeleteResult> RunDelete(const Context& ctx, const Collection& coll, const Value& filter, bool many) {
  auto selector = ValueToBson(filter);
  if (!selector) return Fail(selector.error());
  Result<DeleteResult> result = Fail("mongo: delete not run");
  auto st = coll.WithHandle(ctx, [&](mongoc_collection_t* c) -> Status {
    Reply reply;
    bson_error_t error{};
    bool ok = many ? mongoc_collection_delete_many(c, selector->get(), nullptr, &reply.doc, &error)
                   : mongoc_collection_delete_one(c, selector->get(), nullptr, &reply.doc, &error);
    if (!ok) return Fail(DriverError(error));
    result = ParseDelete(&reply.doc);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace

namespace detail {

// The libmongoc pool behind a Client and its Collections. `mu_` is held shared by every
// operation while it waits for or uses a pooled client and exclusively by Close, so the
// pool is only destroyed when no client is out.
//
// Taking a client: libmongoc's own pop waits on a condition that no context can end, so
// the pool is only ever asked for a client without waiting (try_pop), and an operation that
// finds none waits on a condition of ours, woken when a client is pushed back, by its
// context's cancel, or at its deadline.
//
// Server selection: while the pool's monitor knows no server, libmongoc's own selection
// waits on a condition that no context can end. An operation whose context can end (a
// deadline or a cancel) waits for a known server itself instead, woken by the pool's
// topology changes, its cancel, or its limit, and ends with its context; meanwhile the
// prober, a thread of the pool's own with a client of its own, runs the driver's selection,
// which asks the monitor for a check at once (as the operation's own selection would have).
class Pool {
 public:
  // `watch`: the context of `pool`'s APM callbacks (it must outlive the pool).
  Pool(PoolPtr pool, std::unique_ptr<ServerWatch> watch) : watch_(std::move(watch)), pool_(std::move(pool)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Status With(const Context& ctx, const std::function<Status(mongoc_client_t*)>& fn) {
    if (auto st = ctx.Err(); !st) return st;
    ReaderLock lock(mu_);
    if (!pool_) return Fail(Disconnected());
    auto client = Pop(ctx);
    if (!client) return Fail(client.error());
    struct PushBack {
      Pool* owner;
      mongoc_client_pool_t* pool;
      mongoc_client_t* client;
      ~PushBack() { owner->Push(pool, client); }
    } push_back{this, pool_.get(), *client};
    Prepare(*client);
    if (auto st = AwaitServer(ctx, *client); !st) return st;
    Operation op(ctx);
    Status st = fn(*client);
    // A wait that gave up on the context failed the driver's call: the context says why.
    if (!st && op.Abandoned()) {
      if (auto done = ctx.Err(); !done) return done;
    }
    return st;
  }

  // Raises the pool's bound (`max_pool`, the operations') by one and keeps a client for
  // the prober, then starts it. The client kept is the one used last (LIFO), which has a
  // connection: the pool's destruction takes it first to end the sessions. Called once,
  // before any operation.
  void StartProber(uint32_t max_pool) {
    WriterLock lock(mu_);
    if (!pool_) return;
    if (max_pool != std::numeric_limits<uint32_t>::max()) mongoc_client_pool_max_size(pool_.get(), max_pool + 1);
    prober_client_ = mongoc_client_pool_try_pop(pool_.get());
    if (prober_client_ != nullptr) prober_ = std::thread([this] { Probe(); });
  }

  // Stops the prober (after its selection in progress, at most serverSelectionTimeoutMS),
  // then destroys the pool once no operation holds a client. Idempotent.
  void Close() {
    {
      MutexLock lock(watch_->mu);
      watch_->closing = true;
      watch_->cv.NotifyAll();
    }
    if (prober_.joinable()) prober_.join();
    WriterLock lock(mu_);
    if (pool_ && prober_client_ != nullptr) mongoc_client_pool_push(pool_.get(), prober_client_);
    prober_client_ = nullptr;
    pool_.reset();
  }

 private:
  // A client of the pool: at once when one is free (or the pool may make one), else once one
  // is pushed back; the context's error when it ends first.
  Result<mongoc_client_t*> Pop(const Context& ctx) ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool_.get())) return client;
    CancelWake wake(ctx, free_mu_, free_cv_);
    MutexLock lock(free_mu_);
    ++pop_waiters_;
    mongoc_client_t* client = nullptr;
    Status st = Ok();
    for (;;) {
      if (st = ctx.Err(); !st) break;
      if ((client = mongoc_client_pool_try_pop(pool_.get())) != nullptr) break;
      CountedSleep sleep;
      free_cv_.WaitUntil(lock, ctx.DeadlineOr());
    }
    --pop_waiters_;
    if (client == nullptr) {
      // The wake-up this waiter may have taken belongs to the next one.
      if (pop_waiters_ > 0) free_cv_.NotifyOne();
      return Fail(st.error());
    }
    return client;
  }

  // Gives `client` back to `pool` (pool_) and wakes a waiter for it.
  void Push(mongoc_client_pool_t* pool, mongoc_client_t* client) {
    mongoc_client_pool_push(pool, client);
    MutexLock lock(free_mu_);
    if (pop_waiters_ > 0) free_cv_.NotifyOne();
  }

  // Gives a client popped for the first time the initiator of connections that see the
  // operation's context. Without a minPoolSize (never set here) the pool keeps its clients
  // until it is destroyed, so a client's address names it for the pool's life.
  void Prepare(mongoc_client_t* client) {
    MutexLock lock(prepared_mu_);
    if (prepared_.insert(client).second) mongoc_client_set_stream_initiator(client, &InitiateStream, nullptr);
  }

  // With a context that can end (a deadline or a cancel), waits while no server is known:
  // until one is, the context ends (its error), or serverSelectionTimeoutMS, the driver's
  // own limit, has passed (the error of the prober's selection that failed meanwhile, the
  // driver's words, or kNoServerText when none has failed yet). Without either, the driver
  // selects alone.
  Status AwaitServer(const Context& ctx, mongoc_client_t* client) {
    // The events say at no cost that a server takes the operation; only when they do not
    // is the driver's description copied and looked at.
    if (watch_->selectable.load(std::memory_order_acquire)) return Ok();
    if (!ctx.Deadline() && !ctx.StopToken().stop_possible()) return Ok();
    if (ServerKnown(client)) return Ok();
    const int32_t budget_ms = mongoc_uri_get_option_as_int32(
        mongoc_client_get_uri(client), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultServerSelectionMs);
    const auto limit = Context::Clock::now() + std::chrono::milliseconds(budget_ms);
    CancelWake wake(ctx, watch_->mu, watch_->cv);
    {
      MutexLock lock(watch_->mu);
      ++watch_->awaiting;
      ++watch_->arrivals;
      watch_->cv.NotifyAll();
    }
    Status result = Ok();
    for (;;) {
      uint64_t seen = 0;
      {
        MutexLock lock(watch_->mu);
        seen = watch_->changes;
      }
      // The driver's description is read without `mu` held (see OnTopologyChanged); a
      // change meanwhile shows in `changes`, so the wait below does not miss it.
      if (ServerKnown(client)) break;
      MutexLock lock(watch_->mu);
      if (result = ctx.Err(); !result) break;
      if (Context::Clock::now() >= limit) {
        result = watch_->probe_error.empty() ? Fail(std::string(kNoServerText)) : Fail(watch_->probe_error);
        break;
      }
      if (watch_->changes == seen) {
        CountedSleep sleep;
        watch_->cv.WaitUntil(lock, ctx.DeadlineOr(limit));
      }
    }
    MutexLock lock(watch_->mu);
    --watch_->awaiting;
    return result;
  }

  static bool ServerKnown(mongoc_client_t* client) {
    std::size_t n = 0;
    mongoc_server_description_t** known = mongoc_client_get_server_descriptions(client, &n);
    mongoc_server_descriptions_destroy_all(known, n);
    return n > 0;
  }

  // The prober's thread: while an operation waits for a server, runs the driver's server
  // selection (it requests a check and waits for a server, at most serverSelectionTimeoutMS),
  // then lets the waiters look. It selects again at once for waiters that came during a
  // selection, else only once the topology changed again or a new waiter came (the waiters
  // that were there before it began give up when it fails: their limits are no later).
  void Probe() {
    for (;;) {
      uint64_t arrivals = 0;
      {
        MutexLock lock(watch_->mu);
        while (!watch_->closing && watch_->awaiting == 0) watch_->cv.Wait(lock);
        if (watch_->closing) return;
        watch_->probe_error.clear();  // an error of an earlier outage says nothing of this one
        arrivals = watch_->arrivals;
      }
      bson_error_t error{};
      mongoc_server_description_t* selected = mongoc_client_select_server(prober_client_, false, nullptr, &error);
      if (selected != nullptr) mongoc_server_description_destroy(selected);
      MutexLock lock(watch_->mu);
      watch_->probe_error = selected != nullptr ? std::string() : std::string(error.message);
      const uint64_t changes = ++watch_->changes;
      watch_->cv.NotifyAll();
      while (!watch_->closing && watch_->awaiting > 0 && watch_->arrivals == arrivals && watch_->changes == changes) {
        watch_->cv.Wait(lock);
      }
    }
  }

  const std::unique_ptr<ServerWatch> watch_;  // before pool_: it outlives it
  SharedMutex mu_;
  PoolPtr pool_ ABSL_GUARDED_BY(mu_);
  // Set before the prober's thread starts; used by that thread alone, and by Close once
  // it has ended.
  mongoc_client_t* prober_client_ = nullptr;
  Mutex free_mu_;
  CondVar free_cv_;  // a client was pushed back, or a waiter's context was cancelled
  int pop_waiters_ ABSL_GUARDED_BY(free_mu_) = 0;
  Mutex prepared_mu_;
  std::unordered_set<mongoc_client_t*> prepared_ ABSL_GUARDED_BY(prepared_mu_);
  std::thread prober_;  // last: started once the members above exist
};

Result<Value> FindOneByID(const Context& ctx, const Collection& coll, const std::string& id) {
  auto filter = IDFilter(id);
  auto opts = ReadOptions(ctx);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  Result<Value> result = Fail(NoDocumentsError());
  auto st = coll.WithHandle(ctx, [&](mongoc_collection_t* c) -> Status {
    CursorPtr cursor(mongoc_collection_find_with_opts(c, filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    if (mongoc_cursor_next(cursor.get(), &doc)) {
      result = BsonToValue(doc);
      return Ok();
    }
    bson_error_t error{};
    if (mongoc_cursor_error(cursor.get(), &error)) return Fail(DriverError(error));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

Result<std::vector<Value>> Aggregate(const Context& ctx, const Collection& coll, const std::vector<Value>& pipeline,
                                     bool allow_disk_use) {
  Value stages = Value::object();
  stages["pipeline"] = Value::array();
  for (const auto& stage : pipeline) stages["pipeline"].push_back(stage);
  auto pipeline_bson = ValueToBson(stages);
  if (!pipeline_bson) return Fail(pipeline_bson.error());
  auto opts = ReadOptions(ctx);
  if (allow_disk_use) BSON_APPEND_BOOL(opts.get(), "allowDiskUse", true);
  std::vector<Value> docs;
  auto st = coll.WithHandle(ctx, [&](mongoc_collection_t* c) -> Status {
    CursorPtr cursor(mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, pipeline_bson->get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      auto v = BsonToValue(doc);
      if (!v) return Fail(v.error());
      docs.push_back(std::move(*v));
    }
    bson_error_t error{};
    if (mongoc_cursor_error(cursor.get(), &error)) return Fail(DriverError(error));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return docs;
}

}  // namespace detail

Status Collection::WithHandle(const Context& ctx, const std::function<Status(_mongoc_collection_t*)>& fn) const {
  if (!pool_) return Fail(Disconnected());
  return pool_->With(ctx, [&](mongoc_client_t* client) -> Status {
    CollectionPtr coll(mongoc_client_get_collection(client, db_.c_str(), name_.c_str()));
    if (!coll) return Failf("mongo: cannot open collection {}.{}", db_, name_);
    return fn(coll.get());
  });
}

mongodb::Collection Client::Collection(std::string database, std::string collection) const {
  return mongodb::Collection(pool_, std::move(database), std::move(collection));
}

Status Client::Ping(const Context& ctx) const {
  return pool_->With(ctx, [&](mongoc_client_t* client) -> Status {
    BsonPtr cmd(BCON_NEW("ping", BCON_INT32(1)));
    Reply reply;
    bson_error_t error{};
    if (!mongoc_client_command_simple(client, "admin", cmd.get(), mongoc_client_get_read_prefs(client), &reply.doc,
                                      &error)) {
      return Fail(DriverError(error));
    }
    return Ok();
  });
}

DriverSettings Client::Settings() const {
  DriverSettings s;
  (void)pool_->With(Context::Background(), [&](mongoc_client_t* client) -> Status {
    const mongoc_uri_t* uri = mongoc_client_get_uri(client);
    s.heartbeat_frequency_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, 0);
    s.max_idle_time_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, 0);
    s.max_pool_size_uri = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 0);
    return Ok();
  });
  return s;
}

Result<Built<std::shared_ptr<Client>>> NewMongoDB(const config::Mongo& cfg) {
  static std::once_flag init;
  std::call_once(init, [] {
    mongoc_init();
    // The driver's own messages go to the service's logger instead of standard error.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          // The driver reports at debug level the stream initiator that Pool sets on each
          // client it pops for the first time: this connector's own doing, not news.
          if (level == MONGOC_LOG_LEVEL_DEBUG && std::string_view(message) == kOwnInitiatorText) return;
          if (level <= MONGOC_LOG_LEVEL_ERROR) {
            logger::Errorf("mongo driver {}: {}", domain, message);
          } else if (level == MONGOC_LOG_LEVEL_WARNING) {
            logger::Warnf("mongo driver {}: {}", domain, message);
          } else {
            logger::Debugf("mongo driver {}: {}", domain, message);
          }
        },
        nullptr);
  });

  bson_error_t error{};
  UriPtr uri(mongoc_uri_new_with_error(cfg.Addr.c_str(), &error));
  if (!uri) return Fail(DriverError(error));

  const int32_t heartbeat_ms =
      cfg.HeartbeatInterval == 0 ? kDefaultHeartbeatMs : static_cast<int32_t>(cfg.HeartbeatInterval) * 1000;
  if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS, heartbeat_ms)) {
    return Failf("mongo: cannot set heartbeatFrequencyMS to {}", heartbeat_ms);
  }
  const int32_t idle_ms = static_cast<int32_t>(cfg.MaxConnIdleTime) * 1000;
  if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, idle_ms)) {
    return Failf("mongo: cannot set maxIdleTimeMS to {}", idle_ms);
  }
  // The pool's bound is a uint32; 0 (no bound) and larger values become its maximum.
  const uint32_t max_pool = cfg.PoolSize == 0 || cfg.PoolSize > std::numeric_limits<uint32_t>::max()
                                ? std::numeric_limits<uint32_t>::max()
                                : static_cast<uint32_t>(cfg.PoolSize);
  const int32_t uri_pool = static_cast<int32_t>(std::min<uint64_t>(max_pool, std::numeric_limits<int32_t>::max()));
  if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, uri_pool)) {
    return Failf("mongo: cannot set maxPoolSize to {}", uri_pool);
  }

  // The connector makes the TLS connections itself (context_stream.h), from the options a
  // TLS stream takes; these two live only in the driver's own connections.
  for (const char* option : {MONGOC_URI_TLSDISABLEOCSPENDPOINTCHECK, MONGOC_URI_TLSDISABLECERTIFICATEREVOCATIONCHECK}) {
    if (mongoc_uri_get_option_as_bool(uri.get(), option, false)) {
      logger::Warnf("mongo: {} is not applied: certificates are checked for revocation", option);
    }
  }

  PoolPtr pool(mongoc_client_pool_new(uri.get()));
  if (!pool) return Fail("mongo: cannot create the client pool");
  if (!mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2)) {
    return Fail("mongo: cannot set the error API version");
  }
  mongoc_client_pool_max_size(pool.get(), max_pool);
  // Before the first client is popped (the monitor starts then), so no event is missed.
  auto watch = std::make_unique<detail::ServerWatch>();
  {
    std::unique_ptr<mongoc_apm_callbacks_t, decltype(&mongoc_apm_callbacks_destroy)> callbacks(
        mongoc_apm_callbacks_new(), &mongoc_apm_callbacks_destroy);
    mongoc_apm_set_topology_changed_cb(callbacks.get(), &OnTopologyChanged);
    if (!mongoc_client_pool_set_apm_callbacks(pool.get(), callbacks.get(), watch.get())) {
      return Fail("mongo: cannot set the topology callbacks");
    }
  }

  auto shared = std::make_shared<detail::Pool>(std::move(pool), std::move(watch));
  auto client = std::make_shared<Client>(shared);
  // Destroying a libmongoc pool ends its sessions and closes its sockets; it reports no
  // error, so there is nothing to log here.
  ReleaseFunc release = Once([shared] { shared->Close(); });

  if (auto st = client->Ping(Context::Background()); !st) {
    release();
    return Fail(st.error());
  }
  shared->StartProber(max_pool);
  return Built<std::shared_ptr<Client>>{std::move(client), std::move(release)};
}

void detail::RenameKey(Value& value, std::string_view from, std::string_view to) {
  auto it = value.find(from);
  if (it == value.end()) return;
  Value moved = std::move(*it);
  value.erase(it);
  value[std::string(to)] = std::move(moved);
}

Value& ConvertKeyUnderlineID(Value& value) {
  if (value.is_object()) {
    for (auto& item : value.items()) ConvertKeyUnderlineID(item.value());
    detail::RenameKey(value, "_id", "id");
  } else if (value.is_array()) {
    for (auto& element : value) ConvertKeyUnderlineID(element);
  }
  return value;
}

Value& ConvertKeyID(Value& value) {
  if (!value.is_object()) return ConvertKeyUnderlineID(value);
  for (auto& item : value.items()) ConvertKeyUnderlineID(item.value());
  detail::RenameKey(value, "id", "_id");
  return value;
}

Result<int64_t> FindCount(const Context& ctx, const Collection& coll, std::vector<Value> pipeline) {
  pipeline.push_back(Value{{"$count", "count"}});
  auto docs = detail::Aggregate(ctx, coll, pipeline, false);
  if (!docs) return Fail(docs.error());
  for (const auto& doc : *docs) {
    QueryCount count;
    if (auto st = json::FromValue(doc, count); !st) return Fail(st.error());
    if (count.Count) return *count.Count;
  }
  return 0;
}

Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Value document) {
  ConvertKeyID(document);
  auto doc = ValueToBson(document);
  if (!doc) return Fail(doc.error());
  InsertOneResult result;
  if (auto it = document.find("_id"); it != document.end()) {
    result.InsertedID = *it;
  } else {
    // Generate the id here so that it can be reported.
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    BsonPtr with_id(bson_new());
    BSON_APPEND_OID(with_id.get(), "_id", &oid);
    bson_concat(with_id.get(), doc->get());
    *doc = std::move(with_id);
    result.InsertedID = Value{{"$oid", std::string(hex)}};
  }
  auto st = coll.WithHandle(ctx, [&](mongoc_collection_t* c) -> Status {
    Reply reply;
    bson_error_t error{};
    if (!mongoc_collection_insert_one(c, doc->get(), nullptr, &reply.doc, &error)) return Fail(DriverError(error));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                const Value& fields) {
  return RunUpdate(ctx, coll, UpdateKind::kOne, Value{{"_id", id}}, Value{{"$set", fields}}, nullptr);
}

Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, const std::string& id,
                                 const Value& document) {
  return RunUpdate(ctx, coll, UpdateKind::kReplace, Value{{"_id", id}}, document, nullptr);
}

Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id) {
  return RunDelete(ctx, coll, Value{{"_id", id}}, false);
}

Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Value& filter) {
  return RunDelete(ctx, coll, filter, true);
}

Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Value& fields) {
  return RunUpdate(ctx, coll, UpdateKind::kMany, Value::object(), Value{{"$set", fields}}, nullptr);
}

Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Value& filter, const Value& update) {
  return RunUpdate(ctx, coll, UpdateKind::kMany, filter, update, nullptr);
}

Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Value& filter,
                                          const Value& update, const UpdateOptions& options) {
  return RunUpdate(ctx, coll, UpdateKind::kMany, filter, update, &options);
}

}  // namespace morvath::mongodb
