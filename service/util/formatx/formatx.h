// Helpers for the platform's query documents: the filter cleaner and the copier.
//
// Documents are dynamic Values; the store's ordered and unordered document kinds and the
// system's own map kind are all Value objects here, and its array kinds are Value arrays.
#pragma once

#include <string_view>

#include "service/util/json/json.h"

namespace morvath::formatx {

// The marker that replaces a condition document holding an empty or null "$in".
inline constexpr std::string_view kDropBadValueEmptyArray = "dropBadValueEmptyArray";

// Cleans a filter value, in place, and returns it:
//  - a map holding "$in" with a null or empty list becomes the text "dropBadValueEmptyArray";
//    any other "$in" value is kept unchanged;
//  - every other entry of a map is cleaned recursively; it is removed when the result is
//    the marker, or when its key begins with "$" and the result is an empty list;
//    otherwise its key is rewritten ("id" -> "_id", "<x>Id" -> "<x>._id");
//  - a list has its elements cleaned, and elements that become empty maps are left out;
//  - any other value is returned unchanged.
// Keys are visited in the map's (sorted) order; when two keys rewrite to the same key, the
// one visited last wins.
Value& RemoveEmptyOrNilArray(Value& value);

// A copy that shares nothing with `value` (a Value copy is always deep).
Value DeepCopy(const Value& value);

}  // namespace morvath::formatx
