/*
 * Reads a JSON value as a double, choosing by its stored type.
 */
#include "service/util/numberx/numberx.h"

namespace morvath::numberx {

Result<double> GetFloatNumber(const Value& value) {
  if (value.is_null()) return Fail("该字段值为空");
  if (value.is_number_float()) return value.get<double>();
  // is_number_integer is also true for unsigned values, hence the second test.
  if (value.is_number_integer() && !value.is_number_unsigned()) return static_cast<double>(value.get<int64_t>());
  return Fail("该字段不是数字");
}

}  // namespace morvath::numberx
