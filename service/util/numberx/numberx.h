// Number helpers for values read from JSON and from the stores.
#pragma once

#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::numberx {

// A field value as a 64-bit floating-point number: floating-point numbers as they are,
// signed integers converted. Null fails with "该字段值为空"; anything else (texts,
// booleans, lists, maps, unsigned integers) fails with "该字段不是数字".
Result<double> GetFloatNumber(const Value& value);

}  // namespace morvath::numberx
