// The service's document-store facade: plain functions over one collection handle.
//
// Documents are dynamic Values. Documents read come back with "_id" renamed to "id" at
// every depth; errors of the store and of the query translation come back with their text
// unchanged. Every function is safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/init/mongodb/mongodb.h"
#include "service/init/mongodb/query.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::app::model {

// A workflow event handler record; its id is stored as "_id".
struct EventHandlerMongo {
  std::string ID;
  std::string HandlerName;
  std::string Event;
  std::string Type;
  Value Settings;
};
MORVATH_JSON_RECORD(EventHandlerMongo, MJF("id", ID), MJF("handlerName", HandlerName), MJF("event", Event),
                    MJF("type", Type), MJF("settings", Settings))

struct InsertManyResult {
  std::vector<Value> InsertedIDs;  // the "_id" of each document, in the order given
};

// The 24-digit hexadecimal text of a new object id.
std::string NewObjectIDHex();

// Runs `pipeline` into `result`; returns the number of documents read.
Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& coll, std::vector<Value>& result,
                             const std::vector<Value>& pipeline);

// Runs `pipeline` into records of type T (read from the documents with "_id" renamed to
// "id"); returns 0. `destination` is unchanged on error.
template <class T>
Result<int64_t> FindPipelineStruct(const Context& ctx, const mongodb::Collection& coll, std::vector<T>& destination,
                                   const std::vector<Value>& pipeline) {
  std::vector<Value> documents;
  if (auto st = mongodb::FindPipeline(ctx, coll, documents, pipeline); !st) return Fail(st.error());
  std::vector<T> records(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    if (auto st = json::FromValue(documents[i], records[i]); !st) return Fail(st.error());
  }
  destination = std::move(records);
  return 0;
}

Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& coll, const std::vector<Value>& pipeline);
// The query document translated by FindFilterOld / FindFilterLimitOld; returns its count.
Result<int64_t> Query(const Context& ctx, const mongodb::Collection& coll, std::vector<Value>& result,
                      const Value& query);
Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& coll, std::vector<Value>& result,
                           const Value& query);
// The document whose "_id" is `id`; a missing one is mongodb::NoDocumentsError().
Status Get(const Context& ctx, const mongodb::Collection& coll, const std::string& id, Value& result);
// Stores `document`; one without "_id" gets NewObjectIDHex() (an "id" in it still wins).
Status Create(const Context& ctx, const mongodb::Collection& coll, Value document);
Status Update(const Context& ctx, const mongodb::Collection& coll, const std::string& id, const Value& document);
Status UpdateAll(const Context& ctx, const mongodb::Collection& coll, const Value& document);
Status Replace(const Context& ctx, const mongodb::Collection& coll, const std::string& id, const Value& document);
Status Delete(const Context& ctx, const mongodb::Collection& coll, const std::string& id);
Status DeleteMany(const Context& ctx, const mongodb::Collection& coll, const Value& condition);
Status UpdateMany(const Context& ctx, const mongodb::Collection& coll, const Value& condition, const Value& update);
Status UpdateManyWithOption(const Context& ctx, const mongodb::Collection& coll, const Value& condition,
                            const Value& update, const mongodb::UpdateOptions& options);
// Inserts the documents as they are (no "id"/"_id" conversion); a document without "_id"
// gets a new object id. Writes carry no time limit to the server.
Result<InsertManyResult> InsertMany(const Context& ctx, const mongodb::Collection& coll, std::vector<Value> documents);

}  // namespace morvath::app::model
