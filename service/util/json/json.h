// The shared JSON helper: every JSON text of the service is written and read here.
//
// Writing: text is HTML-safe ("<", ">", "&" as \u003c, \u003e, \u0026; U+2028/2029
// escaped; invalid UTF-8 as U+FFFD); map keys in sorted order; records in field order
// under their keys, omit-when-empty fields left out when empty; NaN and the infinities
// fail; numbers in their shortest round-trip text, whole numbers without fraction,
// exponent form only below 1e-6 or from 1e21 up (1e-07, 1e+21).
//
// Reading: object keys match record keys exactly or else without regard to (ASCII)
// case; unknown keys are ignored; a value of the wrong kind for a field is an error
// (decoding goes on and the first error is returned); JSON null leaves a field as it
// is; numbers read into a dynamic Value become doubles.
//
// Records are declared once with MORVATH_JSON_RECORD next to the struct:
//
//   struct Token { std::string type; int64_t expires = 0; };
//   MORVATH_JSON_RECORD(Token, MJF("tokenType", type), MJF("expiresAt", expires, json::kOmitEmpty))
//
// Supported field types: std::string, bool, integral and floating types, Value,
// RawMessage, std::optional<T>, std::vector<T>, std::map<std::string, T>,
// std::unordered_map<std::string, T> and records, nested freely.
#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "service/util/result.h"

namespace morvath {

// The dynamic value: null, boolean, number, string, list or map (keys kept sorted).
using Value = nlohmann::json;

namespace json {

// Embedded raw JSON text, written as it stands (or as null when it is not valid JSON).
struct RawMessage {
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1u << 0,  // left out when written if false, 0, "", empty list/map, null or absent
};

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, unsigned flags = kNoFlags) {
  return {key, member, flags};
}

// Declares the JSON field table of `Type`; its arguments are MJF(key, member[, flags]).
#define MORVATH_JSON_RECORD(Type, ...)                                          \
  [[maybe_unused]] inline constexpr auto JsonFields(std::type_identity<Type>) { \
    using MorvathJsonSelf = Type;                                               \
    return std::make_tuple(__VA_ARGS__);                                        \
  }
#define MJF(key, member, ...) ::morvath::json::Field(key, &MorvathJsonSelf::member __VA_OPT__(, ) __VA_ARGS__)

template <class T>
concept Record = requires {
  JsonFields(std::type_identity<T>{});
};

struct DecodeOptions {
  // Lenient conversions (configuration files): numeric and boolean texts fill number and
  // boolean fields, numbers fill text fields, a text fills a list split at every comma.
  bool weak_types = false;
  // Names the document a type error is reported against (a configuration file's path).
  // Empty: errors read "json: cannot unmarshal <kind> into field <Record.Field> of type
  // <type>". Set: they name the dotted key as written in the document and this source,
  // "http.port in /etc/app.yaml: expected an integer, found \"x\"".
  std::string_view source;
};

// Shortest round-trip text of a finite double in the rules above.
std::string FormatNumber(double v);

// Parses one JSON text (nothing but white space may follow). Numbers become doubles.
Result<Value> Parse(std::string_view text);
// As Parse, but integers stay integers (used internally to decode records exactly).
Result<Value> ParseExact(std::string_view text);
// Deep conversion of every integer inside `v` to a double.
void NumbersToDouble(Value& v);

namespace detail {
struct Out {
  std::string s;
  std::string_view prefix;
  std::string_view indent;
  int depth = 0;
  void Newline();
};
Status WriteValue(Out& out, const Value& v);
void WriteString(Out& out, std::string_view text);
Status WriteDouble(Out& out, double v);
void WriteRaw(Out& out, const RawMessage& raw);

struct In {
  DecodeOptions options;
  std::optional<Error> first_error;
  std::string path;  // field path for error texts (document keys when options.source is set)
  void TypeError(const Value& v, std::string_view type);
};
void ReadValue(In& in, const Value& v, Value& out);
void ReadString(In& in, const Value& v, std::string& out);
void ReadBool(In& in, const Value& v, bool& out);
void ReadInt(In& in, const Value& v, int64_t lo, int64_t hi, int64_t& out, std::string_view type);
void ReadUint(In& in, const Value& v, uint64_t hi, uint64_t& out, std::string_view type);
void ReadDouble(In& in, const Value& v, double& out);
void ReadRaw(In& in, const Value& v, RawMessage& out);
bool KeyMatches(std::string_view json_key, std::string_view field_key, bool exact);
std::vector<std::string> SplitComma(const std::string& s);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <class T>
Status Write(Out& out, const T& v);

template <class M>
Status WriteMap(Out& out, const M& m) {
  if (m.empty()) {
    out.s += "{}";
    return {};
  }
  std::vector<const typename M::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  if constexpr (!std::is_same_v<M, std::map<std::string, typename M::mapped_type>>) {
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  out.s += '{';
  ++out.depth;
  bool first = true;
  for (const auto* e : entries) {
    if (!first) out.s += ',';
    first = false;
    out.Newline();
    WriteString(out, e->first);
    out.s += out.indent.empty() ? ":" : ": ";
    if (auto st = Write(out, e->second); !st) return st;
  }
  --out.depth;
  out.Newline();
  out.s += '}';
  return {};
}

template <class T>
Status Write(Out& out, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return WriteValue(out, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) {
    WriteString(out, v);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    out.s += v ? "true" : "false";
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    out.s += std::to_string(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    return WriteDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    WriteRaw(out, v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.s += "null";
      return {};
    }
    return Write(out, *v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      out.s += "[]";
      return {};
    }
    out.s += '[';
    ++out.depth;
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.s += ',';
      first = false;
      out.Newline();
      if (auto st = Write(out, e); !st) return st;
    }
    --out.depth;
    out.Newline();
    out.s += ']';
    return {};
  } else if constexpr (IsMap<T>::value) {
    return WriteMap(out, v);
  } else if constexpr (Record<T>) {
    out.s += '{';
    ++out.depth;
    bool first = true;
    bool wrote_any = false;
    Status st;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!st) return;
                const auto& member = v.*(f.member);
                if ((f.flags & kOmitEmpty) && IsEmpty(member)) return;
                if (!first) out.s += ',';
                first = false;
                wrote_any = true;
                out.Newline();
                WriteString(out, f.key);
                out.s += out.indent.empty() ? ":" : ": ";
                st = Write(out, member);
              }(),
              ...);
        },
        JsonFields(std::type_identity<T>{}));
    --out.depth;
    if (wrote_any) out.Newline();
    out.s += '}';
    return st;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
