// Merging of one tag's answer into the result of a "prevData" job.
#pragma once

#include <string_view>

#include "service/util/json/json.h"

namespace morvath::utils {

// Adds `value` (the tag's positions) under `tagID` in the entry of asset `key` in
// `dataMap`. The first tag of an asset creates its entry with "#$node" = {"id": key,
// "_tableName": "node"} and "time" = now in milliseconds since the Unix epoch (int64);
// later tags of the asset keep both and replace only their own tag entry.
// An empty `key` adds nothing. `dataMap` is an object (null is taken as an empty one);
// a `dataMap`, or an asset entry, of another kind is left as it is.
void MergeDatPreDataMap(std::string_view key, std::string_view tagID, Value value, Value& dataMap);

}  // namespace morvath::utils
