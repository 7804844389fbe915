// History lookup: the last stored values of one tag, fetched from the time-series store
// through the core service (history.h).
#include "internal/app/bll/history.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "internal/app/windows/time_rules.h"
#include "service/api/client.h"
#include "service/logger/logger.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace morvath::app::bll {
namespace {

constexpr int kLookbackDays = 7;
constexpr int kLimit = 3;

// The tag id becomes a double-quoted column name of the store's query: a double quote or
// a control character in it would change the query itself.
bool SafeColumnName(std::string_view tag) {
  for (unsigned char c : tag) {
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The lookup without the counting.
Result<std::vector<Value>> LookUp(const HistorySource& source, const Context& ctx, const std::string& projectName,
                                  const std::string& nodeID, const std::string& modelID, const std::string& tagID,
                                  std::vector<std::string>* row_lines, std::vector<int64_t>* row_ms) {
  if (!SafeColumnName(tagID)) {
    return Failf("标签ID无效(含有双引号或控制字符): {}", logger::Quote(tagID));
  }
  const std::string field = "\"" + tagID + "\"";
  api::Headers headers{{"x-request-project", projectName}};

  auto start = timex::DayStartDaysAgo(std::chrono::system_clock::now(), kLookbackDays);
  if (!start) return Fail(start.error());
  // The store counts time in milliseconds when "taos.enable" is set, else in nanoseconds.
  const int64_t bound = source.taos ? timex::UnixMilli(*start) : timex::UnixNano(*start);

  const Value query = Value::array({Value{
      {"fields", Value::array({field})},
      {"id", nodeID},
      {"tablename", modelID},
      {"where", Value::array({fmt::format("time >= {}", bound)})},
      {"order", "time desc"},
      {"limit", kLimit},
  }});

  // A client of its own: its token cache starts empty, so the token is read anew. It runs
  // under the caller's context.
  auto client = api::NewClient(source.redis, source.api)->With(ctx);
  api::QueryData data;
  if (auto st = client->GetQuery(headers, query, data); !st) return Fail(st.error());

  std::vector<Value> values;
  if (data.Results.size() != 1 || data.Results[0].Series.size() != 1) return values;
  const auto& rows = data.Results[0].Series[0].Values;
  if (rows.empty()) return Failf("无对应时序数据:{}", tagID);

  auto row_error = [row_lines](std::string line) {
    if (row_lines) {
      row_lines->push_back(std::move(line));
    } else {
      logger::Errorf("{}", line);
    }
  };
  for (const auto& row : rows) {
    if (row.size() < 2) {
      row_error("查询时序结果统计值类型错误或不存在");
      continue;
    }
    if (row.back().is_null()) {
      row_error(fmt::format("无对应时序数据值:{}", ""));
      continue;
    }
    if (row[0].is_string()) {
      if (auto t = timex::ParseRowTime(row[0].get_ref<const std::string&>()); !t) return Fail(t.error());
    }
    auto number = numberx::GetFloatNumber(row[1]);
    if (!number) return Fail(number.error());
    values.emplace_back(*number);
    if (row_ms) row_ms->push_back(windows::RowTimeMillis(row[0], source.taos).value_or(0));
  }
  return values;
}

}  // namespace

Result<std::vector<Value>> LookUpHistory(const HistorySource& source, const Context& ctx,
                                         const std::string& projectName, const std::string& nodeID,
                                         const std::string& modelID, const std::string& tagID,
                                         std::vector<std::string>* row_lines, std::vector<int64_t>* row_ms) {
  const auto started = std::chrono::steady_clock::now();
  auto values = LookUp(source, ctx, projectName, nodeID, modelID, tagID, row_lines, row_ms);
  source.metrics->history_lookup_duration.ObserveSince(started);
  (values ? source.metrics->history_lookups_ok : source.metrics->history_lookups_error).Inc();
  return values;
}

}  // namespace morvath::app::bll
