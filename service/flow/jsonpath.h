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
// The same lookup also runs on a parsed document (Locate, GetParsed): it answers exactly as
// Get does on the compact text json::Marshal writes for that document, without writing the
// text. Such a text carries nothing a parsed value has lost (its numbers and keys are the
// value's own), so the parsed value holds all the answer needs: the text of a number is
// that of its written form, an object or list is written once when its text is asked for,
// and its typed value is the value as reading its text back gives it (numbers as doubles,
// a negative zero inside it as 0). Strings of a parsed document are valid UTF-8, as the
// JSON reader admits no other.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/util/json/json.h"
#include "service/util/result.h"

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

// Where a path leads in a parsed document: the value there, or, for "#" on a list, the
// number of its elements. Nothing found: `value` null and `is_count` false. Points into the
// document, which must outlive it.
struct Spot {
  const Value* value = nullptr;
  bool is_count = false;
  std::size_t count = 0;

  bool found() const { return value != nullptr || is_count; }
};

// Looks `path` up in `doc` (usually an object; any value is allowed).
Spot Locate(const Value& doc, std::string_view path);

// The typed value of a found spot, as PathResult::value (null when nothing was found).
Value TypedValue(const Spot& spot);
// The text form of a found spot, as PathResult::text ("" when nothing was found).
std::string TextForm(const Spot& spot);
// The whole PathResult of a spot, `raw` included.
PathResult Describe(const Spot& spot);

// Get on the text json::Marshal writes for `doc`, without writing it. `doc` must be writable
// (CheckWritable); values from the JSON reader always are.
PathResult GetParsed(const Value& doc, std::string_view path);

// Whether json::Marshal can write `v`, with the same error Marshal gives (the first NaN or
// infinity in writing order), without writing it.
Status CheckWritable(const Value& v);

// Text form of a JSON number as written (`raw` is the number's JSON text).
std::string NumberText(std::string_view raw);

}  // namespace morvath::flow::jsonpath
