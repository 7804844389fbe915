// The query translation's semantics and the document facade against the MongoDB test
// server (scripts/stack up mongo).
#include "internal/app/model/model/facade.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "internal/app/model/model/pre_data.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mongodb/query.h"
#include "tests/support/stack_env.h"

namespace morvath::app::model {
namespace {

Value J(const std::string& text) { return Value::parse(text); }

// The text must be a JSON array; each element becomes one document or pipeline stage.
std::vector<Value> Docs(const std::string& text) { return J(text).get<std::vector<Value>>(); }

// The server selection timeout of 3000 ms makes an absent server fail the test after about three
// seconds instead of the driver's much longer default. The option is appended with "/?", so the
// address must not bring a path or options of its own.
config::Mongo Config() {
  config::Mongo cfg;
  cfg.Addr = stack::MongoAddr() + "/?serverSelectionTimeoutMS=3000";
  cfg.PoolSize = 4;
  cfg.HeartbeatInterval = 10;
  cfg.MaxConnIdleTime = 60;
  return cfg;
}

// Gives each test a connected facade and a database of its own. Seed writes documents raw, and the
// query helpers read them back through the facade as lists of ids, which keeps the expectations
// short.
class QueryServerTest : public testing::Test {
 protected:
  // The database is named after the test, for example "query_test_CheckNameAndCheckID", and is the
  // same in each run. TearDown leaves the data in place, so the clearing has to happen here. When
  // the connection fails, the ASSERT ends SetUp and the test body is skipped.
  void SetUp() override {
    auto built = mongodb::NewMongoDB(Config());
    ASSERT_TRUE(built) << "MongoDB test server not reachable (scripts/stack up mongo): " << built.error().Text();
    model_.DB = built->component;
    release_ = built->release;
    db_ = std::string("query_test_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    // The empty object matches each document. These are the collections the tests write to; a test
    // that uses another one must add it here, or a second run would find the documents of the
    // first.
    for (const char* name : {"report", "model", "handler"}) {
      ASSERT_TRUE(model_.DeleteMany(ctx_, db_, Value::object()));
      ASSERT_TRUE(mongodb::DeleteMany(ctx_, Coll(name), Value::object()));
    }
  }
  // Runs even when SetUp failed, in which case release_ was never set; calling an empty function
  // object would throw.
  void TearDown() override {
    if (release_) release_();
  }
  // The default is the collection that the facade's calls without a collection name work on, so
  // Seed(), Coll() and model_.Query() meet in the same place.
  mongodb::Collection Coll(const std::string& name = "report") { return model_.DB->Collection(db_, name); }
  // Stores documents exactly as given ("_id" stays "_id" at every depth).
  void Seed(const std::string& docs, const std::string& collection = "report") {
    auto r = model_.SaveManyWithoutConvert(ctx_, db_, collection, Docs(docs));
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Reads "id", as the facade renames the stored "_id" on the way out. A document without it gives
  // a null entry, so it shows up in the comparison instead of being skipped.
  static std::vector<Value> Ids(const std::vector<Value>& docs) {
    std::vector<Value> ids;
    for (const auto& d : docs) ids.push_back(d.value("id", Value()));
    return ids;
  }
  // The ids read by the query through FindFilterOld (old=true) or FindFilterLimitOld.
  std::vector<Value> QueryIds(const std::string& query, bool old = true) {
    // The flag picks the translation: Query goes through FindFilterOld, QueryLimit through
    // FindFilterLimitOld.
    auto r = old ? model_.Query(ctx_, db_, J(query)) : model_.QueryLimit(ctx_, db_, J(query));
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. After a failure the empty list is returned and the caller's comparison fails as well.
    EXPECT_TRUE(r) << query << ": " << r.error().Text();
    return r ? Ids(r->Documents) : std::vector<Value>{};
  }

  Context ctx_;
  PreData model_;
  ReleaseFunc release_;
  std::string db_;
};

// The documents are stored as b, a, c so that the two orders differ: a missing "sort" orders by
// "_id", while an empty one adds no sort stage. In the last check, descending ids are c, b, a;
// skipping one and taking one leaves b.
TEST_F(QueryServerTest, SortDefaultsToIdAndEmptySortKeepsStoreOrder) {
  Seed(R"([{"_id": "b"}, {"_id": "a"}, {"_id": "c"}])");
  for (bool old : {true, false}) {
    EXPECT_EQ(Value(QueryIds(R"({})", old)), J(R"(["a", "b", "c"])"));
    EXPECT_EQ(Value(QueryIds(R"({"sort": {}})", old)), J(R"(["b", "a", "c"])"));
    EXPECT_EQ(Value(QueryIds(R"({"sort": {"id": -1}, "skip": 1, "limit": 1})", old)), J(R"(["b"])"));
  }
}

TEST_F(QueryServerTest, FilterConditionsAsStored) {
  Seed(R"([{"_id": "1", "name": "x", "model": {"_id": "m1"}, "requestId": "r1", "value": {"bpmnProcessId": "p1"}},
           {"_id": "2", "name": "dropBadValueEmptyArray", "model": {"_id": "m2"}, "requestId": "r2",
            "value": {"bpmnProcessId": "p2"}}])");
  // Document 2 carries the marker text as its name on purpose. An empty "$in" directly under a
  // field is turned into equality with that marker, so the first row finds document 2. Inside
  // "$or" the same condition is dropped instead: the last row keeps only the modelId branch and
  // finds document 1, where a kept marker would have added document 2. An "$or" of empty documents
  // restricts nothing.
  struct {
    const char* query;
    const char* ids;
  } cases[] = {
      {R"({"filter": {"name": {"$in": []}}})", R"(["2"])"},
      {R"({"filter": {"name": {"$in": ["x"]}}})", R"(["1"])"},
      {R"({"filter": {"modelId": "m2"}})", R"(["2"])"},
      {R"({"filter": {"requestId": "r1"}})", R"(["1"])"},
      {R"({"filter": {"value.bpmnProcessId": "p2"}})", R"(["2"])"},
      {R"({"filter": {"id": "1"}})", R"(["1"])"},
      {R"({"filter": {"$or": [{}, {}]}})", R"(["1", "2"])"},
      {R"({"filter": {"$or": [{"modelId": "m1"}, {"name": {"$in": []}}]}})", R"(["1"])"},
  };
  // Both translations must agree on plain filters; they differ only in the grouping, join and
  // counting cases tested further down.
  for (const auto& c : cases) {
    EXPECT_EQ(Value(QueryIds(c.query, true)), J(c.ids)) << c.query;
    EXPECT_EQ(Value(QueryIds(c.query, false)), J(c.ids)) << c.query;
  }
}

TEST_F(QueryServerTest, CountsWithCountAndWithoutBody) {
  Seed(R"([{"_id": "1", "a": 1}, {"_id": "2", "a": 1}, {"_id": "3", "a": 1}, {"_id": "4", "a": 1},
           {"_id": "5", "a": 2}])");
  // The vector is declared inside the loop, so each translation fills an empty one.
  for (bool old : {true, false}) {
    std::vector<Value> docs;
    auto counted = old ? mongodb::FindFilterOld(ctx_, Coll(), docs, J(R"({"filter": {"a": 1}, "withCount": true,
                                                                          "limit": 2})"))
                       : mongodb::FindFilterLimitOld(ctx_, Coll(), docs, J(R"({"filter": {"a": 1}, "withCount": true,
                                                                               "limit": 2})"));
    ASSERT_TRUE(counted) << counted.error().Text();
    // Four documents have a = 1. The count ignores the limit of 2, while the documents read
    // respect it.
    EXPECT_EQ(*counted, 4);
    EXPECT_EQ(Value(Ids(docs)), J(R"(["1", "2"])"));
  }

