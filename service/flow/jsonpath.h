// Dotted-path lookup in a raw JSON text.
//
// Written here rather than taken from a JSON library because the lookup must answer with
// the text of the value exactly as it stands in the document: an object or list comes
// back as its own bytes (spacing and key order untouched), and a whole number keeps the
// digits it was written with even beyond the range of a double. A parsed tree (nlohmann,
// simdjson DOM) has already lost both. The reader scans only as far as the path needs
// and never copies the document.
//
// Path syntax: parts separated by "."; the first part names a key of the top-level
// object, each further part a key of the object reached so far. In a list, a part made
// of decimal digits selects the element at that position (from 0) and the part "#"
// gives the number of elements. In a key, "*" matches any run of characters and "?" any
// one character; a backslash makes the next character ordinary (so "a\.b" names the key
// "a.b"). Every other character, "#" at the start of a key part included, is ordinary.
// A path that does not fit the document (a key of a list, an index out of range, a
// malformed document) finds nothing.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace morvath::flow::jsonpath {

enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kObject, kList };

// The outcome of one lookup. When nothing is found, `found` is false, `value` is null
// and `text` is empty. A key whose value is JSON null is found (kind kNull).
struct PathResult {
  bool found = false;
  Kind kind = Kind::kNull;
  // The value's JSON text as it stands in the document (for "#": the count's digits).
  std::string raw;
  // Typed value: null, boolean, double, string, or the parsed map/list (numbers as doubles).
  Value value;
  // Text form: "" for null, "true"/"false", a whole number's written digits or else the
  // shortest decimal form without exponent, a string itself, an object's/list's raw text.
  std::string text;

  bool Exists() const { return found; }
};

// Looks `path` up in `json`.
PathResult Get(std::string_view json, std::string_view path);

// Text form of a JSON number as written (`raw` is the number's JSON text).
std::string NumberText(std::string_view raw);

}  // namespace morvath::flow::jsonpath
