// The model record: the holder of the store and engine clients.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::mongodb {
class Client;
class Collection;
struct UpdateOptions;
}  // namespace morvath::mongodb
namespace morvath::redisdb {
class Client;
}
namespace morvath::zeebe {
class Client;
}

namespace morvath::app::model {

struct EventHandlerMongo;  // facade.h
struct InsertManyResult;   // facade.h

// Documents read by a query, and the count the query asked for (0 unless counted).
struct QueryDocuments {
  int64_t Count = 0;
  std::vector<Value> Documents;
};

// Built once at start and shared read-only by every task afterwards.
struct PreData {
  std::shared_ptr<mongodb::Client> DB;
  std::shared_ptr<redisdb::Client> RedisDB;
  std::shared_ptr<zeebe::Client> ZBClient;

  // The document facade on the database `database` (a project id): the methods without
  // "Any" work on the collection "report", those with "Any" on `collection`. They fail
  // when DB is not set. Safe for concurrent use.
  Result<QueryDocuments> Query(const Context& ctx, const std::string& database, const Value& query) const;
  Result<QueryDocuments> QueryAny(const Context& ctx, const std::string& database, const std::string& collection,
                                  const Value& query) const;
  Result<QueryDocuments> QueryLimit(const Context& ctx, const std::string& database, const Value& query) const;
  Result<QueryDocuments> QueryLimitAny(const Context& ctx, const std::string& database, const std::string& collection,
                                       const Value& query) const;
  Result<Value> Get(const Context& ctx, const std::string& database, const std::string& id) const;
  Result<Value> GetAny(const Context& ctx, const std::string& database, const std::string& collection,
                       const std::string& id) const;
  Status Create(const Context& ctx, const std::string& database, const Value& document) const;
  Status CreateAny(const Context& ctx, const std::string& database, const std::string& collection,
                   const Value& document) const;
  Status Update(const Context& ctx, const std::string& database, const std::string& id, const Value& document) const;
  Status UpdateAny(const Context& ctx, const std::string& database, const std::string& collection,
                   const std::string& id, const Value& document) const;
  Status UpdateAllAny(const Context& ctx, const std::string& database, const std::string& collection,
                      const Value& document) const;
  Status Replace(const Context& ctx, const std::string& database, const std::string& id, const Value& document) const;
  Status ReplaceAny(const Context& ctx, const std::string& database, const std::string& collection,
                    const std::string& id, const Value& document) const;
  Status Delete(const Context& ctx, const std::string& database, const std::string& id) const;
  Status DeleteAny(const Context& ctx, const std::string& database, const std::string& collection,
                   const std::string& id) const;
  Status DeleteMany(const Context& ctx, const std::string& database, const Value& condition) const;
  // Count is the number of documents read.
  Result<QueryDocuments> FindPipeline(const Context& ctx, const std::string& database,
                                      const std::vector<Value>& pipeline) const;
  Result<QueryDocuments> FindPipelineAny(const Context& ctx, const std::string& database, const std::string& collection,
                                         const std::vector<Value>& pipeline) const;
  Result<std::vector<EventHandlerMongo>> FindPipelineHandler(const Context& ctx, const std::string& database,
                                                             const std::string& collection,
                                                             const std::vector<Value>& pipeline) const;
  Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection,
                            const std::vector<Value>& pipeline) const;
  Result<InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const std::string& database,
                                                  const std::string& collection,
                                                  const std::vector<Value>& documents) const;
  Status UpdateMany(const Context& ctx, const std::string& database, const std::string& collection,
                    const Value& condition, const Value& update) const;
  Status UpdateManyWithOption(const Context& ctx, const std::string& database, const std::string& collection,
                              const Value& condition, const Value& update, const mongodb::UpdateOptions& options) const;

  // The document's "id" / "name" must not be used by another record of "report"; `id` is
  // the id of the record being written (empty for a new record).
  Status CheckID(const Context& ctx, const std::string& database, const Value& document, const std::string& id) const;
  Status CheckName(const Context& ctx, const std::string& database, const Value& document, const std::string& id) const;
};

}  // namespace morvath::app::model