  // withoutBody: at most "limit" documents in FindFilterOld, every match in FindFilterLimitOld;
  // no documents are read.
  const Value only_count = J(R"({"filter": {"a": 1}, "withoutBody": true, "skip": 1, "limit": 2})");
  // The sentinel shows that the output vector is neither filled nor cleared; an empty vector could
  // not tell "not touched" from "cleared".
  std::vector<Value> untouched = Docs(R"([{"sentinel": true}])");
  auto old = mongodb::FindFilterOld(ctx_, Coll(), untouched, only_count);
  ASSERT_TRUE(old) << old.error().Text();
  // Of four matches, skip 1 leaves three and limit 2 leaves two.
  EXPECT_EQ(*old, 2);
  auto limit = mongodb::FindFilterLimitOld(ctx_, Coll(), untouched, only_count);
  ASSERT_TRUE(limit) << limit.error().Text();
  // The same query counts all four matches here, since this translation counts before the paging.
  EXPECT_EQ(*limit, 4);
  EXPECT_EQ(Value(untouched), J(R"([{"sentinel": true}])"));

  // A format error reads nothing either.
  auto bad = mongodb::FindFilterOld(ctx_, Coll(), untouched, J(R"({"filter": 1})"));
  // The filter is a number, so the call fails on its format and the sentinel must still be there.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "filter格式不正确");
  EXPECT_EQ(Value(untouched), J(R"([{"sentinel": true}])"));
}

TEST_F(QueryServerTest, GroupingWithAndWithoutLeadingProject) {
  Seed(R"([{"_id": "1", "model": "m1", "k": "a", "v": 1}, {"_id": "2", "model": "m1", "k": "a", "v": 2},
           {"_id": "3", "model": "m1", "k": "b", "v": 4}, {"_id": "4", "model": "m2", "k": "a", "v": 8}])");
  // With a grouping, "modelId" matches "model" itself.
  auto grouped = model_.Query(
      ctx_, db_,
      J(R"({"filter": {"modelId": "m1"}, "groupBy": {"k": "$k"}, "groupFields": {"total": {"$sum": "$v"}}})"));
  ASSERT_TRUE(grouped) << grouped.error().Text();
  // Documents 1 and 2 add up to 1 + 2 = 3 for "a", and document 3 gives 4 for "b". Document 4
  // belongs to m2; had the filter not applied, "a" would be 11. The default sort on the group id
  // puts "a" first.
  EXPECT_EQ(Value(grouped->Documents), J(R"([{"id": {"k": "a"}, "total": 3}, {"id": {"k": "b"}, "total": 4}])"));

