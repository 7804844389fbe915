/*
 * Gives the service its document operations by handing each one to the matching helper in the
 * mongodb namespace and passing errors back as they came. Reads fill a caller's Value, while most
 * writes reduce the helper's result to a plain Status. InsertMany is the exception: it converts
 * the documents to BSON itself and calls the driver on a handle borrowed from the collection. No
 * state is kept between calls.
 */
#include "internal/app/model/model/facade.h"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <utility>

#include "service/init/mongodb/bson_value.h"

namespace morvath::app::model {

std::string NewObjectIDHex() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // Holds 24 hex digits plus the terminating zero that bson_oid_to_string writes; the returned
  // string takes only the digits.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string(hex, 24);
}

Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& coll, std::vector<Value>& result,
                             const std::vector<Value>& pipeline) {
  // Reads into a local list so that `result` keeps its old content on an error; on success it is
  // replaced, not appended to.
  std::vector<Value> documents;
  if (auto st = mongodb::FindPipeline(ctx, coll, documents, pipeline); !st) return Fail(st.error());
  result = std::move(documents);
  return static_cast<int64_t>(result.size());
}

Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& coll, const std::vector<Value>& pipeline) {
  return mongodb::FindCount(ctx, coll, pipeline);
}

// Unlike FindPipeline, passes `result` straight to the helper, so what it holds after an error is
// decided there.
Result<int64_t> Query(const Context& ctx, const mongodb::Collection& coll, std::vector<Value>& result,
                      const Value& query) {
  return mongodb::FindFilterOld(ctx, coll, result, query);
}

Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& coll, std::vector<Value>& result,
                           const Value& query) {
  return mongodb::FindFilterLimitOld(ctx, coll, result, query);
}

Status Get(const Context& ctx, const mongodb::Collection& coll, const std::string& id, Value& result) {
  return mongodb::FindByID(ctx, coll, result, id);
}

Status Create(const Context& ctx, const mongodb::Collection& coll, Value document) {
  // The generated id is plain text here, whereas InsertMany wraps it in "$oid". A document that is
  // not an object is passed on without one.
  if (document.is_object() && !document.contains("_id")) document["_id"] = NewObjectIDHex();
  auto r = mongodb::SaveOne(ctx, coll, std::move(document));
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {
// Drops the value of a successful write, so callers of the functions below learn only success or
// the error.
template <class T>
Status Done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Frees the driver's reply on every way out of the insert, failure included.
struct ReplyDoc {
  bson_t doc = BSON_INITIALIZER;
  ~ReplyDoc() { bson_destroy(&doc); }
};
}  // namespace

Status Update(const Context& ctx, const mongodb::Collection& coll, const std::string& id, const Value& document) {
  return Done(mongodb::UpdateByID(ctx, coll, id, document));
}

Status UpdateAll(const Context& ctx, const mongodb::Collection& coll, const Value& document) {
  return Done(mongodb::UpdateAll(ctx, coll, document));
}

Status Replace(const Context& ctx, const mongodb::Collection& coll, const std::string& id, const Value& document) {
  return Done(mongodb::ReplaceByID(ctx, coll, id, document));
}

Status Delete(const Context& ctx, const mongodb::Collection& coll, const std::string& id) {
  return Done(mongodb::DeleteByID(ctx, coll, id));
}

Status DeleteMany(const Context& ctx, const mongodb::Collection& coll, const Value& condition) {
  return Done(mongodb::DeleteMany(ctx, coll, condition));
}

Status UpdateMany(const Context& ctx, const mongodb::Collection& coll, const Value& condition, const Value& update) {
  return Done(mongodb::UpdateMany(ctx, coll, condition, update));
}

Status UpdateManyWithOption(const Context& ctx, const mongodb::Collection& coll, const Value& condition,
                            const Value& update, const mongodb::UpdateOptions& options) {
  return Done(mongodb::UpdateManyWithOption(ctx, coll, condition, update, options));
}

Result<InsertManyResult> InsertMany(const Context& ctx, const mongodb::Collection& coll, std::vector<Value> documents) {
  InsertManyResult result;
  // `bsons` only borrows the pointers that `owned` keeps alive, so `owned` must last until the
  // insert returns.
  std::vector<mongodb::BsonPtr> owned;
  // Pointers to the struct itself: the typedef bson_t carries the type's 128-byte alignment,
  // which a template argument would drop with a warning; a pointer needs no such alignment.
  std::vector<const _bson_t*> bsons;
  for (auto& document : documents) {
    // The ids are made here, not by the driver, so that they can be returned.
    if (document.is_object() && !document.contains("_id")) document["_id"] = Value{{"$oid", NewObjectIDHex()}};
    auto b = mongodb::ValueToBson(document);
    // All conversions finish before the insert starts, so one bad document means nothing is sent.
    if (!b) return Fail(b.error());
    // A document that is not an object adds an empty Value, which keeps the ids aligned with the
    // input.
    result.InsertedIDs.push_back(document.is_object() ? document["_id"] : Value());
    // The pointer must be taken before the next line moves ownership out of `b`.
    bsons.push_back(b->get());
    owned.push_back(std::move(*b));
  }
  auto st = coll.WithHandle(ctx, [&](mongoc_collection_t* c) -> Status {
    ReplyDoc reply;
    bson_error_t error{};
    // Without options the driver inserts in order and stops at the first failure: if the third of
    // five documents is rejected, the first two stay stored, yet the caller gets only the error
    // and no ids.
    if (!mongoc_collection_insert_many(c, bsons.data(), bsons.size(), nullptr, &reply.doc, &error)) {
      return Fail(std::string(error.message));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace morvath::app::model