void Read(In& in, const Value& v, T& out);

template <class T>
void Read(In& in, const Value& v, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    ReadValue(in, v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ReadString(in, v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    ReadBool(in, v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t x = out;
    ReadInt(in, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x,
            sizeof(T) == 8   ? "int64"
            : sizeof(T) == 4 ? "int32"
            : sizeof(T) == 2 ? "int16"
                             : "int8");
    out = static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = out;
    ReadUint(in, v, std::numeric_limits<T>::max(), x,
             sizeof(T) == 8   ? "uint64"
             : sizeof(T) == 4 ? "uint32"
             : sizeof(T) == 2 ? "uint16"
                              : "uint8");
    out = static_cast<T>(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = out;
    ReadDouble(in, v, x);
    out = static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    ReadRaw(in, v, out);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Read(in, v, *out);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (v.is_array()) {
      T result;
      result.resize(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) Read(in, v[i], result[i]);
      out = std::move(result);
      return;
    }
    if (in.options.weak_types && v.is_string()) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        out = SplitComma(v.get_ref<const std::string&>());
        return;
      }
    }
    in.TypeError(v, "list");
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) {
      in.TypeError(v, "map");
      return;
    }
    for (const auto& [key, item] : v.items()) {
      auto& slot = out[key];
      Read(in, item, slot);
    }
  } else if constexpr (Record<T>) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      in.TypeError(v, "object");
      return;
    }
    constexpr auto fields = JsonFields(std::type_identity<T>{});
    for (const auto& [key, item] : v.items()) {
      bool done = false;
      for (bool exact : {true, false}) {
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    if (done || !KeyMatches(key, f.key, exact)) return;
                    done = true;
                    std::size_t saved = in.path.size();
                    in.path += in.path.empty() ? "" : ".";
                    in.path += in.options.source.empty() ? f.key : std::string_view(key);
                    Read(in, item, out.*(f.member));
                    in.path.resize(saved);
                  }(),
                  ...);
            },
            fields);
        if (done) break;
      }
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Dotted keys of `v` under `prefix` that Read into a T would match to no field; see UnknownKeys.
template <class T>
void CollectUnknown(const Value& v, const std::string& prefix, std::vector<std::string>& out);

