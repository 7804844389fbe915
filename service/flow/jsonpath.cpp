#include "service/flow/jsonpath.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace morvath::flow::jsonpath {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// One part of a path: its characters after escapes, and which of them are wildcards.
struct Part {
  std::string text;
  std::vector<bool> wild;
  bool has_wild = false;
  bool escaped = false;  // some character was escaped: never an index or "#"
};

std::vector<Part> SplitPath(std::string_view path) {
  std::vector<Part> parts(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    Part& p = parts.back();
    if (c == '\\' && i + 1 < path.size()) {
      p.text += path[++i];
      p.wild.push_back(false);
      p.escaped = true;
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      bool wild = c == '*' || c == '?';
      p.text += c;
      p.wild.push_back(wild);
      p.has_wild = p.has_wild || wild;
    }
  }
  return parts;
}

// Bytes of the UTF-8 sequence led by `c` (1 for anything malformed), so that "?" takes
// one character rather than one byte.
std::size_t RuneLength(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Glob match of `key` against a part with wildcards; backtracks over the last "*" only,
// which is enough for "*" (any run) and "?" (one character).
bool GlobMatch(const Part& part, std::string_view key) {
  std::size_t p = 0, k = 0;
  std::size_t star_p = kNpos, star_k = 0;
  while (k < key.size()) {
    if (p < part.text.size() && part.wild[p] && part.text[p] == '*') {
      star_p = p++;
      star_k = k;
      continue;
    }
    if (p < part.text.size()) {
      if (part.wild[p] && part.text[p] == '?') {
        std::size_t n = std::min(RuneLength(static_cast<unsigned char>(key[k])), key.size() - k);
        ++p;
        k += n;
        continue;
      }
      if (part.text[p] == key[k]) {
        ++p;
        ++k;
        continue;
      }
    }
    if (star_p == kNpos) return false;
    p = star_p + 1;
    k = ++star_k;
  }
  while (p < part.text.size() && part.wild[p] && part.text[p] == '*') ++p;
  return p == part.text.size();
}

bool KeyMatches(const Part& part, std::string_view key) {
  return part.has_wild ? GlobMatch(part, key) : part.text == key;
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

// End (one past the closing quote) of the string starting at s[i] == '"'; kNpos if open.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNpos;
}

// End of the value starting at s[i] (no leading white space); kNpos when malformed.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNpos;
  char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        std::size_t e = StringEnd(s, i);
        if (e == kNpos) return kNpos;
        i = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return kNpos;
  }
  std::size_t start = i;
  while (i < s.size() && !IsWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i == start ? kNpos : i;
}

// The decoded text of the JSON string `raw` (quotes included).
std::string DecodeString(std::string_view raw) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == kNpos) return std::string(inner);
  auto v = json::Parse(raw);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(inner);
}

