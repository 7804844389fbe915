// The MongoDB connector: the one pooled client the service shares and the document
// operations on top of libmongoc.
//
// Documents are dynamic Values (maps of string to Value). The conversion between BSON
// and Value is libbson's relaxed extended JSON (bson_value.h): int32/int64/double become
// numbers (integers stay integers), nested documents maps, arrays lists; an ObjectId is
// the map {"$oid": "<24 hex>"} and a date {"$date": "<ISO-8601 UTC>"} (or
// {"$date": {"$numberLong": "<ms>"}} outside years 1970-9999). The same forms written
// back become an ObjectId or a date again.
//
// Thread-safety: Client, Collection and every operation are safe for concurrent use.
// The id conversions change the Value they are given in place.
//
// Deadlines: every operation first fails with the context's error when the context is
// already done. No wait of an operation looks at its context on an interval: each sleeps
// until its event, the context's cancel (which wakes it), or its deadline.
// Taking a connection from the pool waits until a client is given back, or the context
// ends. Reads (FindByID, FindPipeline, FindCount) send the remaining time as maxTimeMS, so
// the server abandons them; writes carry no time limit to the server. The server is waited
// for on the wire (connecting, the TLS handshake, a reply, room for a large request; over
// plain TCP and over TLS alike) only while the context is live: once it is cancelled or past
// its deadline, the operation returns within 1 s (the wait ends at once; the driver's one
// retry, on a fresh connection still in its handshake, is given 500 ms) with the context's
// error ("context canceled", "context deadline exceeded"), and the connection is dropped,
// never reused (it may hold half a reply); the next operation opens a fresh one
// (context_stream.h). A live context changes nothing: same results, same error texts.
// Server selection: while the pool's monitor knows no server (Unknown: a server that
// did not answer a check or a new connection's handshake), an operation whose context can
// end (a deadline or a cancel) waits for one only while the context is live, and at most
// serverSelectionTimeoutMS, the driver's own limit; then it fails with the driver's last
// selection error (or "No suitable servers found: `serverSelectionTimeoutMS` expired"
// when none is known yet). Meanwhile the client's prober thread runs the driver's own
// selection, so the monitor checks at once, as it would for the operation itself.
// What the context does not bound, and the driver's own limits (or the system's) do:
//   - server selection for a context that can never end (no deadline, no cancel), or while
//     the known servers do not suit the operation (a replica set without primary):
//     serverSelectionTimeoutMS (default 30 s);
//   - resolving the server's host name (the system's resolver);
//   - over TLS, a certificate's OCSP responder that the driver asks during the handshake.
// TLS connections are the connector's own, from the URI's tls options;
// tlsDisableOCSPEndpointCheck and tlsDisableCertificateRevocationCheck are not applied to
// them (a warning says so at start).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/release.h"
#include "service/util/result.h"

// libmongoc's collection handle, used only by Collection::WithHandle.
struct _mongoc_collection_t;

namespace morvath::mongodb {

inline constexpr std::string_view kNoDocumentsText = "mongo: no documents in result";
// The driver found no document; recognised by kind ErrorKind::kMongoNoDocuments.
inline Error NoDocumentsError() { return Error(std::string(kNoDocumentsText), ErrorKind::kMongoNoDocuments); }
inline bool IsNoDocuments(const Error& e) { return e.Is(ErrorKind::kMongoNoDocuments); }

// The result of a count aggregation; "count" is absent when no document carried one.
struct QueryCount {
  std::optional<int64_t> Count;
};
MORVATH_JSON_RECORD(QueryCount, MJF("count", Count))

struct InsertOneResult {
  Value InsertedID;  // the "_id" the document was stored under
};

struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  Value UpsertedID;  // null unless a document was upserted
};

struct DeleteResult {
  int64_t DeletedCount = 0;
};

struct UpdateOptions {
  std::optional<bool> Upsert;
  std::optional<std::vector<Value>> ArrayFilters;
};

// What the driver was configured with, read back from the driver's own URI object.
struct DriverSettings {
  int32_t heartbeat_frequency_ms = 0;
  int32_t max_idle_time_ms = 0;
  int32_t max_pool_size_uri = 0;  // the URI's maxPoolSize after the override (0: not expressible)
};

namespace detail {
class Pool;
}

// A handle on one collection of one database. Cheap to copy; keeps the client's pool
// alive. Operations on a handle whose client was released fail.
class Collection {
 public:
  const std::string& Database() const { return db_; }
  const std::string& Name() const { return name_; }

  // Runs `fn` with a libmongoc collection handle on a connection taken from the pool for
  // the duration of the call (waiting at most until the context's deadline). Used by the
  // document operations; `fn` must not keep the handle.
  Status WithHandle(const Context& ctx, const std::function<Status(_mongoc_collection_t*)>& fn) const;

