/*
 * Turns JSON text into Values and back, and converts Values into typed C++ fields. Text passes
 * through nlohmann's parser, then a nesting check, and for dynamic values a pass that makes
 * integers doubles. Writing appends to one Out, whose string and depth the recursive calls share;
 * a failed write leaves partial text there. The scalar readers leave their field alone on null,
 * store a value that fits and otherwise call In::TypeError, which does not stop the decoding, so
 * first_error has to be checked at the end.
 */
#include "service/util/json/json.h"

#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "service/util/textx/textx.h"

namespace morvath::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, code points above U+10FFFF and UTF-16 surrogates. The bytes C0 80, for
  // instance, decode to 0, which is below 0x80 and should have taken one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Integers and floating values share the name "number", since JSON itself has one number kind.
std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

std::string CleanParseError(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the sentence only.
  auto pos = what.find("] ");
  // A message without the bracketed prefix is kept whole.
  return "json: " + (pos == std::string::npos ? what : what.substr(pos + 2));
}

// The deepest nesting of maps and lists a text may have. The readers, writers and copies of
// values recurse once per level: a message of some hundred kilobytes of "[" overflowed the
// stack, and with the sanitizers' larger frames 10,000 levels already do. No message of
// the platform comes near 1,000.
constexpr int kMaxDepth = 1000;
constexpr std::string_view kTooDeep = "json: exceeded max depth";

// Whether the valid JSON `text` nests deeper than kMaxDepth.
bool TooDeep(std::string_view text) {
  // Counts brackets outside strings only, which is enough because the text has already parsed:
  // quotes are paired and every bracket is matched.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 1,000th open level still passes; the 1,001st ends the scan.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The same for a parsed value, without recursion.
bool TooDeep(const Value& root) {
  // Holds the values still to visit with the number of containers around each. The order of visits
  // does not matter, as just the greatest depth counts.
  std::vector<std::pair<const Value*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    // A container at depth 0 is level 1, so 1,000 nested lists pass, in agreement with the text
    // scan above.
    if (depth + 1 > kMaxDepth) return true;
    for (const auto& item : *v) stack.emplace_back(&item, depth + 1);
  }
  return false;
}

Result<Value> ParseImpl(std::string_view text) {
  Value v;
  try {
    // Parsing is strict about the end: anything but white space after the value throws. A number
    // too large for a double throws as well, and the handler covers both.
    v = Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return Fail(CleanParseError(e.what()));
  }
  // Checked after parsing (which does not recurse), so a malformed text keeps its own error.
  if (TooDeep(text)) return Fail(std::string(kTooDeep));
  return v;
}

std::string NumberText(const Value& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  double d = v.get<double>();
  return std::isfinite(d) ? FormatNumber(d) : "0";
}

}  // namespace

std::string FormatNumber(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded from the small range so that it prints as "0". 1e20 is still written out in
  // full, while 1e21 becomes "1e+21".
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  // Fixed form stays between 1e-6 and 1e21 here, so 64 characters suffice and the error code can
  // be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  (void)ec;
  return std::string(buf, end);
}

Result<Value> Parse(std::string_view text) {
  auto v = ParseImpl(text);
  if (v) NumbersToDouble(*v);
  return v;
}

Result<Value> ParseExact(std::string_view text) { return ParseImpl(text); }

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Records are
// therefore decoded from ParseExact, without this pass.
void NumbersToDouble(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      v = v.get<double>();
      break;
    case Value::value_t::array:
      for (auto& e : v) NumbersToDouble(e);
      break;
    case Value::value_t::object:
      for (auto& [k, e] : v.items()) NumbersToDouble(e);
      break;
    default:
      break;
  }
}

