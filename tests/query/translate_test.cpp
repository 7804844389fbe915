// The query translation as a pure function: query document in, pipeline and count flags out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/init/mongodb/query.h"
#include "service/init/mongodb/query_option.h"
#include "service/util/formatx/formatx.h"

namespace morvath::mongodb {
namespace {

Value J(const std::string& text) { return Value::parse(text); }

// One row of a parameterised suite. The name becomes the end of the test's name, so within a suite
// it must be unique and made of letters, digits and underscores only. The members point to string
// literals, which live for the whole program, so the rows can be copied freely.
struct Case {
  const char* name;
  const char* query;
  const char* pipeline;  // the expected pipeline, as JSON
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// --- the filter cleaner ------------------------------------------------------------------

TEST(RemoveEmptyOrNilArray, CleansByKind) {
  // The place of an empty or null "$in" decides its fate. Standing alone or as a direct array
  // element it becomes the marker; under a field of a larger document the field goes, so {"a":
  // {"$in": []}, "b": 1} leaves {"b": 1}. Beside a valid operator only the empty one is dropped. A
  // plain field such as "tags" keeps its empty array, while an empty "$or" is removed. Array
  // elements that are empty, or become so by cleaning, disappear. Keys are renamed at depth too:
  // "deviceId" inside "$and" becomes "device._id".
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"$in": []})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": null})", R"("dropBadValueEmptyArray")"},
      {R"({"$in": [1], "$nin": []})", R"({"$in": [1]})"},
      {R"({"$in": "x"})", R"({"$in": "x"})"},
      {R"({"a": {"$in": []}, "b": 1})", R"({"b": 1})"},
      {R"({"modelId": "m", "id": 3, "name": "x", "tags": []})",
       R"({"model._id": "m", "_id": 3, "name": "x", "tags": []})"},
      {R"({"$and": [{"deviceId": {"$in": ["a"]}}], "$or": []})", R"({"$and": [{"device._id": {"$in": ["a"]}}]})"},
      {R"([{}, {"a": {"$in": []}}, 1, {"x": {"$gt": 2}}, {"$in": null}])",
       R"([1, {"x": {"$gt": 2}}, "dropBadValueEmptyArray"])"},
      {R"(5)", R"(5)"},
      {R"("text")", R"("text")"},
      {R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    Value v = J(c.in);
    Value& same = formatx::RemoveEmptyOrNilArray(v);
    // The cleaning happens in place and returns its own argument. Comparing addresses rules out a
    // returned copy, which the comparison of contents below could not detect if both were cleaned.
    EXPECT_EQ(&same, &v);
    EXPECT_EQ(v, J(c.out)) << c.in;
  }
}

TEST(DeepCopy, SharesNothingWithTheOriginal) {
  Value original = J(R"({"a": {"b": [1, {"c": 2}]}, "n": 1})");
  Value copy = formatx::DeepCopy(original);
  EXPECT_EQ(copy, original);
  // Changes a value four levels down and then the array above it; an inner node shared by the two
  // would make the original change as well.
  copy["a"]["b"][1]["c"] = 3;
  copy["a"]["b"].push_back(4);
  EXPECT_EQ(original, J(R"({"a": {"b": [1, {"c": 2}]}, "n": 1})"));
}

// --- FindFilterOld -------------------------------------------------------------------------

class FilterOld : public testing::TestWithParam<Case> {};

// Runs once for each Case listed below.
TEST_P(FilterOld, BuildsPipeline) {
  auto t = TranslateFilterOld(J(GetParam().query));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(Value(t->pipeline), J(GetParam().pipeline));
  // No case in this table asks for a count, and flags given as false must act like flags left out.
  EXPECT_FALSE(t->count_pipeline);
  EXPECT_FALSE(t->count_only);
}

