// Picking the wanted positions of a value window for a "prevData" answer.
#pragma once

#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace morvath::app::bll {

// The positions named in `preType` that `window` (oldest value first) can give, as an
// object of position name -> value:
//   "first"  the newest value (window of at least one value);
//   "second" the window's second value (at least two): the middle of three, and on a
//            window of two the newer one, the same value as "first";
//   "third"  the oldest value of a window of (at least) three.
// A position the window cannot give is left out; other words are ignored; a position
// named twice appears once. Always an object, empty when nothing could be given.
Value PickPositions(const std::vector<Value>& window, const std::vector<std::string>& preType);

}  // namespace morvath::app::bll
