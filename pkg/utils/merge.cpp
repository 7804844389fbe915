/*
 * Files one tag's value under its asset in a JSON result the caller keeps, so that repeated calls
 * build the result up asset by asset.
 */
#include "pkg/utils/merge.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace morvath::utils {

void MergeDatPreDataMap(std::string_view key, std::string_view tagID, Value value, Value& dataMap) {
  if (key.empty()) return;
  if (dataMap.is_null()) dataMap = Value::object();
  if (!dataMap.is_object()) return;

  const std::string asset(key);
  auto it = dataMap.find(asset);
  // Only a new asset reads the clock, so its time is that of its first merged tag.
  if (it == dataMap.end()) {
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Value entry = Value::object();
    entry[std::string(tagID)] = std::move(value);
    entry["#$node"] = Value{{"id", asset}, {"_tableName", "node"}};
    entry["time"] = now_ms;
    dataMap.emplace(asset, std::move(entry));
    return;
  }
  if (!it->is_object()) return;
  (*it)[std::string(tagID)] = std::move(value);
}

}  // namespace morvath::utils