  // "groupFields" without "groupBy" puts all matches into one group with a null id. Documents 1, 2
  // and 4 have k = "a", hence n = 3. The leading "$project" is applied after the group, where "k"
  // no longer exists, so the result has no "k".
  auto projected = model_.Query(ctx_, db_, J(R"({"filter": {"$lookups": [{"$project": {"k": 1}}], "k": "a"},
                                                 "groupFields": {"n": {"$sum": 1}}})"));
  ASSERT_TRUE(projected) << projected.error().Text();
  EXPECT_EQ(Value(projected->Documents), J(R"([{"id": null, "n": 3}])"));

  auto counted = model_.QueryLimit(
      ctx_, db_, J(R"({"filter": {"$lookups": []}, "groupBy": {"k": "$k"}, "withCount": true, "sort": {"id": -1}})"));
  ASSERT_TRUE(counted) << counted.error().Text();
  // With grouping, the count is the number of groups (a and b), not of the four documents behind
  // them.
  EXPECT_EQ(counted->Count, 2);
  EXPECT_EQ(Value(counted->Documents), J(R"([{"id": {"k": "b"}}, {"id": {"k": "a"}}])"));
}

// A filter on "m.name" can only match once the join has created "m", so whether documents are
// found tells on which side of the filter the join ran.
TEST_F(QueryServerTest, JoinsBeforeAndAfterTheFilter) {
  Seed(R"([{"_id": "m1", "name": "pump"}, {"_id": "m2", "name": "fan"}])", "model");
  Seed(R"([{"_id": "1", "modelRef": "m1"}, {"_id": "2", "modelRef": "m2"}])");
  // Spliced into the queries below as text. "foreignField" names the stored "_id", because join
  // stages reach the server as written.
  const std::string join = R"({"from": "model", "localField": "modelRef", "foreignField": "_id", "as": "m"})";

  // The joins of "queryLookupList" run before the filter unless "sortFirst" is true.
  auto before = model_.QueryLimit(
      ctx_, db_, J(R"({"filter": {"m.name": "pump"}, "hasForeignKey": true, "queryLookupList": [)" + join + "]}"));
  ASSERT_TRUE(before) << before.error().Text();
  // "_id" is renamed to "id" inside the joined documents too, not just at the top level.
  EXPECT_EQ(Value(before->Documents), J(R"([{"id": "1", "modelRef": "m1", "m": [{"id": "m1", "name": "pump"}]}])"));
  // With "sortFirst" the filter runs before "m" exists, so nothing matches.
  EXPECT_EQ(Value(QueryIds(R"({"filter": {"m.name": "pump"}, "hasForeignKey": true, "sortFirst": true,
                              "queryLookupList": [)" +
                               join + "]}",
                           false)),
            J("[]"));

  // "$lookups" joins: before the filter in FindFilterOld, after the paging in FindFilterLimitOld.
  EXPECT_EQ(Value(QueryIds(R"({"filter": {"m.name": "fan", "$lookups": [)" + join + "]}}", true)), J(R"(["2"])"));
  // The same query that finds document 2 through FindFilterOld finds nothing here: the join comes
  // after the filter and the paging.
  EXPECT_EQ(Value(QueryIds(R"({"filter": {"m.name": "fan", "$lookups": [)" + join + "]}}", false)), J("[]"));
  // Without a condition on "m" the late join does its work: the default order by id and skip 1
  // leave document 2, and only that one is joined.
  auto paged = model_.QueryLimit(ctx_, db_, J(R"({"filter": {"$lookups": [)" + join + R"(]}, "skip": 1})"));
  ASSERT_TRUE(paged) << paged.error().Text();
  EXPECT_EQ(Value(paged->Documents), J(R"([{"id": "2", "modelRef": "m2", "m": [{"id": "m2", "name": "fan"}]}])"));
}

// Covers the three ways to an id: none given, "id" through Create, and the stored spelling "_id"
// through CreateAny. Reads return "id" in each case.
TEST_F(QueryServerTest, CreateGivesHexIdUnlessOneIsGiven) {
  ASSERT_TRUE(model_.Create(ctx_, db_, J(R"({"name": "fresh"})")));
  ASSERT_TRUE(model_.Create(ctx_, db_, J(R"({"id": "given", "name": "named"})")));
  ASSERT_TRUE(model_.CreateAny(ctx_, db_, "model", J(R"({"_id": "raw", "name": "m"})")));

  auto fresh = model_.Query(ctx_, db_, J(R"({"filter": {"name": "fresh"}})"));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  ASSERT_EQ(fresh->Documents.size(), 1u);
  const Value& id = fresh->Documents[0]["id"];
  ASSERT_TRUE(id.is_string()) << id.dump();
  // regex_match must cover the whole string: exactly 24 lower-case hex digits, the text form of an
  // ObjectId.
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex("[0-9a-f]{24}"))) << id;
  // The id as read must work as a key again, so a caller can pass on what a query returned without
  // converting it.
  auto again = model_.Get(ctx_, db_, id.get<std::string>());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)["name"], "fresh");

  auto given = model_.Get(ctx_, db_, "given");
  ASSERT_TRUE(given) << given.error().Text();
  EXPECT_EQ(*given, J(R"({"id": "given", "name": "named"})"));
  auto raw = model_.GetAny(ctx_, db_, "model", "raw");
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, J(R"({"id": "raw", "name": "m"})"));

  // An unknown id is an error and not an empty document. Callers tell it from other failures with
  // IsNoDocuments.
  auto missing = model_.Get(ctx_, db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(mongodb::IsNoDocuments(missing.error())) << missing.error().Text();
}