// Every leaf key below `v` (or `prefix` itself when `v` is not a non-empty object).
void CollectLeaves(const Value& v, const std::string& prefix, std::vector<std::string>& out);

template <class T>
void CollectUnknown(const Value& v, const std::string& prefix, std::vector<std::string>& out) {
  if constexpr (IsOptional<T>::value) {
    CollectUnknown<typename T::value_type>(v, prefix, out);
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return;
    constexpr auto fields = JsonFields(std::type_identity<T>{});
    for (const auto& [key, item] : v.items()) {
      const std::string dotted = prefix.empty() ? key : prefix + "." + key;
      bool done = false;
      // The same matching as Read: an exact key first, then one without regard to case.
      for (bool exact : {true, false}) {
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    if (done || !KeyMatches(key, f.key, exact)) return;
                    done = true;
                    using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
                    CollectUnknown<Member>(item, dotted, out);
                  }(),
                  ...);
            },
            fields);
        if (done) break;
      }
      if (!done) CollectLeaves(item, dotted, out);
    }
  }
  // Other kinds (scalars, lists, maps, Value) take whatever keys they are given.
}

}  // namespace detail

// The dotted keys of the document `v` that decoding it into a T would ignore, in
// sorted order: keys matching no field of the record they sit in (for a key that
// opens an unknown section, each leaf key inside it). Keys inside map and Value fields
// are never unknown. Keys are spelled as in the document.
template <class T>
std::vector<std::string> UnknownKeys(const Value& v) {
  std::vector<std::string> out;
  detail::CollectUnknown<T>(v, "", out);
  return out;
}

// Writes `v` as compact JSON.
template <class T>
Result<std::string> Marshal(const T& v) {
  detail::Out out;
  if (auto st = detail::Write(out, v); !st) return Fail(st.error());
  return std::move(out.s);
}

// Writes `v` as indented JSON: each level indented by `indent`, lines begun with `prefix`.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  detail::Out out;
  out.prefix = prefix;
  out.indent = indent;
  if (auto st = detail::Write(out, v); !st) return Fail(st.error());
  return std::move(out.s);
}

// Decodes an already parsed value into `out`.
template <class T>
Status FromValue(const Value& v, T& out, DecodeOptions options = {}) {
  detail::In in;
  in.options = options;
  detail::Read(in, v, out);
  if (in.first_error) return Fail(*in.first_error);
  return {};
}

// Reads one JSON text into `out`.
template <class T>
Status Unmarshal(std::string_view text, T& out, DecodeOptions options = {}) {
  if constexpr (std::is_same_v<T, Value>) {
    auto v = Parse(text);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return {};
  } else {
    auto v = ParseExact(text);
    if (!v) return Fail(v.error());
    return FromValue(*v, out, options);
  }
}

// Reads successive JSON values from a stream.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}
  template <class T>
  Status Decode(T& out) {
    auto v = Next();
    if (!v) return Fail(v.error());
    if constexpr (std::is_same_v<T, Value>) {
      NumbersToDouble(*v);
      out = std::move(*v);
      return {};
    } else {
      return FromValue(*v, out);
    }
  }

 private:
  Result<Value> Next();
  std::istream& in_;
};

// Writes JSON values to a stream, each followed by a newline.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  template <class T>
  Status Encode(const T& v) {
    auto text = indent_.empty() && prefix_.empty() ? Marshal(v) : MarshalIndent(v, prefix_, indent_);
    if (!text) return Fail(text.error());
    out_ << *text << '\n';
    if (!out_) return Fail("json: write failed");
    return {};
  }

 private:
  std::ostream& out_;
  std::string prefix_;
  std::string indent_;
};

inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }
inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

}  // namespace json
}  // namespace morvath