// Conditions become one "$match" each, in key order: "nodeId" comes before "requestId" although
// the query lists it later. With grouping, the first "$lookups" entry does not stay in front. If
// it is a "$project", it moves to the end and gains the group fields: {"a": 1} with field n gives
// {"a": 1, "n": 1}. If it is a join, it is left out, and [x, y] keeps only y, after the group.
// Without a filter, no grouping takes place. A ready-made "group" passes through except for its
// "id" key.
INSTANTIATE_TEST_SUITE_P(
    Stages, FilterOld,
    testing::Values(
        Case{"DefaultSortById", R"({})", R"([{"$sort": {"_id": 1}}])"},
        Case{"NullQueryIsEmpty", R"(null)", R"([{"$sort": {"_id": 1}}])"},
        Case{"EmptySortGivesNoStage", R"({"sort": {}})", R"([])"},
        Case{"SortOfAnotherKindGivesNoStage", R"({"sort": "name"})", R"([])"},
        Case{"SortIdBecomesUnderscoreId", R"({"sort": {"id": -1, "name": 1}})",
             R"([{"$sort": {"_id": -1, "name": 1}}])"},
        Case{"EmptyInMatchesMarker", R"({"filter": {"a": {"$in": []}}, "sort": {}})",
             R"([{"$match": {"a": "dropBadValueEmptyArray"}}])"},
        Case{"NullInMatchesMarker", R"({"filter": {"a": {"$in": null}}, "sort": {}})",
             R"([{"$match": {"a": "dropBadValueEmptyArray"}}])"},
        Case{"ModelIdWithoutGrouping", R"({"filter": {"modelId": "m1"}, "sort": {}})",
             R"([{"$match": {"model._id": "m1"}}])"},
        Case{"IdAndKeptKeys",
             R"({"filter": {"id": "x", "requestId": "r", "value.bpmnProcessId": "p", "nodeId": "n"}, "sort": {}})",
             R"([{"$match": {"_id": "x"}}, {"$match": {"node._id": "n"}}, {"$match": {"requestId": "r"}},
                 {"$match": {"value.bpmnProcessId": "p"}}])"},
        Case{"OrOfEmptyMapsGivesNoStage", R"({"filter": {"$or": [{}, {}], "$and": [{"a": {"$in": []}}]}, "sort": {}})",
             R"([])"},
        Case{"EmptyDocumentConditionDropped", R"({"filter": {"a": {}, "b": 2}, "sort": {}})",
             R"([{"$match": {"b": 2}}])"},
        Case{"NestedConditionsCleaned", R"({"filter": {"$or": [{"deviceId": "d"}, {"x": {"$in": []}}]}, "sort": {}})",
             R"([{"$match": {"$or": [{"device._id": "d"}]}}])"},
        Case{"SingleLookupKey", R"({"filter": {"$lookup": {"from": "b"}, "a": 1}, "sort": {}})",
             R"([{"$lookup": {"from": "b"}}, {"$match": {"a": 1}}])"},
        Case{
            "JoinsBeforeFilter", R"({"filter": {"a": 1, "$lookups": [{"from": "j"}, {"from": "k"}]}})",
            R"([{"$lookup": {"from": "j"}}, {"$lookup": {"from": "k"}}, {"$match": {"a": 1}}, {"$sort": {"_id": 1}}])"},
        Case{"InnerProjectIsTheProjection", R"({"filter": {"$lookups": [{"$project": {"x": 1}}]}, "sort": {}})",
             R"([{"$project": {"x": 1}}])"},
        Case{"PagingAndProjection", R"({"skip": 5, "limit": 2, "project": {"a": 1}})",
             R"([{"$sort": {"_id": 1}}, {"$skip": 5}, {"$limit": 2}, {"$project": {"a": 1}}])"},
        Case{"FalseFlagsChangeNothing", R"({"withCount": false, "withoutBody": false, "sort": {}})", R"([])"},
        // grouping: fields projected after the group, "modelId" matches "model" itself
        Case{"GroupingWithoutLookups",
             R"({"filter": {"modelId": "m"}, "groupBy": {"k": "$k"}, "groupFields": {"n": {"$sum": 1}}})",
             R"([{"$match": {"model": "m"}}, {"$group": {"_id": {"k": "$k"}, "n": {"$sum": 1}}},
                 {"$sort": {"_id": 1}}, {"$project": {"n": 1}}])"},
        Case{"GroupFieldsAloneGroupAll", R"({"filter": {}, "groupFields": {"n": {"$sum": 1}}, "sort": {}})",
             R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$project": {"n": 1}}])"},
        Case{"GroupingAfterLeadingProject",
             R"({"filter": {"a": 1, "$lookups": [{"$project": {"a": 1}}, {"from": "j"}]},
                 "groupFields": {"n": {"$sum": 1}}, "sort": {}})",
             R"([{"$match": {"a": 1}}, {"$group": {"_id": null, "n": {"$sum": 1}}}, {"$lookup": {"from": "j"}},
                 {"$project": {"a": 1, "n": 1}}])"},
        Case{"GroupingReplacesFirstJoin",
             R"({"filter": {"$lookups": [{"from": "x"}, {"from": "y"}]}, "groupBy": {"k": "$k"}, "sort": {}})",
             R"([{"$group": {"_id": {"k": "$k"}}}, {"$lookup": {"from": "y"}}])"},
        Case{"GroupingWithEmptyLookups", R"({"filter": {"$lookups": []}, "groupBy": {"k": "$k"}, "sort": {}})",
             R"([{"$group": {"_id": {"k": "$k"}}}])"},
        Case{"ReadyGroupLosesId", R"({"filter": {}, "group": {"_id": "$k", "id": 1, "n": {"$sum": 1}}, "sort": {}})",
             R"([{"$group": {"_id": "$k", "n": {"$sum": 1}}}])"},
        Case{"GroupingNeedsAFilter", R"({"groupBy": {"k": "$k"}, "sort": {}})", R"([])"},
        Case{"ProjectGetsGroupFields",
             R"({"filter": {}, "groupFields": {"n": {"$sum": 1}}, "project": {"_id": 0}, "sort": {}})",
             R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$project": {"_id": 0, "n": 1}}])"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The total has to ignore the paging, so it gets a pipeline of its own that ends before the sort.
// With limit 1 the documents stop at one, while the count still covers each match of a = 1.
TEST(FilterOldCount, WithCountCountsTheStagesBeforeSorting) {
  auto t = TranslateFilterOld(J(R"({"filter": {"a": 1}, "withCount": true, "limit": 1})"));
  ASSERT_TRUE(t) << t.error().Text();
  // ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(t->count_pipeline);
  EXPECT_EQ(Value(*t->count_pipeline), J(R"([{"$match": {"a": 1}}])"));
  EXPECT_EQ(Value(t->pipeline), J(R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$limit": 1}])"));
  // Here count_only would mean that no documents are read; "withCount" wants both.
  EXPECT_FALSE(t->count_only);
}

// In this translation the count-only pipeline keeps the paging, so the number is at most "limit".
// Four matches with skip 1 and limit 2 count as 2. The projection is left out, as it cannot change
// how many documents there are.
TEST(FilterOldCount, WithoutBodyCountsAfterSortSkipAndLimit) {
  auto t =
      TranslateFilterOld(J(R"({"filter": {"a": 1}, "withoutBody": true, "skip": 1, "limit": 2, "project": {"a": 1}})"));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->count_only);
  EXPECT_EQ(Value(t->pipeline), J(R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$skip": 1}, {"$limit": 2}])"));
}