// The writes build on each other and are checked once at the end, so their order matters: the
// replacement must come before "all" is set, or it would remove that field again, and the upsert
// must come after, or document 4 would carry it too.
TEST_F(QueryServerTest, WritesThroughTheFacade) {
  Seed(R"([{"_id": "1", "a": 1, "b": 1}, {"_id": "2", "a": 2, "b": 1}, {"_id": "3", "a": 3, "b": 2}])");
  ASSERT_TRUE(model_.Update(ctx_, db_, "1", J(R"({"a": 10})")));
  // Replace drops the fields not given, so "a" and "b" are gone from document 2; Update above
  // changed only "a" and kept "b".
  ASSERT_TRUE(model_.Replace(ctx_, db_, "2", J(R"({"c": 5})")));
  // Takes plain fields, whereas UpdateMany and UpdateManyWithOption below take a full update
  // document with "$set".
  ASSERT_TRUE(model_.UpdateAllAny(ctx_, db_, "report", J(R"({"all": true})")));
  ASSERT_TRUE(model_.UpdateMany(ctx_, db_, "report", J(R"({"b": 2})"), J(R"({"$set": {"three": 1}})")));
  mongodb::UpdateOptions upsert;
  // No document has the id "4", so the update inserts one made of the filter's equality and the
  // "$set" fields: "_id" 4 and new 1.
  upsert.Upsert = true;
  ASSERT_TRUE(
      model_.UpdateManyWithOption(ctx_, db_, "report", J(R"({"_id": "4"})"), J(R"({"$set": {"new": 1}})"), upsert));
  // A given pipeline gets no default sort, so the order is asked for here. Stages use "_id" while
  // the results show "id".
  auto all = model_.FindPipeline(ctx_, db_, Docs(R"([{"$sort": {"_id": 1}}])"));
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Count, 4);
  EXPECT_EQ(Value(all->Documents), J(R"([{"id": "1", "a": 10, "b": 1, "all": true}, {"id": "2", "c": 5, "all": true},
                                        {"id": "3", "a": 3, "b": 2, "all": true, "three": 1}, {"id": "4", "new": 1}])"));

  // Documents 1, 2 and 3 have "all"; document 4 was inserted later without it.
  auto count = model_.FindCount(ctx_, Coll(), Docs(R"([{"$match": {"all": true}}])"));
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 3);

  // Each kind of delete removes one document: 1 by id, 2 by collection and id, 4 by its field
  // "new". Document 3 must remain.
  ASSERT_TRUE(model_.Delete(ctx_, db_, "1"));
  ASSERT_TRUE(model_.DeleteAny(ctx_, db_, "report", "2"));
  ASSERT_TRUE(model_.DeleteMany(ctx_, db_, J(R"({"new": 1})")));
  EXPECT_EQ(Value(QueryIds("{}")), J(R"(["3"])"));
}