// Position of the value of the member of the object at s[i] whose key matches `part`.
std::optional<std::size_t> FindMember(std::string_view s, std::size_t i, const Part& part) {
  i = SkipWs(s, i + 1);
  if (i < s.size() && s[i] == '}') return std::nullopt;
  while (i < s.size()) {
    if (s[i] != '"') return std::nullopt;
    std::size_t key_end = StringEnd(s, i);
    if (key_end == kNpos) return std::nullopt;
    std::string_view raw_key = s.substr(i, key_end - i);
    i = SkipWs(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = SkipWs(s, i + 1);
    bool match = raw_key.find('\\') == kNpos ? KeyMatches(part, raw_key.substr(1, raw_key.size() - 2))
                                             : KeyMatches(part, DecodeString(raw_key));
    if (match) return i;
    std::size_t end = ValueEnd(s, i);
    if (end == kNpos) return std::nullopt;
    i = SkipWs(s, end);
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = SkipWs(s, i + 1);
  }
  return std::nullopt;
}

// Result of walking the list at s[i]: the position of element `index` when asked for
// and present, and the number of elements seen; `ok` is false for a malformed list.
struct ListWalk {
  std::optional<std::size_t> element;
  std::size_t count = 0;
  bool ok = false;
};

ListWalk WalkList(std::string_view s, std::size_t i, std::optional<std::size_t> index) {
  ListWalk out;
  i = SkipWs(s, i + 1);
  if (i < s.size() && s[i] == ']') {
    out.ok = true;
    return out;
  }
  while (i < s.size()) {
    if (index && *index == out.count) {
      out.element = i;
      out.ok = true;
      return out;
    }
    std::size_t end = ValueEnd(s, i);
    if (end == kNpos) return out;
    ++out.count;
    i = SkipWs(s, end);
    if (i < s.size() && s[i] == ']') {
      out.ok = true;
      return out;
    }
    if (i >= s.size() || s[i] != ',') return out;
    i = SkipWs(s, i + 1);
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The finite double written as `raw` (locale-independent); nullopt when `raw` is not a
// number text or lies outside the range of a double.
std::optional<double> ParseDouble(std::string_view raw) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (ec != std::errc() || ptr != raw.data() + raw.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The found value whose JSON text is `raw`.
PathResult DescribeText(std::string_view raw) {
  PathResult r;
  r.found = true;
  r.raw = std::string(raw);
  switch (raw.front()) {
    case '"':
      r.kind = Kind::kString;
      r.text = DecodeString(raw);
      r.value = r.text;
      break;
    case '{':
    case '[': {
      r.kind = raw.front() == '{' ? Kind::kObject : Kind::kList;
      r.text = r.raw;
      if (auto v = json::Parse(raw)) r.value = std::move(*v);
      break;
    }
    case 't':
      r.kind = Kind::kTrue;
      r.value = true;
      r.text = "true";
      break;
    case 'f':
      r.kind = Kind::kFalse;
      r.value = false;
      r.text = "false";
      break;
    case 'n':
      r.kind = Kind::kNull;
      break;
    default:
      r.kind = Kind::kNumber;
      r.value = ParseDouble(raw).value_or(0);
      r.text = NumberText(raw);
      break;
  }
  return r;
}

}  // namespace

std::string NumberText(std::string_view raw) {
  std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
  if (AllDigits(digits)) return std::string(raw);
  std::optional<double> d = ParseDouble(raw);
  if (!d) return std::string(raw);
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
  if (ec != std::errc()) return std::string(raw);
  return std::string(buf, ptr);
}

PathResult Get(std::string_view json, std::string_view path) {
  if (path.empty()) return {};
  std::vector<Part> parts = SplitPath(path);
  std::size_t i = SkipWs(json, 0);
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const Part& part = parts[n];
    if (i >= json.size()) return {};
    if (json[i] == '{') {
      auto member = FindMember(json, i, part);
      if (!member) return {};
      i = *member;
    } else if (json[i] == '[') {
      if (part.escaped || part.has_wild) return {};
      if (part.text == "#") {
        if (n + 1 != parts.size()) return {};
        ListWalk walk = WalkList(json, i, std::nullopt);
        if (!walk.ok) return {};
        return DescribeText(std::to_string(walk.count));
      }
      if (!AllDigits(part.text)) return {};
      std::size_t index = 0;
      auto [ptr, ec] = std::from_chars(part.text.data(), part.text.data() + part.text.size(), index);
      if (ec != std::errc()) return {};
      ListWalk walk = WalkList(json, i, index);
      if (!walk.element) return {};
      i = *walk.element;
    } else {
      return {};
    }
  }
  std::size_t end = ValueEnd(json, i);
  if (end == kNpos) return {};
  return DescribeText(json.substr(i, end - i));
}

namespace {

// The text json::Marshal writes for the number `v`.
std::string WrittenNumber(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return json::FormatNumber(v.get<double>());
}

// `v` as reading its written text back gives it: numbers as doubles, and a negative zero
// as 0 (it is written "-0", which reads as the integer 0).
void AsReadBack(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      v = v.get<double>();
      break;
    case Value::value_t::number_float:
      if (v.get<double>() == 0) v = 0.0;
      break;
    case Value::value_t::array:
      for (auto& e : v) AsReadBack(e);
      break;
    case Value::value_t::object:
      for (auto& [k, e] : v.items()) AsReadBack(e);
      break;
    default:
      break;
  }
}

}  // namespace

Spot Locate(const Value& doc, std::string_view path) {
  if (path.empty()) return {};
  std::vector<Part> parts = SplitPath(path);
  const Value* at = &doc;
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const Part& part = parts[n];
    if (at->is_object()) {
      // Keys are kept in the order they are written: the first match is the text's first.
      const auto& members = at->get_ref<const Value::object_t&>();
      if (!part.has_wild) {
        auto it = members.find(part.text);
        if (it == members.end()) return {};
        at = &it->second;
        continue;
      }
      const Value* match = nullptr;
      for (const auto& [key, item] : members) {
        if (GlobMatch(part, key)) {
          match = &item;
          break;
        }
      }
      if (match == nullptr) return {};
      at = match;
    } else if (at->is_array()) {
      if (part.escaped || part.has_wild) return {};
      if (part.text == "#") {
        if (n + 1 != parts.size()) return {};
        return Spot{.value = nullptr, .is_count = true, .count = at->size()};
      }
      if (!AllDigits(part.text)) return {};
      std::size_t index = 0;
      auto [ptr, ec] = std::from_chars(part.text.data(), part.text.data() + part.text.size(), index);
      if (ec != std::errc() || index >= at->size()) return {};
      at = &(*at)[index];
    } else {
      return {};
    }
  }
  return Spot{.value = at};
}