 private:
  friend class Client;
  Collection(std::shared_ptr<detail::Pool> pool, std::string db, std::string name)
      : pool_(std::move(pool)), db_(std::move(db)), name_(std::move(name)) {}
  std::shared_ptr<detail::Pool> pool_;
  std::string db_;
  std::string name_;
};

// The shared client: one libmongoc client pool (one monitor and one connection pool per
// server). Thread-safe.
class Client {
 public:
  explicit Client(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

  // The handle of collection `collection` in database `database`. Nothing is sent.
  mongodb::Collection Collection(std::string database, std::string collection) const;

  // Sends {ping: 1} to the admin database with the client's read preference.
  Status Ping(const Context& ctx) const;

  DriverSettings Settings() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// Builds the client from `cfg`: the URI `cfg.Addr` with its pool size, heartbeat and idle
// time replaced by PoolSize (0: unbounded), HeartbeatInterval (seconds; 0 means the
// driver's default of 10 s) and MaxConnIdleTime (seconds; 0: never closed for idleness),
// then pings the server. The pool holds one client more than PoolSize, the prober's (it
// opens no connection: server selection only), and its APM callbacks are the connector's
// (topology changes). An invalid URI fails without a release
// function; a failed ping fails after releasing what was built. The release function
// stops the prober (after its selection in progress, at most serverSelectionTimeoutMS)
// and destroys the pool after the operations in flight have finished; later operations
// fail.
Result<Built<std::shared_ptr<Client>>> NewMongoDB(const config::Mongo& cfg);

// Renames "_id" to "id" in every map at every depth, in place; returns `value`. When a
// map holds both, "id" ends up with the value of "_id". Other values are unchanged.
Value& ConvertKeyUnderlineID(Value& value);
// Renames a top-level "id" to "_id" (a map that holds both keeps the value of "id" under
// "_id"), and converts everything below with ConvertKeyUnderlineID; a list has each
// element converted with ConvertKeyUnderlineID. In place; returns `value`.
Value& ConvertKeyID(Value& value);

namespace detail {
// Moves the entry `from` of map `value` to key `to` (replacing an entry there); no-op
// when `from` is absent.
void RenameKey(Value& value, std::string_view from, std::string_view to);
Result<Value> FindOneByID(const Context& ctx, const Collection& coll, const std::string& id);
Result<std::vector<Value>> Aggregate(const Context& ctx, const Collection& coll, const std::vector<Value>& pipeline,
                                     bool allow_disk_use);
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Reads the document whose "_id" equals `id` into `destination` (a Value map or a JSON
// record); a Value gets "_id" renamed to "id" at every depth. A missing document is
// NoDocumentsError().
template <class T>
Status FindByID(const Context& ctx, const Collection& coll, T& destination, const std::string& id) {
  auto doc = detail::FindOneByID(ctx, coll, id);
  if (!doc) return Fail(doc.error());
  if constexpr (std::is_same_v<T, Value>) {
    destination = std::move(*doc);
    ConvertKeyUnderlineID(destination);
    return Ok();
  } else {
    return json::FromValue(*doc, destination);
  }
}

// Runs the aggregation with disk use allowed and reads every result into `destination`
// (a Value list, or a vector of Values or records), with "_id" renamed to "id" in Values.
template <class T>
Status FindPipeline(const Context& ctx, const Collection& coll, T& destination, const std::vector<Value>& pipeline) {
  auto docs = detail::Aggregate(ctx, coll, pipeline, true);
  if (!docs) return Fail(docs.error());
  if constexpr (std::is_same_v<T, Value>) {
    destination = Value::array();
    for (auto& d : *docs) destination.push_back(std::move(d));
    ConvertKeyUnderlineID(destination);
    return Ok();
  } else {
    static_assert(detail::IsVector<T>::value, "FindPipeline needs a Value or a vector destination");
    using Elem = typename T::value_type;
    T out;
    out.reserve(docs->size());
    for (auto& d : *docs) {
      if constexpr (std::is_same_v<Elem, Value>) {
        out.push_back(std::move(ConvertKeyUnderlineID(d)));
      } else {
        Elem e{};
        if (auto st = json::FromValue(d, e); !st) return st;
        out.push_back(std::move(e));
      }
    }
    destination = std::move(out);
    return Ok();
  }
}

// Appends {"$count": "count"} to `pipeline` and returns the count; 0 when nothing matched.
Result<int64_t> FindCount(const Context& ctx, const Collection& coll, std::vector<Value> pipeline);

// Inserts `document` after ConvertKeyID (an ObjectId "_id" is generated when none is given).
Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Value document);
// update one {"_id": id} with {"$set": fields}
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id, const Value& fields);
// replace one {"_id": id} with `document` unchanged
Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, const std::string& id,
                                 const Value& document);
Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id);
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Value& filter);
// update many {} with {"$set": fields}
Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Value& fields);
// update many; `update` carries its own operators
Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Value& filter, const Value& update);
Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Value& filter,
                                          const Value& update, const UpdateOptions& options);

}  // namespace morvath::mongodb