TEST_F(QueryServerTest, SaveManyWithoutConvertAndHandlers) {
  auto saved = model_.SaveManyWithoutConvert(
      ctx_, db_, "handler",
      Docs(R"([{"_id": "h1", "handlerName": "mail", "event": "alarm", "type": "notify", "settings": {"to": "x"}},
               {"handlerName": "sms", "event": "alarm", "type": "notify", "sub": {"_id": "kept"}}])"));
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_EQ(saved->InsertedIDs.size(), 2u);
  EXPECT_EQ(saved->InsertedIDs[0], "h1");
  // The second document came without an "_id". The generated one is reported in its object form,
  // unlike the plain hex string that Create's documents show when read.
  ASSERT_TRUE(saved->InsertedIDs[1].is_object()) << saved->InsertedIDs[1].dump();

  // The nested "_id" was stored as written, not renamed.
  auto nested = model_.QueryAny(ctx_, db_, "handler", J(R"({"filter": {"sub._id": "kept"}})"));
  ASSERT_TRUE(nested) << nested.error().Text();
  ASSERT_EQ(nested->Documents.size(), 1u);
  // The id read back equals the one reported by the insert, so both take the same object form.
  EXPECT_EQ(nested->Documents[0]["id"], saved->InsertedIDs[1]);

  // Reads into typed handlers instead of JSON documents; the stored "_id" and "handlerName" must
  // reach ID and HandlerName.
  auto handlers = model_.FindPipelineHandler(ctx_, db_, "handler", Docs(R"([{"$match": {"_id": "h1"}}])"));
  ASSERT_TRUE(handlers) << handlers.error().Text();
  ASSERT_EQ(handlers->size(), 1u);
  EXPECT_EQ((*handlers)[0].ID, "h1");
  EXPECT_EQ((*handlers)[0].HandlerName, "mail");
  EXPECT_EQ((*handlers)[0].Event, "alarm");
  EXPECT_EQ((*handlers)[0].Type, "notify");
  EXPECT_EQ((*handlers)[0].Settings, J(R"({"to": "x"})"));
}

