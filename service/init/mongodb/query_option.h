// The platform's query record, sent as JSON in the "query" parameter of the core
// service's query operations. Every field is left out of the JSON when absent or empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace morvath::mongodb {

struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  std::map<std::string, Value> Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  std::map<std::string, Value> Project;
  std::map<std::string, Value> GroupFields;
  std::map<std::string, Value> GroupBy;
  std::optional<bool> HasForeignKey;
  std::vector<Value> QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<std::vector<Value>> Pipeline;
};
MORVATH_JSON_RECORD(QueryOption, MJF("limit", Limit, json::kOmitEmpty), MJF("skip", Skip, json::kOmitEmpty),
                    MJF("sort", Sort, json::kOmitEmpty), MJF("filter", Filter, json::kOmitEmpty),
                    MJF("withCount", WithCount, json::kOmitEmpty), MJF("withoutBody", WithoutBody, json::kOmitEmpty),
                    MJF("project", Project, json::kOmitEmpty), MJF("groupFields", GroupFields, json::kOmitEmpty),
                    MJF("groupBy", GroupBy, json::kOmitEmpty), MJF("hasForeignKey", HasForeignKey, json::kOmitEmpty),
                    MJF("queryLookupList", QueryLookupList, json::kOmitEmpty),
                    MJF("sortFirst", SortFirst, json::kOmitEmpty), MJF("pipeline", Pipeline, json::kOmitEmpty))

}  // namespace morvath::mongodb
