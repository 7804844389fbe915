// The document facade methods of the model record.
#include <utility>

#include "internal/app/model/model/facade.h"
#include "internal/app/model/model/pre_data.h"
#include "service/init/mongodb/mongodb.h"

namespace morvath::app::model {
namespace {

// Runs each facade call as one free function of the model namespace, in most cases on a collection
// handle opened for that call, and passes its result or error back. Calls that take no collection
// name use "report", either by forwarding to their "Any" counterpart or by opening it directly.
// Reads that yield QueryDocuments run through Documents and status-only writes through On; the
// rest check the handle themselves. The uniqueness checks sit one level higher: they go through
// Query and compare the record found with the one being written. The only shared state is the DB
// pointer, which is read and not changed.
constexpr const char* kReport = "report";

// Turns an unset client into an error result, so callers can pass the outcome straight to
// Documents or On without testing DB first.
Result<mongodb::Collection> Open(const std::shared_ptr<mongodb::Client>& db, const std::string& database,
                                 const std::string& collection) {
  if (!db) return Fail("mongo: client is not set");
  return db->Collection(database, collection);
}

// Runs `read` on an opened collection and packs its two outputs together: `read` appends to the
// vector it is given and returns the count or an error. A failed open is returned before `read` is
// called.
template <class Fn>
Result<QueryDocuments> Documents(const Result<mongodb::Collection>& coll, Fn&& read) {
  if (!coll) return Fail(coll.error());
  QueryDocuments out;
  auto count = read(*coll, out.Documents);
  // A failed read drops `out`, so a caller gets no documents that were collected before the error.
  if (!count) return Fail(count.error());
  out.Count = *count;
  return out;
}

// The write counterpart of Documents: an open error is returned as the status and `write` does not
// run; otherwise its status is the result.
template <class Fn>
Status On(const Result<mongodb::Collection>& coll, Fn&& write) {
  if (!coll) return Fail(coll.error());
  return write(*coll);
}

// The text a "%s" gives a value: a text itself, anything else its JSON.
std::string Text(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Shared by CheckID and CheckName: `key` of the document must not be used by a record
// other than `id`.
Status CheckUnique(const PreData& self, const Context& ctx, const std::string& database, const Value& document,
                   const std::string& id, const char* key, const char* taken_new, const char* taken_other) {
  // A document without the key has nothing to compare and passes, for instance a partial update
  // that leaves the name out. The test must also come before the const lookup below, which cannot
  // insert a missing key.
  if (!document.is_object() || !document.contains(key)) return Ok();
  const Value& value = document[key];
  Value query = Value::object();
  // Builds the nested object in one step: for key "name" and value "A" the query becomes
  // {"filter": {"name": "A"}}.
  query["filter"][key] = value;
  auto found = self.Query(ctx, database, query);
  if (!found) return Fail(found.error());
  if (found->Documents.empty()) return Ok();
  // A new record has no id of its own, so any match is a conflict. The message is a parameter,
  // hence fmt::runtime instead of a format string checked at compile time; Text keeps quotes away
  // from a string value, so "A" is shown as A.
  if (id.empty()) return Fail(fmt::format(fmt::runtime(taken_new), Text(value)));
  const Value& first = found->Documents.front();
  // find is called only on an object. The condition below tests is_object and end() before it
  // dereferences the iterator, and that order has to stay.
  auto match_id = first.is_object() ? first.find("id") : first.end();
  if (!first.is_object() || match_id == first.end() || !match_id->is_string()) {
    return Fail("查询到相关历史数据.id格式类型不正确");
  }
  // A match may be the record itself. When record "7" is saved with its name unchanged, the query
  // finds "7" and the check passes; a match with id "9" is refused.
  if (match_id->get<std::string>() != id) return Fail(fmt::format(fmt::runtime(taken_other), Text(value)));
  return Ok();
}

}  // namespace

Result<QueryDocuments> PreData::Query(const Context& ctx, const std::string& database, const Value& query) const {
  return QueryAny(ctx, database, kReport, query);
}

Result<QueryDocuments> PreData::QueryAny(const Context& ctx, const std::string& database, const std::string& collection,
                                         const Value& query) const {
  return Documents(Open(DB, database, collection), [&](const mongodb::Collection& c, std::vector<Value>& out) {
    // The model:: prefix is required: inside a member function a plain Query would find the member
    // of that name and not the free function.
    return model::Query(ctx, c, out, query);
  });
}

Result<QueryDocuments> PreData::QueryLimit(const Context& ctx, const std::string& database, const Value& query) const {
  return QueryLimitAny(ctx, database, kReport, query);
}

// Differs from QueryAny only in the free function it calls; Count and the errors travel the same
// way through Documents.
Result<QueryDocuments> PreData::QueryLimitAny(const Context& ctx, const std::string& database,
                                              const std::string& collection, const Value& query) const {
  return Documents(Open(DB, database, collection), [&](const mongodb::Collection& c, std::vector<Value>& out) {
    return model::QueryLimit(ctx, c, out, query);
  });
}

Result<Value> PreData::Get(const Context& ctx, const std::string& database, const std::string& id) const {
  return GetAny(ctx, database, kReport, id);
}

Result<Value> PreData::GetAny(const Context& ctx, const std::string& database, const std::string& collection,
                              const std::string& id) const {
  auto coll = Open(DB, database, collection);
  if (!coll) return Fail(coll.error());
  // Starts as an empty object that model::Get fills in place. On failure the error is returned, so
  // the empty object does not reach the caller as if it were a record.
  Value document = Value::object();
  if (auto st = model::Get(ctx, *coll, id, document); !st) return Fail(st.error());
  return document;
}

Status PreData::Create(const Context& ctx, const std::string& database, const Value& document) const {
  return CreateAny(ctx, database, kReport, document);
}

Status PreData::CreateAny(const Context& ctx, const std::string& database, const std::string& collection,
                          const Value& document) const {
  // The lambda may capture by reference because On calls it before returning. The handle from Open
  // is a temporary that lives until the end of this statement, which covers the whole call;
  // neither may be kept for later use.
  return On(Open(DB, database, collection),
            [&](const mongodb::Collection& c) { return model::Create(ctx, c, document); });
}

Status PreData::Update(const Context& ctx, const std::string& database, const std::string& id,
                       const Value& document) const {
  return UpdateAny(ctx, database, kReport, id, document);
}

Status PreData::UpdateAny(const Context& ctx, const std::string& database, const std::string& collection,
                          const std::string& id, const Value& document) const {
  return On(Open(DB, database, collection),
            [&](const mongodb::Collection& c) { return model::Update(ctx, c, id, document); });
}

// Takes no id and no condition, so nothing here narrows the write to particular documents of the
// collection.
Status PreData::UpdateAllAny(const Context& ctx, const std::string& database, const std::string& collection,
                             const Value& document) const {
  return On(Open(DB, database, collection),
            [&](const mongodb::Collection& c) { return model::UpdateAll(ctx, c, document); });
}

Status PreData::Replace(const Context& ctx, const std::string& database, const std::string& id,
                        const Value& document) const {
  return ReplaceAny(ctx, database, kReport, id, document);
}

// Goes to model::Replace with the same arguments UpdateAny gives to model::Update; the two differ
// only in that call.
Status PreData::ReplaceAny(const Context& ctx, const std::string& database, const std::string& collection,
                           const std::string& id, const Value& document) const {
  return On(Open(DB, database, collection),
            [&](const mongodb::Collection& c) { return model::Replace(ctx, c, id, document); });
}

Status PreData::Delete(const Context& ctx, const std::string& database, const std::string& id) const {
  return DeleteAny(ctx, database, kReport, id);
}

Status PreData::DeleteAny(const Context& ctx, const std::string& database, const std::string& collection,
                          const std::string& id) const {
  return On(Open(DB, database, collection), [&](const mongodb::Collection& c) { return model::Delete(ctx, c, id); });
}

// Opens "report" itself since there is no variant with a collection name. The condition is passed
// on as it is, an empty one included.
Status PreData::DeleteMany(const Context& ctx, const std::string& database, const Value& condition) const {
  return On(Open(DB, database, kReport),
            [&](const mongodb::Collection& c) { return model::DeleteMany(ctx, c, condition); });
}

Result<QueryDocuments> PreData::FindPipeline(const Context& ctx, const std::string& database,
                                             const std::vector<Value>& pipeline) const {
  return FindPipelineAny(ctx, database, kReport, pipeline);
}

Result<QueryDocuments> PreData::FindPipelineAny(const Context& ctx, const std::string& database,
                                                const std::string& collection,
                                                const std::vector<Value>& pipeline) const {
  return Documents(Open(DB, database, collection), [&](const mongodb::Collection& c, std::vector<Value>& out) {
    return model::FindPipeline(ctx, c, out, pipeline);
  });
}

Result<std::vector<EventHandlerMongo>> PreData::FindPipelineHandler(const Context& ctx, const std::string& database,
                                                                    const std::string& collection,
                                                                    const std::vector<Value>& pipeline) const {
  auto coll = Open(DB, database, collection);
  if (!coll) return Fail(coll.error());
  std::vector<EventHandlerMongo> handlers;
  // Only the error of `r` is used here; on success the filled vector is the result. Documents does
  // not fit, because the elements are EventHandlerMongo and not Value.
  if (auto r = model::FindPipelineStruct(ctx, *coll, handlers, pipeline); !r) return Fail(r.error());
  return handlers;
}

// Works on a collection the caller has already opened, so DB is not consulted and the unset-client
// error cannot arise here.
Result<int64_t> PreData::FindCount(const Context& ctx, const mongodb::Collection& collection,
                                   const std::vector<Value>& pipeline) const {
  return model::FindCount(ctx, collection, pipeline);
}

Result<InsertManyResult> PreData::SaveManyWithoutConvert(const Context& ctx, const std::string& database,
                                                         const std::string& collection,
                                                         const std::vector<Value>& documents) const {
  auto coll = Open(DB, database, collection);
  if (!coll) return Fail(coll.error());
  // InsertMany already returns the Result type this method promises, so its value and its error
  // both pass through unchanged.
  return model::InsertMany(ctx, *coll, documents);
}

Status PreData::UpdateMany(const Context& ctx, const std::string& database, const std::string& collection,
                           const Value& condition, const Value& update) const {
  return On(Open(DB, database, collection),
            [&](const mongodb::Collection& c) { return model::UpdateMany(ctx, c, condition, update); });
}

Status PreData::UpdateManyWithOption(const Context& ctx, const std::string& database, const std::string& collection,
                                     const Value& condition, const Value& update,
                                     const mongodb::UpdateOptions& options) const {
  return On(Open(DB, database, collection), [&](const mongodb::Collection& c) {
    return model::UpdateManyWithOption(ctx, c, condition, update, options);
  });
}

Status PreData::CheckID(const Context& ctx, const std::string& database, const Value& document,
                        const std::string& id) const {
  // Both messages are the same, so a taken id reads alike for a new record and for an existing
  // one.
  return CheckUnique(*this, ctx, database, document, id, "id", "编号{}已被占用", "编号{}已被占用");
}

Status PreData::CheckName(const Context& ctx, const std::string& database, const Value& document,
                          const std::string& id) const {
  // Here the messages differ: the first is used when `id` is empty, the second when the match
  // belongs to another record.
  return CheckUnique(*this, ctx, database, document, id, "name", "名称{}已被占用", "历史数据名称{}已被占用");
}

}  // namespace morvath::app::model