TEST_F(QueryServerTest, CheckNameAndCheckID) {
  Seed(R"([{"_id": "r1", "name": "n1"}, {"_id": {"$oid": "0123456789abcdef01234567"}, "name": "n2"}])");
  // The name "n1" is held by the string id "r1" and "n2" by an ObjectId. A document without the
  // checked field passes. A name held by an ObjectId fails with a format error when an id is
  // given, even though that id differs.
  struct {
    bool name;  // CheckName, else CheckID
    const char* document;
    // The id allowed to hold the value already, as when a document is saved again; empty for a new
    // document. "n1" passes with "r1", its holder, and fails with "r9" or with no id, each with
    // its own text.
    const char* id;
    const char* error;  // nullptr: no error
  } cases[] = {
      {true, R"({"other": 1})", "", nullptr},
      {true, R"({"name": "free"})", "", nullptr},
      {true, R"({"name": "n1"})", "", "名称n1已被占用"},
      {true, R"({"name": "n1"})", "r1", nullptr},
      {true, R"({"name": "n1"})", "r9", "历史数据名称n1已被占用"},
      {true, R"({"name": "n2"})", "r1", "查询到相关历史数据.id格式类型不正确"},
      {false, R"({"name": "n1"})", "", nullptr},
      {false, R"({"id": "zz"})", "", nullptr},
      {false, R"({"id": "r1"})", "", "编号r1已被占用"},
      {false, R"({"id": "r1"})", "r2", "编号r1已被占用"},
      {false, R"({"id": "r1"})", "r1", nullptr},
  };
  for (const auto& c : cases) {
    auto st =
        c.name ? model_.CheckName(ctx_, db_, J(c.document), c.id) : model_.CheckID(ctx_, db_, J(c.document), c.id);
    // The table's null error marks the rows that must pass.
    if (c.error) {
      ASSERT_FALSE(st) << c.document << " id=" << c.id;
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      EXPECT_TRUE(st) << c.document << " id=" << c.id << ": " << st.error().Text();
    }
  }
}

// Outside the fixture, so it needs no server: with DB never set, the facade must return an error
// instead of using the missing client.
TEST(PreDataFacade, FailsWithoutClient) {
  PreData model;
  auto r = model.Query(Context(), "db", Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mongo: client is not set");
}

}  // namespace
}  // namespace morvath::app::model