TEST(FilterOldCount, CallersQueryIsNotChanged) {
  // The query combines what translation rewrites: an empty "$in", a key to rename, and a join that
  // grouping takes out of the list.
  const Value query = J(R"({"filter": {"modelId": {"$in": []}, "$lookups": [{"from": "x"}]}, "groupBy": {"k": 1}})");
  Value copy = query;
  // Both translations run on the same value, one after the other, so a change made by either shows
  // in the comparison.
  ASSERT_TRUE(TranslateFilterOld(copy));
  ASSERT_TRUE(TranslateFilterLimitOld(copy));
  EXPECT_EQ(copy, query);
}

// --- FindFilterLimitOld ------------------------------------------------------------------

class FilterLimitOld : public testing::TestWithParam<Case> {};

// The counterpart of the suite above, with the same Case layout but the other translation.
TEST_P(FilterLimitOld, BuildsPipeline) {
  auto t = TranslateFilterLimitOld(J(GetParam().query));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(Value(t->pipeline), J(GetParam().pipeline));
  EXPECT_FALSE(t->count_pipeline);
  EXPECT_FALSE(t->count_only);
}

// The rows show where this translation departs from FindFilterOld. "modelId" becomes "model._id"
// even with grouping. "queryLookupList" counts only when "hasForeignKey" is the JSON value true;
// the string "yes" is ignored without an error. "$lookups" come last: for limit 3 and skip 1 the
// order is match, sort, skip, limit, join, so at most three documents are joined. Skip precedes
// limit whatever their order in the query. A group runs before the sort and the limit, so these
// apply to groups, not to source documents.
INSTANTIATE_TEST_SUITE_P(
    Stages, FilterLimitOld,
    testing::Values(
        Case{"DefaultSortById", R"({})", R"([{"$sort": {"_id": 1}}])"},
        Case{"EmptySortGivesNoStage", R"({"sort": {}})", R"([])"},
        Case{"ModelIdAlwaysPath", R"({"filter": {"modelId": "m"}, "groupBy": {"k": "$k"}, "sort": {}})",
             R"([{"$match": {"model._id": "m"}}, {"$group": {"_id": {"k": "$k"}}}])"},
        Case{"ForeignJoinsBeforeFilter",
             R"({"filter": {"a": 1}, "hasForeignKey": true, "queryLookupList": [{"from": "f"}], "sort": {}})",
             R"([{"$lookup": {"from": "f"}}, {"$match": {"a": 1}}])"},
        Case{"ForeignJoinsAfterFilterWithSortFirst",
             R"({"filter": {"a": 1}, "hasForeignKey": true, "sortFirst": true, "queryLookupList": [{"from": "f"}],
                 "sort": {}})",
             R"([{"$match": {"a": 1}}, {"$lookup": {"from": "f"}}])"},
        Case{"ForeignJoinsNeedTrueFlag",
             R"({"filter": {"a": 1}, "hasForeignKey": "yes", "queryLookupList": [{"from": "f"}], "sort": {}})",
             R"([{"$match": {"a": 1}}])"},
        Case{"ForeignJoinsWithoutList", R"({"filter": {"a": 1}, "hasForeignKey": true, "sort": {}})",
             R"([{"$match": {"a": 1}}])"},
        Case{"LookupsAfterPaging",
             R"({"filter": {"a": 1, "$lookups": [{"from": "j"}, {"$project": {"x": 1}}]}, "limit": 3, "skip": 1})",
             R"([{"$match": {"a": 1}}, {"$sort": {"_id": 1}}, {"$skip": 1}, {"$limit": 3}, {"$lookup": {"from": "j"}},
                 {"$project": {"x": 1}}])"},
        Case{"GroupingBeforePaging",
             R"({"filter": {"a": 1, "$lookups": [{"$project": {"a": 1}}]}, "groupFields": {"n": {"$sum": 1}},
                 "limit": 2})",
             R"([{"$match": {"a": 1}}, {"$group": {"_id": null, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
                 {"$limit": 2}, {"$project": {"a": 1, "n": 1}}])"},
        Case{"EmptyInAndOrOfEmptyMaps", R"({"filter": {"a": {"$in": []}, "$or": [{}]}, "sort": {}})",
             R"([{"$match": {"a": "dropBadValueEmptyArray"}}])"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Unlike FindFilterOld, the count here leaves out sort, skip and limit, and the "$lookups" joins
// as well. The joins of "queryLookupList" stay, since they come before the filter and its
// conditions may refer to what they add. The unusable "withCount" causes no error: once
// "withoutBody" is true it is not looked at.
TEST(FilterLimitOldCount, WithoutBodyCountsOnlyFilterAndForeignJoins) {
  auto t = TranslateFilterLimitOld(J(R"({"filter": {"a": 1, "$lookups": [{"from": "j"}]}, "withoutBody": true,
      "hasForeignKey": true, "queryLookupList": [{"from": "f"}], "skip": 1, "limit": 2, "withCount": "bad"})"));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->count_only);
  EXPECT_FALSE(t->count_pipeline);
  EXPECT_EQ(Value(t->pipeline), J(R"([{"$lookup": {"from": "f"}}, {"$match": {"a": 1}}])"));
}

// The count pipeline ends after the group, so it gives the number of groups and not of source
// documents, and the limit of 1 does not reduce it. The requested sort by "id" appears as "_id" in
// the document pipeline.
TEST(FilterLimitOldCount, WithCountCountsThroughTheGroup) {
  auto t = TranslateFilterLimitOld(
      J(R"({"filter": {"a": 1}, "groupBy": {"k": "$k"}, "withCount": true, "limit": 1, "sort": {"id": 1}})"));
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(t->count_pipeline);
  EXPECT_EQ(Value(*t->count_pipeline), J(R"([{"$match": {"a": 1}}, {"$group": {"_id": {"k": "$k"}}}])"));
  EXPECT_EQ(Value(t->pipeline), J(R"([{"$match": {"a": 1}}, {"$group": {"_id": {"k": "$k"}}}, {"$sort": {"_id": 1}},
                                    {"$limit": 1}])"));
}

// --- format errors -------------------------------------------------------------------------

struct ErrorCase {
  const char* query;
  // Null for a query that this translation accepts, as with a malformed "queryLookupList", which
  // it does not read.
  const char* old_error;    // TranslateFilterOld
  const char* limit_error;  // TranslateFilterLimitOld; nullptr: translates
};

TEST(QueryFormat, ErrorsCarryTheirTexts) {
  // Element positions in the texts count from one: in [{"from": "a"}, 7] the 7 has index 1 and is
  // reported as the second element. A flag that is present but null is a format error, not a
  // missing flag. A query that is an array is refused, although a null query is treated as empty.
  const ErrorCase cases[] = {
      {R"({"filter": "x"})", "filter格式不正确", "filter格式不正确"},
      {R"({"filter": [1]})", "filter格式不正确", "filter格式不正确"},
      {R"({"filter": {"$lookups": 5}})", "$lookups的值数据格式不正确", "$lookups的值数据格式不正确"},
      {R"({"filter": {"$lookups": [{"$project": 3}]}})", "$lookups中的关联查询内部project格式不正确",
       "$lookups中的关联查询内部project格式不正确"},
      {R"({"withCount": "yes"})", "withCount格式不正确", "withCount格式不正确"},
      {R"({"withCount": null})", "withCount格式不正确", "withCount格式不正确"},
      {R"({"withoutBody": 1})", "withoutBody格式不正确", "withoutBody格式不正确"},
      {R"({"filter": {"$lookups": [{"from": "a"}, 7]}})", "$lookups的第2个元素格式不正确，应为文档",
       "$lookups的第2个元素格式不正确，应为文档"},
      {R"({"filter": {"$lookups": [{"$group": {"_id": 1}}, "x"]}})", "$lookups的第2个元素格式不正确，应为文档",
       "$lookups的第2个元素格式不正确，应为文档"},
      {R"({"hasForeignKey": true, "queryLookupList": [{"from": "a"}, 1]})", nullptr,
       "queryLookupList的第2个元素格式不正确，应为文档"},
      {R"({"hasForeignKey": true, "queryLookupList": {"from": "a"}})", nullptr, "queryLookupList格式不正确"},
      {R"([1])", "query格式不正确", "query格式不正确"},
  };
  // Each query goes through both translations, because they share most checks but differ on
  // "queryLookupList".
  for (const auto& c : cases) {
    auto old = TranslateFilterOld(J(c.query));
    if (c.old_error) {
      // The translation must be known to have failed before error() is read, so this ends the test
      // instead of going on.
      ASSERT_FALSE(old) << c.query;
      EXPECT_EQ(old.error().Text(), c.old_error) << c.query;
    } else {
      EXPECT_TRUE(old) << c.query << ": " << old.error().Text();
    }
    // Each row must fail here, so a new row needs a text in limit_error; a query that both
    // translations accept does not belong in this table.
    auto limit = TranslateFilterLimitOld(J(c.query));
    ASSERT_FALSE(limit) << c.query;
    EXPECT_EQ(limit.error().Text(), c.limit_error) << c.query;
  }
}

// --- the typed query ---------------------------------------------------------------------

TEST(QueryOptionJSON, LeavesOutEmptyFieldsAndRoundTrips) {
  // Nothing is set, so no key may appear at all, not even with a null or zero value.
  QueryOption empty;
  auto text = json::Marshal(empty);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "{}");

  QueryOption q;
  q.Limit = 10;
  // A zero or false that was set on purpose is written out: skip, "withoutBody" and "sortFirst"
  // appear in the expected text below. Only fields never set are left out, so the reader can tell
  // "false" from "not given".
  q.Skip = 0;
  q.Sort = {{"id", -1}};
  q.Filter = {{"modelId", Value("m1")}};
  q.WithCount = true;
  q.WithoutBody = false;
  q.Project = {{"name", Value(1)}};
  q.GroupFields = {{"n", J(R"({"$sum": 1})")}};
  q.GroupBy = {{"k", Value("$k")}};
  q.HasForeignKey = true;
  q.QueryLookupList = {J(R"({"from": "f"})")};
  q.SortFirst = false;
  q.Pipeline = std::vector<Value>{J(R"({"$match": {}})")};
  auto full = json::Marshal(q);
  ASSERT_TRUE(full) << full.error().Text();
  // Compared as parsed documents, so the order of the keys and the spacing of the text do not
  // matter.
  EXPECT_EQ(J(*full), J(R"({"limit": 10, "skip": 0, "sort": {"id": -1}, "filter": {"modelId": "m1"},
      "withCount": true, "withoutBody": false, "project": {"name": 1}, "groupFields": {"n": {"$sum": 1}},
      "groupBy": {"k": "$k"}, "hasForeignKey": true, "queryLookupList": [{"from": "f"}], "sortFirst": false,
      "pipeline": [{"$match": {}}]})"));

  QueryOption back;
  // Reads into a fresh object, so a value found in it can only have come from the text.
  ASSERT_TRUE(json::Unmarshal(*full, back));
  EXPECT_EQ(back.Limit, q.Limit);
  EXPECT_EQ(back.Sort, q.Sort);
  EXPECT_EQ(back.Filter, q.Filter);
  EXPECT_EQ(back.QueryLookupList, q.QueryLookupList);
  EXPECT_EQ(back.Pipeline, q.Pipeline);
  // The field was set to false, so it must come back as set and false, not as unset.
  EXPECT_EQ(back.SortFirst, q.SortFirst);

  // The marshalled query translates like the document it describes.
  auto t = TranslateFilterLimitOld(J(*full));
  // Links the typed form to the translation: the field names written by Marshal must be the ones
  // the translator reads.
  ASSERT_TRUE(t) << t.error().Text();
  // Set because "withCount" survived as true while "withoutBody" is false; a misspelt key would
  // leave it empty.
  EXPECT_TRUE(t->count_pipeline);
}

}  // namespace
}  // namespace morvath::mongodb
