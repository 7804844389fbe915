/*
 * Translates a query document (filter, joins, grouping, sort, paging, projection) into a MongoDB
 * aggregation pipeline and runs it. Two translators take the same kind of input but order the
 * stages differently: one puts the joins of "$lookups" ahead of the filter, the other leaves them
 * until after skip and limit. In both, grouping is first folded into the filter's "$lookups", and
 * the list is read only after that, so this order must stay. A translation carries the main
 * pipeline, an optional pipeline for the total, and a flag asking for the count alone; Run turns
 * these into database calls.
 */
#include "service/init/mongodb/query.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "service/util/formatx/formatx.h"

namespace morvath::mongodb {
namespace {

// Not a MongoDB stage but a key of this query format: a list inside "filter" whose elements are
// joins, or documents holding "$project" or "$group".
constexpr std::string_view kLookupsKey = "$lookups";

Value Stage(std::string_view op, Value value) {
  Value stage = Value::object();
  stage[std::string(op)] = std::move(value);
  return stage;
}

// False for an element that is not a document, so a list can be scanned before its elements have
// been checked.
bool Holds(const Value& element, const char* key) { return element.is_object() && element.contains(key); }

// A join list element that is not a document cannot become a stage.
Status CheckElement(const Value& element, std::string_view list, size_t index) {
  // The message counts from 1: the element at index 0 is reported as number 1.
  if (element.is_object()) return Ok();
  return Failf("{}的第{}个元素格式不正确，应为文档", list, index + 1);
}

// After this check a "filter" that is present is a map, which is why later steps call find and
// items on it without testing. An explicit null filter is refused; only a missing one passes.
Status CheckQuery(const Value& query) {
  if (auto f = query.find("filter"); f != query.end() && !f->is_object()) return Fail(std::string(kFilterFormatText));
  return Ok();
}

// The query document itself; null counts as an empty query.
Result<Value> Normalize(Value query) {
  if (query.is_null()) return Value::object();
  if (!query.is_object()) return Fail("query格式不正确");
  if (auto st = CheckQuery(query); !st) return Fail(st.error());
  return query;
}

// Turns "groupFields"/"groupBy" (or a ready "group") into a "$group" element of the
// filter's "$lookups" and returns the projection of the group's fields. Only runs when
// the query has a filter.
Value PrepareGrouping(Value& query) {
  Value projection = Value::object();
  auto filter = query.find("filter");
  if (filter == query.end()) return projection;

  Value group = Value::object();
  bool fields_given = false;
  if (auto fields = query.find("groupFields"); fields != query.end() && fields->is_object()) {
    // With groupFields {"total": {"$sum": 1}} the projection becomes {"total": 1} and the group
    // starts as {"total": {"$sum": 1}}; groupBy then supplies its "_id".
    for (const auto& [key, unused] : fields->items()) projection[key] = 1;
    group = *fields;
    query.erase("groupFields");
    fields_given = true;
  }
  if (auto by = query.find("groupBy"); by != query.end() && by->is_object()) {
    group["_id"] = *by;
    query["group"] = std::move(group);
    query.erase("groupBy");
  } else if (fields_given) {
    // Fields without a groupBy document are computed over all documents at once: a null "_id" puts
    // everything into a single group.
    group["_id"] = nullptr;
    query["group"] = std::move(group);
    query.erase("groupBy");
  }

  // Reached with a group built above or with one the caller supplied ready-made; in the latter
  // case the projection may still be empty.
  auto g = query.find("group");
  if (g == query.end() || !g->is_object()) return projection;
  Value grouping = *g;
  grouping.erase("id");
  // Looked up again because the query has had entries added and erased since the first find, so
  // the old iterator may no longer hold.
  filter = query.find("filter");
  Value list = Value::array();
  auto lookups = filter->find(kLookupsKey);
  if (lookups != filter->end() && lookups->is_array() && !lookups->empty()) {
    Value& first = (*lookups)[0];
    size_t rest = 1;
    if (first.is_object() && first.contains("$project") && first["$project"].is_object()) {
      // The group's fields are merged into the leading "$project" because ProjectionFromLookup
      // later replaces the whole projection with that element; without the merge they would be
      // lost from the output.
      for (const auto& [key, unused] : projection.items()) first["$project"][key] = 1;
      list.push_back(first);
    }
    list.push_back(Stage("$group", std::move(grouping)));
    for (; rest < lookups->size(); ++rest) list.push_back((*lookups)[rest]);
  } else if (lookups != filter->end() && lookups->is_array()) {
    list.push_back(Stage("$group", std::move(grouping)));
  } else {
    list.push_back(Stage("$project", projection));
    list.push_back(Stage("$group", std::move(grouping)));
  }
  (*filter)[std::string(kLookupsKey)] = std::move(list);
  query.erase("group");
  return projection;
}

// The filter's "$lookups": null when absent, an error when it is not a list.
Result<const Value*> Lookups(const Value& query) {
  // The pointer returned points into `query`, so it is valid only while the query lives and stays
  // unmodified. Both translators make their last change to the query in PrepareGrouping, before
  // calling this.
  auto filter = query.find("filter");
  if (filter == query.end()) return nullptr;
  auto lookups = filter->find(kLookupsKey);
  if (lookups == filter->end()) return nullptr;
  if (!lookups->is_array()) return Fail(std::string(kLookupsFormatText));
  return &*lookups;
}

// Maps a filter key to the stored path: "id" gives "_id", "userId" gives "user._id", and "modelId"
// gives "model" when the flag is set, otherwise "model._id". The two names excluded below end in
// "Id" but are matched as they stand.
std::string RewriteFilterKey(const std::string& key, bool model_to_group_key) {
  if (key == "id") return "_id";
  if (model_to_group_key && key == "modelId") return "model";
  if (key.ends_with("Id") && key != "requestId" && key != "value.bpmnProcessId") {
    return key.substr(0, key.size() - 2) + "._id";
  }
  return key;
}

// One stage per condition of the filter, in the filter's key order.
void AppendFilterStages(const Value& query, bool model_to_group_key, std::vector<Value>& pipeline) {
  auto filter = query.find("filter");
  if (filter == query.end()) return;
  // Successive "$match" stages narrow each other, so the conditions combine as a logical AND. Only
  // the filter's own keys are rewritten; keys nested inside "$and" or "$or" are not passed to
  // RewriteFilterKey.
  for (const auto& [key, value] : filter->items()) {
    if (key == "$lookup") {
      pipeline.push_back(Stage("$lookup", value));
      continue;
    }
    // "$lookups" are read elsewhere; an empty condition gives no stage.
    if (key == kLookupsKey || (value.is_object() && value.empty())) continue;
    Value cleaned = value;
    formatx::RemoveEmptyOrNilArray(cleaned);
    // Tested after the cleaning, which may have emptied the list; MongoDB rejects these operators
    // with an empty array.
    if ((key == "$and" || key == "$or" || key == "$nor") && cleaned.is_array() && cleaned.empty()) continue;
    Value match = Value::object();
    match[RewriteFilterKey(key, model_to_group_key)] = std::move(cleaned);
    pipeline.push_back(Stage("$match", std::move(match)));
  }
}

// The "$group" element of the joins gives the group stage, every element after it a join.
Status AppendGroupStages(const Value& lookups, std::vector<Value>& pipeline) {
  bool found = false;
  for (size_t i = 0; i < lookups.size(); ++i) {
    const Value& element = lookups[i];
    // Elements ahead of the group are passed over without a check or a stage; handling them is
    // left to the caller.
    if (!found) {
      if (Holds(element, "$group")) {
        pipeline.push_back(Stage("$group", element["$group"]));
        found = true;
      }
      continue;
    }
    if (auto st = CheckElement(element, kLookupsKey, i); !st) return st;
    pipeline.push_back(Stage("$lookup", element));
  }
  return Ok();
}

// An absent key means false, but a present value of another type, null or 1 included, is an error
// with the given text.
Result<bool> OptionalBool(const Value& query, const char* key, std::string_view format_error) {
  auto it = query.find(key);
  if (it == query.end()) return false;
  if (!it->is_boolean()) return Fail(std::string(format_error));
  return it->get<bool>();
}

// Replaces the projection instead of adding to it, so the last "$project" element read wins.
// Callers must have checked that the key exists, since the element is const and cannot gain it
// here.
Status ProjectionFromLookup(const Value& element, Value& projection) {
  const Value& project = element["$project"];
  if (!project.is_object()) return Fail(std::string(kLookupsKey) + std::string(kLookupsProjectFormatText));
  projection = project;
  return Ok();
}

void AppendSortSkipLimit(const Value& query, std::vector<Value>& pipeline) {
  // No "sort" gives ascending "_id", which keeps pages stable between calls. An empty map, or a
  // value that is not a map, gives no sort stage at all.
  if (auto sort = query.find("sort"); sort == query.end()) {
    pipeline.push_back(Stage("$sort", Value{{"_id", 1}}));
  } else if (sort->is_object() && !sort->empty()) {
    Value order = *sort;
    detail::RenameKey(order, "id", "_id");
    pipeline.push_back(Stage("$sort", std::move(order)));
  }
  // Skip has to precede limit: skip 20 with limit 10 yields documents 21 to 30, whereas the
  // reverse order would yield none. Both values go to the server unchecked.
  if (auto skip = query.find("skip"); skip != query.end()) pipeline.push_back(Stage("$skip", *skip));
  if (auto limit = query.find("limit"); limit != query.end()) pipeline.push_back(Stage("$limit", *limit));
}

// "withCount": when true, the count runs on a copy of the stages built so far, so later
// stages never enter it.
Status CountStagesSoFar(const Value& query, Translation& out) {
  auto with_count = OptionalBool(query, "withCount", kWithCountFormatText);
  if (!with_count) return Fail(with_count.error());
  if (*with_count) out.count_pipeline = out.pipeline;
  return Ok();
}

void AppendProjection(const Value& query, const Value& projection, std::vector<Value>& pipeline) {
  if (auto project = query.find("project"); project != query.end()) {
    Value stage = *project;
    if (stage.is_object()) {
      // The group's or joins' fields override the caller's entry of the same name.
      for (const auto& [key, v] : projection.items()) stage[key] = v;
    }
    pipeline.push_back(Stage("$project", std::move(stage)));
  } else if (!projection.empty()) {
    pipeline.push_back(Stage("$project", projection));
  }
}

// Takes the translation as a Result so that a failed one ends here, before any database call.
// Returns the total when one was asked for and 0 otherwise; `result` is assigned only after the
// documents were read, so errors and count-only queries leave it as it was.
Result<int64_t> Run(const Context& ctx, const Collection& coll, std::vector<Value>& result,
                    Result<Translation> translation) {
  if (!translation) return Fail(translation.error());
  int64_t count = 0;
  if (translation->count_pipeline) {
    auto counted = FindCount(ctx, coll, std::move(*translation->count_pipeline));
    if (!counted) return Fail(counted.error());
    count = *counted;
  }
  if (translation->count_only) return FindCount(ctx, coll, std::move(translation->pipeline));
  std::vector<Value> documents;
  if (auto st = FindPipeline(ctx, coll, documents, translation->pipeline); !st) return Fail(st.error());
  result = std::move(documents);
  return count;
}

}  // namespace

Result<Translation> TranslateFilterOld(Value input) {
  auto normalized = Normalize(std::move(input));
  if (!normalized) return Fail(normalized.error());
  Value& query = *normalized;
  Translation out;
  Value projection = PrepareGrouping(query);

  auto lookups = Lookups(query);
  if (!lookups) return Fail(lookups.error());
  bool grouping = false;
  if (*lookups) {
    const Value& list = **lookups;
    for (size_t i = 0; i < list.size(); ++i) {
      const Value& element = list[i];
      if (auto st = CheckElement(element, kLookupsKey, i); !st) return Fail(st.error());
      // Stops at the group: the elements from here on belong after the filter, and
      // AppendGroupStages adds them there.
      if (element.contains("$group")) {
        grouping = true;
        break;
      }
      // A "$project" element gives no stage at this place; it is kept as the projection that
      // closes the pipeline.
      if (element.contains("$project")) {
        if (auto st = ProjectionFromLookup(element, projection); !st) return Fail(st.error());
        continue;
      }
      out.pipeline.push_back(Stage("$lookup", element));
    }
  }

  // Placed after the joins, so conditions can match joined fields such as "user._id".
  AppendFilterStages(query, grouping, out.pipeline);
  if (grouping) {
    if (auto st = AppendGroupStages(**lookups, out.pipeline); !st) return Fail(st.error());
  }

  // Must come before sort, skip and limit: with 57 matches and limit 10, the total is 57 while 10
  // documents are returned.
  if (auto st = CountStagesSoFar(query, out); !st) return Fail(st.error());

  AppendSortSkipLimit(query, out.pipeline);

  auto without_body = OptionalBool(query, "withoutBody", kWithoutBodyFormatText);
  if (!without_body) return Fail(without_body.error());
  if (*without_body) {
    out.count_only = true;
    return out;
  }

  AppendProjection(query, projection, out.pipeline);
  return out;
}

Result<Translation> TranslateFilterLimitOld(Value input) {
  auto normalized = Normalize(std::move(input));
  if (!normalized) return Fail(normalized.error());
  Value& query = *normalized;
  Translation out;
  Value projection = PrepareGrouping(query);

  std::vector<Value> filter_stages;
  AppendFilterStages(query, false, filter_stages);

  std::vector<Value> foreign;
  // A "hasForeignKey" that is missing or not a boolean counts as false, without an error, and
  // "queryLookupList" is then not even checked.
  if (auto has = query.find("hasForeignKey"); has != query.end() && has->is_boolean() && has->get<bool>()) {
    if (auto list = query.find("queryLookupList"); list != query.end()) {
      if (!list->is_array()) return Fail(std::string(kQueryLookupListFormatText));
      for (size_t i = 0; i < list->size(); ++i) {
        if (auto st = CheckElement((*list)[i], "queryLookupList", i); !st) return Fail(st.error());
        foreign.push_back(Stage("$lookup", (*list)[i]));
      }
    }
  }
  auto sort_first = query.find("sortFirst");
  bool joins_after = sort_first != query.end() && sort_first->is_boolean() && sort_first->get<bool>();
  // By default the foreign joins come first, so the filter can use their fields. With "sortFirst"
  // true the filter runs first and the joins see only the documents that matched.
  auto& first = joins_after ? filter_stages : foreign;
  auto& second = joins_after ? foreign : filter_stages;
  out.pipeline = std::move(first);
  for (auto& stage : second) out.pipeline.push_back(std::move(stage));

  auto without_body = OptionalBool(query, "withoutBody", kWithoutBodyFormatText);
  if (!without_body) return Fail(without_body.error());
  // Returns before grouping, sort, skip and limit are added, so this count covers just the foreign
  // joins and the filter.
  if (*without_body) {
    out.count_only = true;
    return out;
  }

  auto lookups = Lookups(query);
  if (!lookups) return Fail(lookups.error());
  if (*lookups) {
    bool grouping = false;
    for (const auto& element : **lookups) grouping = grouping || Holds(element, "$group");
    if (grouping) {
      if (auto st = AppendGroupStages(**lookups, out.pipeline); !st) return Fail(st.error());
    }
  }

  if (auto st = CountStagesSoFar(query, out); !st) return Fail(st.error());

  AppendSortSkipLimit(query, out.pipeline);

  if (*lookups) {
    const Value& list = **lookups;
    for (size_t i = 0; i < list.size(); ++i) {
      const Value& element = list[i];
      if (auto st = CheckElement(element, kLookupsKey, i); !st) return Fail(st.error());
      if (element.contains("$project")) {
        if (auto st = ProjectionFromLookup(element, projection); !st) return Fail(st.error());
      } else if (!element.contains("$group")) {
        // Added after skip and limit, so this join runs only for the documents of the requested
        // page.
        out.pipeline.push_back(Stage("$lookup", element));
      }
    }
  }

  AppendProjection(query, projection, out.pipeline);
  return out;
}

// The translator receives its own copy of the query, so the rewriting done for grouping never
// reaches the caller's document.
Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll, std::vector<Value>& result,
                              const Value& query) {
  return Run(ctx, coll, result, TranslateFilterOld(query));
}

Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll, std::vector<Value>& result,
                                   const Value& query) {
  return Run(ctx, coll, result, TranslateFilterLimitOld(query));
}

}  // namespace morvath::mongodb
