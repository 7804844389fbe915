/*
 * Checks a JSON layer in both directions: records and dynamic Values are marshalled to exact text,
 * and text or Values are read back into them. Inner and Outer, registered through
 * MORVATH_JSON_RECORD, supply the record shapes, with one nested inside the other. Parse,
 * Unmarshal and the stream decoder are held to the same nesting limit. Failures come back as a
 * result without a value that carries an error, so the tests dereference a result only where they
 * expect success.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

namespace morvath::json {
namespace {

struct Inner {
  std::string name;
  std::vector<double> values;
};
MORVATH_JSON_RECORD(Inner, MJF("name", name), MJF("values", values))

struct Outer {
  std::string id;
  int64_t time = 0;
  bool flag = false;
  std::optional<int64_t> limit;
  std::map<std::string, Value> fields;
  Inner inner;
  std::vector<Inner> list;
  std::string skipped;
};
// The order here is the order of the output. Fields without kOmitEmpty (id, flag, inner) are
// written even at their defaults, so a false flag still appears while a zero time is dropped.
MORVATH_JSON_RECORD(Outer, MJF("id", id), MJF("time", time, kOmitEmpty), MJF("flag", flag),
                    MJF("limit", limit, kOmitEmpty), MJF("fields", fields, kOmitEmpty), MJF("inner", inner),
                    MJF("list", list, kOmitEmpty), MJF("skipped", skipped, kOmitEmpty))

TEST(JsonNumbers, ShortestTextWithExponentOnlyAtTheExtremes) {
  // The cases straddle both switches to exponent form: 1e20 is written out in 21 digits but 1e21
  // is not, and 0.000001 stays plain while 1e-7 becomes 1e-07, with a two-digit exponent.
  const std::pair<double, const char*> cases[] = {
      {5, "5"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {0, "0"},
      {2.5e-8, "2.5e-08"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(*Marshal(Value(v)), want) << v;
}

TEST(JsonWrite, RefusesNaNAndInfinities) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number sits in an array inside an object, so the refusal has to travel up from a
    // nested level.
    Value obj = {{"a", {1, v}}};
    EXPECT_FALSE(Marshal(obj).has_value());
  }
  // Same rule for a typed vector of doubles in a record, not just for a dynamic Value.
  Inner rec{"x", {1, std::nan("")}};
  EXPECT_FALSE(Marshal(rec).has_value());
}

TEST(JsonWrite, HtmlSafeSortedKeysAndInvalidUtf8) {
  Value v = {{"z", "<a&b>"}, {"a", "\u2028"}, {"m", std::string("x\xff")}, {"c", "中文\n"}};
  // In this raw string the backslash sequences are literal output characters. The stray 0xff byte
  // turns into the escaped replacement character, while valid Chinese text passes through
  // unescaped.
  EXPECT_EQ(*Marshal(v), R"({"a":"\u2028","c":"中文\n","m":"x\ufffd","z":"\u003ca\u0026b\u003e"})");
}

TEST(JsonWrite, RecordsInFieldOrderWithOmitEmpty) {
  Outer o;
  o.id = "a1";
  EXPECT_EQ(*Marshal(o), R"({"id":"a1","flag":false,"inner":{"name":"","values":[]}})");
  o.time = 7;
  o.limit = 0;  // present optional is not empty
  o.fields["b"] = 2.0;
  EXPECT_EQ(*Marshal(o),
            R"({"id":"a1","time":7,"flag":false,"limit":0,"fields":{"b":2},"inner":{"name":"","values":[]}})");
}

TEST(JsonWrite, IndentPutsBlankAfterColon) {
  Value v = {{"a", {1, 2}}, {"b", Value::object()}, {"c", Value::array()}};
  EXPECT_EQ(*MarshalIndent(v, "", " "), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {},\n \"c\": []\n}");
}

TEST(JsonRead, CaseInsensitiveKeysUnknownIgnoredExactPreferred) {
  Outer o;
  // Case folding applies inside the nested record too: "Inner" and "NAME" both find their fields.
  ASSERT_TRUE(Unmarshal(R"({"ID":"x","TIME":5,"unknown":[1],"Inner":{"NAME":"n","values":[1,2.5]},"id":"y"})", o));
  EXPECT_EQ(o.id, "y");  // the exact key wins over the case-folded one
  EXPECT_EQ(o.time, 5);
  EXPECT_EQ(o.inner.name, "n");
  EXPECT_EQ(o.inner.values, (std::vector<double>{1, 2.5}));
}

TEST(JsonRead, WrongKindsAreErrors) {
  // Each text is well-formed JSON, so the failure comes from fitting a value to its field's type.
  const char* bad[] = {
      R"({"time":"5"})",
      R"({"time":1.5})",
      R"({"fields":[1]})",
      R"({"id":5})",
      R"({"flag":"true"})",
      R"({"inner":"x"})",
      R"({"list":{}})",
      // Just past int64: neither wraps to INT64_MIN nor overflows the conversion.
      R"({"time":9223372036854775808})",
      R"({"time":9223372036854775808.0})",
  };
  for (const char* text : bad) {
    Outer o;
    EXPECT_FALSE(Unmarshal(text, o).has_value()) << text;
  }
  Outer o;
  auto st = Unmarshal(R"({"time":"5"})", o);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into field time of type int64");
}

TEST(JsonRead, NumbersInDynamicValuesBecomeDoubles) {
  Outer o;
  ASSERT_TRUE(Unmarshal(R"({"fields":{"a":5,"b":[1,{"c":2}],"d":"t","n":null}})", o));
  EXPECT_TRUE(o.fields["a"].is_number_float());
  EXPECT_TRUE(o.fields["b"][1]["c"].is_number_float());
  EXPECT_TRUE(o.fields["n"].is_null());
  // The second number is 2^64 - 1, which fits uint64 but not a double exactly; it still becomes a
  // double.
  auto v = Parse("[1, 18446744073709551615]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_float());
  EXPECT_TRUE((*v)[1].is_number_float());
}

TEST(JsonRead, NullLeavesFieldsAndBadTextFails) {
  Outer o;
  o.id = "keep";
  ASSERT_TRUE(Unmarshal(R"({"id":null})", o));
  EXPECT_EQ(o.id, "keep");
  EXPECT_FALSE(Unmarshal("{", o).has_value());
  // Text after a complete value is an error here, whereas the stream decoder accepts further
  // values.
  EXPECT_FALSE(Unmarshal("{} x", o).has_value());
  Value v;
  EXPECT_FALSE(Unmarshal("nope", v).has_value());
}

TEST(JsonRead, WeakTypesForConfigurationFiles) {
  Outer o;
  ASSERT_TRUE(FromValue(Value{{"time", "12"}, {"flag", "T"}, {"id", 5}}, o, {.weak_types = true}));
  EXPECT_EQ(o.time, 12);
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.id, "5");
  struct L {
    std::vector<std::string> addrs;
  };
  std::vector<std::string> addrs;
  // In weak mode a single string fills a list by being split at its commas.
  ASSERT_TRUE(FromValue(Value("a:1,b:2"), addrs, {.weak_types = true}));
  EXPECT_EQ(addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_FALSE(FromValue(Value{{"flag", "yes"}}, o, {.weak_types = true}).has_value());
}

TEST(JsonRead, NestingDeeperThanAThousandLevelsIsRefused) {
  // Even levels open arrays and odd ones objects, closed in reverse: nested(3) gives [{"k":[1]}].
  auto nested = [](int depth, std::string_view inner = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += inner.empty() ? "1" : inner;
    for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    return text;
  };
  ASSERT_TRUE(Parse(nested(1000)).has_value());
  for (const std::string& text : {nested(1001), nested(100000)}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), "json: exceeded max depth");
    Outer o;
    EXPECT_EQ(Unmarshal(R"({"fields":{"a":)" + text + "}}", o).error().Text(), "json: exceeded max depth");
    std::istringstream in(text);
    Value decoded;
    EXPECT_EQ(NewDecoder(in).Decode(decoded).error().Text(), "json: exceeded max depth");
  }
  // Brackets inside texts do not nest; a malformed deep text keeps its own error.
  EXPECT_TRUE(Parse(nested(999, "\"" + std::string(20000, '[') + "\\\"{\"")).has_value());
  // Each array and object pair opens with 6 characters, so the cut leaves 4000 levels open and
  // none closed: past the limit, yet reported as malformed.
  EXPECT_NE(Parse(nested(5000).substr(0, 12000)).error().Text(), "json: exceeded max depth");
}

TEST(JsonStream, DecoderReadsSuccessiveValuesEncoderAddsNewline) {
  std::istringstream in(R"({"a":1} [2])");
  auto dec = NewDecoder(in);
  Value a, b;
  ASSERT_TRUE(dec.Decode(a));
  // The decoder keeps its place in the stream, so this call continues after the first value.
  ASSERT_TRUE(dec.Decode(b));
  EXPECT_TRUE(a["a"].is_number_float());
  EXPECT_EQ(b[0], 2.0);
  std::ostringstream out;
  auto enc = NewEncoder(out);
  ASSERT_TRUE(enc.Encode(Value{{"k", "<"}}));
  EXPECT_EQ(out.str(), "{\"k\":\"\\u003c\"}\n");
}

}  // namespace
}  // namespace morvath::json
