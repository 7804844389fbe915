/*
 * Selects window values by requested position, checking the length before each index so that a
 * short window leaves the key out.
 */
#include "internal/app/bll/positions.h"

namespace morvath::app::bll {

Value PickPositions(const std::vector<Value>& window, const std::vector<std::string>& preType) {
  Value picked = Value::object();
  const std::size_t n = window.size();
  for (const std::string& position : preType) {
    if (position == "first" && n >= 1) {
      picked["first"] = window[n - 1];
    } else if (position == "second" && n >= 2) {
      // A window of 4, 9 gives 9 here.
      picked["second"] = window[1];
    } else if (position == "third" && n >= 3) {
      picked["third"] = window[0];
    }
  }
  return picked;
}

}  // namespace morvath::app::bll