namespace detail {

void Out::Newline() {
  // An empty indent selects the compact layout, in which no line breaks are written.
  if (indent.empty()) return;
  s += '\n';
  s += prefix;
  // Writers adjust depth before calling, so at depth 2 with a two-space indent the line starts
  // with the prefix and four spaces.
  for (int i = 0; i < depth; ++i) s += indent;
}

// Walks the text by whole UTF-8 sequences. Keys and values both go through here, so they are
// escaped alike.
void WriteString(Out& out, std::string_view text) {
  std::string& s = out.s;
  s += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          s += "\\\"";
          break;
        case '\\':
          s += "\\\\";
          break;
        case '\n':
          s += "\\n";
          break;
        case '\r':
          s += "\\r";
          break;
        case '\t':
          s += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          s += "\\u00";
          s += kHex[c >> 4];
          s += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            s += "\\u00";
            s += kHex[c >> 4];
            s += kHex[c & 0xF];
          } else {
            s += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Length(text, i);
    if (n == 0) {
      s += "\\ufffd";
      // Moves on by a single byte, so every invalid byte gets its own replacement: a text ending
      // in the cut-off pair E2 82 yields two.
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The mask in the test ignores the lowest bit, which admits just A8 and A9 as third byte;
      // this picks between them.
      s += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      s.append(text.substr(i, n));
    }
    i += n;
  }
  s += '"';
}

Status WriteDouble(Out& out, double v) {
  // JSON has no spelling for these values, so the whole write fails instead of producing text
  // other parsers refuse.
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  out.s += FormatNumber(v);
  return {};
}

void WriteRaw(Out& out, const RawMessage& raw) {
  // Parsed exactly so that large integers keep their digits. Empty text does not parse and is
  // written as null.
  auto v = ParseExact(raw.text);
  if (!v) {
    out.s += "null";
    return;
  }
  // Re-encode so that the raw text obeys the same escaping and layout rules.
  if (auto st = WriteValue(out, *v); !st) out.s += "null";
}

Status WriteValue(Out& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out.s += "null";
      return {};
    case Value::value_t::boolean:
      out.s += v.get<bool>() ? "true" : "false";
      return {};
    case Value::value_t::number_integer:
      out.s += std::to_string(v.get<int64_t>());
      return {};
    case Value::value_t::number_unsigned:
      out.s += std::to_string(v.get<uint64_t>());
      return {};
    case Value::value_t::number_float:
      return WriteDouble(out, v.get<double>());
    case Value::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return {};
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      WriteString(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return {};
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out.s += "[]";
        return {};
      }
      out.s += '[';
      // Raised before the elements and lowered before the closing bracket, which puts the bracket
      // at the indentation of the line that opened the list.
      ++out.depth;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.s += ',';
        first = false;
        out.Newline();
        // An error returns at once, with depth still raised and the text unfinished; Marshal then
        // returns the error and drops the text.
        if (auto st = WriteValue(out, e); !st) return st;
      }
      --out.depth;
      out.Newline();
      out.s += ']';
      return {};
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out.s += "{}";
        return {};
      }
      out.s += '{';
      ++out.depth;
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // object_t is a std::map: sorted keys
        if (!first) out.s += ',';
        first = false;
        out.Newline();
        WriteString(out, k);
        out.s += out.indent.empty() ? ":" : ": ";
        if (auto st = WriteValue(out, e); !st) return st;
      }
      --out.depth;
      out.Newline();
      out.s += '}';
      return {};
    }
  }
  return {};
}

