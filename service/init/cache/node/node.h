// The asset cache: asset records read from Redis, or on a miss from MongoDB and then
// written into Redis together with the model and parent indexes.
//
// Redis layout (all hashes, field = asset id, nothing expires, nothing is removed):
//   <project>/<table>                      the record's JSON text
//   <project>/<model>/model                the same text, per model id ("" included)
//   <project>/<parent>/parent              the same text, per parent asset
// and next to each a "<key>/lock" hash whose field is set to "0" with HSETNX: the data
// field is written only by the call whose HSETNX created the marker, so a record is
// written at most once per hash and never overwritten while its marker exists.
//
// An asset that MongoDB does not have is returned as an empty record and nothing is
// written to Redis: the ids asked for come from outside (broker topics), and an empty
// entry would shadow an asset created later for good.
//
// Reads are counted into `metrics` when one is given: per asset record, the source that
// answered (asset_reads_redis / asset_reads_mongodb) or a failure (asset_read_errors, a
// record that cannot be decoded included).
//
// Stateless and thread-safe; concurrent misses of one asset each read MongoDB and the
// markers let only the first write. Every Redis and MongoDB call is bounded by `ctx`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/init/cache/entity/node.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/client.h"
#include "service/metrics/metrics.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::cache::node {

inline constexpr std::string_view kNodeTable = "node";

// The JSON text of record `id` of `tableName` in `project`: the Redis copy when there is
// one (unvalidated), otherwise the MongoDB document (database `project`, collection
// `tableName`, "_id" renamed to "id" at every depth) after writing it with Set. A Redis
// error other than a miss and a MongoDB error other than no document are returned
// unchanged; a failed Set is "更新缓存数据错误, <Set's error>". A missing document
// gives "{}".
Result<std::string> GetByDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo,
                            const std::string& project, const std::string& tableName, const std::string& id,
                            metrics::Metrics* metrics = nullptr);

// The records `ids` of `tableName` in `project`, one result per id in the order asked, as
// GetByDB gives them; the Redis copies are read in one HMGET round trip and only the ids
// Redis does not hold take GetByDB's MongoDB path. A failed HMGET is every id's error.
std::vector<Result<std::string>> GetManyByDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo,
                                             const std::string& project, const std::string& tableName,
                                             const std::vector<std::string>& ids, metrics::Metrics* metrics = nullptr);

// As GetManyByDB, handing each id's result to `each(i, result)` (i: its index in `ids`) as
// soon as it is known: the Redis copies first, then each MongoDB read as it ends.
void EachByDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo, const std::string& project,
              const std::string& tableName, const std::vector<std::string>& ids, metrics::Metrics* metrics,
              const std::function<void(std::size_t, Result<std::string>)>& each);

// Writes `data` (a map) as JSON into the data hash, the model index and each parent
// index, each guarded by its marker. The first failure ends the call; earlier writes stay.
Status Set(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
           const std::string& id, const Value& data);

// An asset record's text as read decoded into `result`: the read's error, or the decoding
// error unchanged (counted in `metrics` when given; result may then be partly filled).
template <class T = entity::Node>
Status DecodeRecord(const Result<std::string>& text, T& result, metrics::Metrics* metrics) {
  if (!text) return Fail(text.error());
  auto st = json::Unmarshal(*text, result);
  if (!st && metrics != nullptr) metrics->asset_read_errors.Inc();
  return st;
}

// DecodeRecord of each text, in order.
template <class T = entity::Node>
std::vector<Result<T>> DecodeRecords(const std::vector<Result<std::string>>& texts, metrics::Metrics* metrics) {
  std::vector<Result<T>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    T record;
    if (auto st = DecodeRecord(text, record, metrics); !st) {
      out.push_back(Fail(st.error()));
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

// The asset record `id` of `project` (table "node") decoded into `result`; decoding
// errors are returned unchanged (result may then be partly filled).
template <class T = entity::Node>
Status Get(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo, const std::string& project,
           const std::string& id, T& result, metrics::Metrics* metrics = nullptr) {
  return DecodeRecord(GetByDB(ctx, cli, mongo, project, std::string(kNodeTable), id, metrics), result, metrics);
}

// The asset records `ids` of `project` (table "node"), one result per id in the order
// asked: each read as GetManyByDB reads it (one round trip for the Redis copies) and
// decoded as Get decodes it.
template <class T = entity::Node>
std::vector<Result<T>> GetMany(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo,
                               const std::string& project, const std::vector<std::string>& ids,
                               metrics::Metrics* metrics = nullptr) {
  return DecodeRecords<T>(GetManyByDB(ctx, cli, mongo, project, std::string(kNodeTable), ids, metrics), metrics);
}

}  // namespace morvath::cache::node
