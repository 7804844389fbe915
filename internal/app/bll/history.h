// History lookup: the last stored values of one tag, fetched from the time-series store
// through the core service. Used by PreData (history.cpp, job_handler.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/api/config.h"
#include "service/metrics/metrics.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::redisdb {
class Client;
}

namespace morvath::app::bll {

// What a history lookup uses. Read-only after construction; shared by the lookups in
// flight (a lookup may outlive the job that asked for it, so it holds this, not the job).
struct HistorySource {
  std::shared_ptr<redisdb::Client> redis;     // the tokens; null: every lookup fails unsent
  api::Config api;                            // a client of its own per lookup (see PreDataOptions::api)
  bool taos = false;                          // time bound in milliseconds (true) or nanoseconds
  std::shared_ptr<metrics::Metrics> metrics;  // never null
};

// The last (up to) three values of `tagID` within the last seven days, newest first,
// counted (ok/error and duration). Rows that are skipped are reported by an error line
// each: logged at once when `row_lines` is null, else appended to it in order (the caller
// logs them later). The token read and the exchange run under `ctx` (the exchange's limit
// is the smaller of the API timeout and what `ctx` has left; a cancelled `ctx` ends it
// within about a second). When `row_ms` is given, each value's row time in milliseconds
// (windows::RowTimeMillis with `source.taos`; 0 when the row's time cell does not read) is
// appended to it, in the order of the values. Thread-safe.
Result<std::vector<Value>> LookUpHistory(const HistorySource& source, const Context& ctx,
                                         const std::string& projectName, const std::string& nodeID,
                                         const std::string& modelID, const std::string& tagID,
                                         std::vector<std::string>* row_lines = nullptr,
                                         std::vector<int64_t>* row_ms = nullptr);

}  // namespace morvath::app::bll