namespace {
// What a field of `type` (the names TypeError is given) accepts, in words.
std::string Expected(std::string_view type) {
  if (type == "string") return "a text";
  if (type == "bool") return "a boolean";
  if (type == "float64") return "a number";
  if (type == "list") return "a list";
  if (type == "map" || type == "object") return "a section";
  if (type == "int64") return "an integer";
  if (type == "uint64") return "an integer from 0";
  if (type == "int32") return "an integer from -2147483648 to 2147483647";
  if (type == "int16") return "an integer from -32768 to 32767";
  if (type == "int8") return "an integer from -128 to 127";
  if (type == "uint32") return "an integer from 0 to 4294967295";
  if (type == "uint16") return "an integer from 0 to 65535";
  if (type == "uint8") return "an integer from 0 to 255";
  // A name not listed is shown as it is.
  return std::string(type);
}
// The value as found: scalars in their JSON text, compound values by kind.
std::string Found(const Value& v) {
  if (v.is_object()) return "a section";
  if (v.is_array()) return "a list";
  // The replace handler matters: by default dump throws on invalid UTF-8, and building an error
  // message must not fail.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}
}  // namespace

void In::TypeError(const Value& v, std::string_view type) {
  // Decoding continues after a mismatch, so later calls are expected; the first one is the one
  // reported.
  if (first_error) return;
  if (!options.source.empty()) {
    first_error = Error(fmt::format("{} in {}: expected {}, found {}", path.empty() ? "." : path, options.source,
                                    Expected(type), Found(v)));
    return;
  }
  first_error = Error("json: cannot unmarshal " + KindName(v) + " into field " + (path.empty() ? "." : path) +
                      " of type " + std::string(type));
}

// Accepts every kind. A null is copied too and overwrites the old value, unlike in the scalar
// readers below.
void ReadValue(In& in, const Value& v, Value& out) {
  out = v;
  NumbersToDouble(out);
}

void ReadString(In& in, const Value& v, std::string& out) {
  if (v.is_null()) return;
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
    return;
  }
  if (in.options.weak_types) {
    if (v.is_number()) {
      out = NumberText(v);
      return;
    }
    if (v.is_boolean()) {
      // Booleans become "1" and "0" here, not "true" and "false".
      out = v.get<bool>() ? "1" : "0";
      return;
    }
  }
  in.TypeError(v, "string");
}

namespace {
std::optional<double> NumberFromText(std::string_view t) {
  double d;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars stops at the first character it cannot use, so the end pointer must be compared as
  // well; otherwise "12px" would read as 12.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return d;
}
}  // namespace

void ReadBool(In& in, const Value& v, bool& out) {
  if (v.is_null()) return;
  if (v.is_boolean()) {
    out = v.get<bool>();
    return;
  }
  if (in.options.weak_types) {
    if (v.is_string()) {
      const auto& t = v.get_ref<const std::string&>();
      // In lenient mode an empty text stands for the zero value, here and in the number readers.
      if (t.empty()) {
        out = false;
        return;
      }
      if (auto b = textx::ParseBool(t)) {
        out = *b;
        return;
      }
    } else if (v.is_number()) {
      // Any number other than zero is true, 0.5 included.
      out = v.get<double>() != 0;
      return;
    }
  }
  in.TypeError(v, "bool");
}

// Serves all signed widths: the caller passes the limits of its type and narrows the result
// afterwards, so nothing outside lo to hi may be stored. Values that are refused fall through to
// the TypeError at the end, with `out` unchanged.
void ReadInt(In& in, const Value& v, int64_t lo, int64_t hi, int64_t& out, std::string_view type) {
  if (v.is_null()) return;
  // is_number_integer() also holds for unsigned numbers: those above INT64_MAX must not wrap.
  if (v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t(INT64_MAX) : v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x >= lo && x <= hi) {
      out = x;
      return;
    }
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // static_cast<double>(INT64_MAX) rounds up to 2^63, which no int64 holds.
    const bool below_hi = hi == INT64_MAX ? d < 0x1p63 : d <= static_cast<double>(hi);
    // Whole numbers written as floats are accepted: 3.0 reads as 3, 3.5 is an error. The range is
    // tested before the cast because converting an out-of-range double to an integer is undefined
    // behaviour.
    if (std::trunc(d) == d && d >= static_cast<double>(lo) && below_hi) {
      out = static_cast<int64_t>(d);
      return;
    }
  } else if (in.options.weak_types && v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (t.empty()) {
      out = 0;
      return;
    }
    int64_t x;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    // The error code is tested first, since x stays unset when parsing fails. For an int8 field
    // both "12x" and "200" are refused.
    if (ec == std::errc() && p == t.data() + t.size() && x >= lo && x <= hi) {
      out = x;
      return;
    }
  } else if (in.options.weak_types && v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return;
  }
  in.TypeError(v, type);
}

