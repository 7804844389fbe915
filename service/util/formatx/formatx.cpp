/*
 * Prepares filter documents by rewriting a Value tree from the leaves up. Children are cleaned in
 * place, then moved into a fresh map or list that replaces the original. An empty "$in" signals
 * its own removal by turning into the marker text, which the enclosing map checks for right after
 * cleaning each entry.
 */
#include "service/util/formatx/formatx.h"

#include <string>
#include <utility>

namespace morvath::formatx {
namespace {

bool IsDropMarker(const Value& v) {
  return v.is_string() && v.get_ref<const std::string&>() == kDropBadValueEmptyArray;
}

std::string RewriteKey(const std::string& key) {
  if (key == "id") return "_id";
  if (key.size() >= 2 && key.ends_with("Id")) return key.substr(0, key.size() - 2) + "._id";
  return key;
}

}  // namespace

Value& RemoveEmptyOrNilArray(Value& value) {
  if (value.is_object()) {
    // Tested before the loop because the whole map gives way, siblings included: {"$in": [], "x":
    // 1} becomes the marker.
    if (auto in = value.find("$in"); in != value.end() && (in->is_null() || (in->is_array() && in->empty()))) {
      value = std::string(kDropBadValueEmptyArray);
      return value;
    }
    // Rebuilt rather than renamed in place, so a renamed key is never visited twice and a
    // key that keeps its name keeps its value.
    Value cleaned = Value::object();
    for (auto& [key, v] : value.items()) {
      if (key == "$in") {
        // Moved over uncleaned, so maps inside a filled "$in" keep their keys.
        cleaned[key] = std::move(v);
        continue;
      }
      RemoveEmptyOrNilArray(v);
      if (IsDropMarker(v)) continue;
      if (key.starts_with("$") && v.is_array() && v.empty()) continue;
      cleaned[RewriteKey(key)] = std::move(v);
    }
    value = std::move(cleaned);
    return value;
  }
  if (value.is_array()) {
    Value list = Value::array();
    for (auto& element : value) {
      RemoveEmptyOrNilArray(element);
      if (element.is_object() && element.empty()) continue;
      list.push_back(std::move(element));
    }
    value = std::move(list);
    return value;
  }
  return value;
}

Value DeepCopy(const Value& value) { return value; }

}  // namespace morvath::formatx