Value TypedValue(const Spot& spot) {
  if (spot.is_count) return static_cast<double>(spot.count);
  if (spot.value == nullptr) return nullptr;
  const Value& v = *spot.value;
  if (v.is_number()) return ParseDouble(WrittenNumber(v)).value_or(0);
  if (v.is_structured()) {
    Value copy = v;
    AsReadBack(copy);
    return copy;
  }
  return v;
}

std::string TextForm(const Spot& spot) {
  if (spot.is_count) return std::to_string(spot.count);
  if (spot.value == nullptr) return "";
  const Value& v = *spot.value;
  switch (v.type()) {
    case Value::value_t::string:
      return v.get_ref<const std::string&>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return NumberText(WrittenNumber(v));
    case Value::value_t::object:
    case Value::value_t::array:
      return json::Marshal(v).value_or("");
    default:
      return "";
  }
}

PathResult Describe(const Spot& spot) {
  if (!spot.found()) return {};
  if (spot.is_count) return DescribeText(std::to_string(spot.count));
  const Value& v = *spot.value;
  PathResult r;
  r.found = true;
  r.value = TypedValue(spot);
  r.text = TextForm(spot);
  switch (v.type()) {
    case Value::value_t::string:
      r.kind = Kind::kString;
      r.raw = json::Marshal(v).value_or("");
      break;
    case Value::value_t::object:
    case Value::value_t::array:
      r.kind = v.is_object() ? Kind::kObject : Kind::kList;
      r.raw = r.text;
      break;
    case Value::value_t::boolean:
      r.kind = v.get<bool>() ? Kind::kTrue : Kind::kFalse;
      r.raw = r.text;
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      r.kind = Kind::kNumber;
      r.raw = WrittenNumber(v);
      break;
    default:
      r.kind = Kind::kNull;
      r.raw = "null";
      break;
  }
  return r;
}

PathResult GetParsed(const Value& doc, std::string_view path) { return Describe(Locate(doc, path)); }

Status CheckWritable(const Value& v) {
  // Depth first in writing order (object keys sorted), without recursion.
  std::vector<const Value*> stack{&v};
  while (!stack.empty()) {
    const Value* at = stack.back();
    stack.pop_back();
    if (at->is_number_float()) {
      const double d = at->get<double>();
      if (!std::isfinite(d)) {
        json::detail::Out scratch;
        return json::detail::WriteDouble(scratch, d);
      }
    } else if (at->is_array()) {
      for (auto it = at->rbegin(); it != at->rend(); ++it) stack.push_back(&*it);
    } else if (at->is_object()) {
      const auto& members = at->get_ref<const Value::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(&it->second);
    }
  }
  return Ok();
}

}  // namespace morvath::flow::jsonpath