void ReadUint(In& in, const Value& v, uint64_t hi, uint64_t& out, std::string_view type) {
  if (v.is_null()) return;
  // A negative integer matches no branch and ends in the TypeError below.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t x = v.get<uint64_t>();
    if (x <= hi) {
      out = x;
      return;
    }
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // static_cast<double>(UINT64_MAX) rounds up to 2^64, which no uint64 holds.
    const bool below_hi = hi == UINT64_MAX ? d < 0x1p64 : d <= static_cast<double>(hi);
    if (std::trunc(d) == d && d >= 0 && below_hi) {
      out = static_cast<uint64_t>(d);
      return;
    }
  } else if (in.options.weak_types && v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (t.empty()) {
      out = 0;
      return;
    }
    uint64_t x;
    // For an unsigned target from_chars accepts no minus sign, so "-1" is an error and does not
    // wrap round.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    if (ec == std::errc() && p == t.data() + t.size() && x <= hi) {
      out = x;
      return;
    }
  } else if (in.options.weak_types && v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return;
  }
  in.TypeError(v, type);
}

// Integers are converted as well and may be rounded beyond 2^53. Booleans are refused even in
// lenient mode, unlike in the integer readers.
void ReadDouble(In& in, const Value& v, double& out) {
  if (v.is_null()) return;
  if (v.is_number()) {
    out = v.get<double>();
    return;
  }
  if (in.options.weak_types && v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (t.empty()) {
      out = 0;
      return;
    }
    if (auto d = NumberFromText(t)) {
      out = *d;
      return;
    }
  }
  in.TypeError(v, "float64");
}

// The text is rebuilt from the parsed value, so the source's layout is lost: output is compact,
// keys are sorted and 1.0 becomes 1. A null is stored as the text "null".
void ReadRaw(In& in, const Value& v, RawMessage& out) {
  Out o;
  if (WriteValue(o, v)) out.text = std::move(o.s);
}

// Callers try all fields with `exact` set before they try again without it, so a field that
// differs from another just in case still gets its own key.
bool KeyMatches(std::string_view json_key, std::string_view field_key, bool exact) {
  return exact ? json_key == field_key : textx::EqualFold(json_key, field_key);
}

void CollectLeaves(const Value& v, const std::string& prefix, std::vector<std::string>& out) {
  // An empty map counts as a leaf, so an unknown but empty section is still reported. Under the
  // prefix "x", {"a": {"b": 1, "c": {}}} yields "x.a.b" and "x.a.c".
  if (!v.is_object() || v.empty()) {
    out.push_back(prefix);
    return;
  }
  for (const auto& [key, item] : v.items()) CollectLeaves(item, prefix + "." + key, out);
}

std::vector<std::string> SplitComma(const std::string& s) {
  // Splitting an empty text would give one empty element, not an empty list. Elsewhere empty parts
  // and spaces are kept: "a,,b" gives three elements.
  if (s.empty()) return {};
  return absl::StrSplit(s, ',');
}

}  // namespace detail

Result<Value> Decoder::Next() {
  Value v;
  try {
    // The stream operator reads one value and leaves what follows for the next call. At the end of
    // the input it throws, so callers see the end as a parse error.
    in_ >> v;
  } catch (const Value::exception& e) {
    return Fail(CleanParseError(e.what()));
  }
  // The stream's text is already consumed, so the depth is measured on the value itself.
  if (TooDeep(v)) return Fail(std::string(kTooDeep));
  return v;
}

}  // namespace morvath::json
