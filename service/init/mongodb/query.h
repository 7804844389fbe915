// The platform's document query language: a query document (filter, paging, sorting,
// projection, counting, grouping and joins) translated into an aggregation pipeline.
//
// The translation is a pure function of the query document (TranslateFilterOld,
// TranslateFilterLimitOld), so it can be checked without a server; FindFilterOld and
// FindFilterLimitOld translate and run the result.
//
// Query documents are Values. The store's ordered and unordered document kinds are both
// Value objects here, and Value objects are sorted maps: filter keys are therefore
// visited in sorted order, and a "sort" document with several keys sorts by its keys in
// sorted order, not in the order they were written. The caller's query is never changed.
//
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "service/init/mongodb/mongodb.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::mongodb {

inline constexpr std::string_view kFilterFormatText = "filter格式不正确";
inline constexpr std::string_view kLookupsFormatText = "$lookups的值数据格式不正确";
// Follows the "$lookups" key in the error for a "$project" inside "$lookups" that is not
// a document.
inline constexpr std::string_view kLookupsProjectFormatText = "中的关联查询内部project格式不正确";
inline constexpr std::string_view kWithCountFormatText = "withCount格式不正确";
inline constexpr std::string_view kWithoutBodyFormatText = "withoutBody格式不正确";
inline constexpr std::string_view kQueryLookupListFormatText = "queryLookupList格式不正确";

// What a query document asks the store to do.
struct Translation {
  // The stages to run; with count_only, the stages whose documents are counted.
  std::vector<Value> pipeline;
  // "withCount": the stages (a copy, never part of `pipeline`) whose documents are counted
  // with FindCount; absent when no count was asked for.
  std::optional<std::vector<Value>> count_pipeline;
  // "withoutBody": only count the documents of `pipeline`; none are read.
  bool count_only = false;
};

// The translation of FindFilterOld: joins of "$lookups" before the filter stages, grouping
// after them, then the count, sort (default {"_id": 1}), skip, limit and projection.
Result<Translation> TranslateFilterOld(Value query);
// The translation of FindFilterLimitOld: filter stages with the foreign-key joins of
// "queryLookupList", grouping, count, sort, skip and limit, then the joins of "$lookups"
// and the projection.
Result<Translation> TranslateFilterLimitOld(Value query);

// Translate `query`, run the pipeline into `result` (documents with "_id" renamed to "id")
// and return the count (0 unless "withCount" or "withoutBody" asked for one). A format
// error or a store error returns no documents and no count; `result` is then unchanged.
Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, std::vector<Value>& result,
                              const Value& query);
Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, std::vector<Value>& result,
                                   const Value& query);

}  // namespace morvath::mongodb
