// The path reader on a parsed document against the same reader on the text json::Marshal
// writes for it: every field of every answer (found, kind, raw, text, typed value with its
// number kinds and signs) must agree, for every path that leads somewhere in a table of
// documents plus paths that lead nowhere; and CheckWritable must fail exactly as Marshal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "service/flow/jsonpath.h"
#include "tests/support/case_name.h"

namespace morvath::flow::jsonpath {
namespace {

std::string Dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// `key` as one part of a path: ".", "\", "*" and "?" escaped.
std::string Escaped(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '.' || c == '\\' || c == '*' || c == '?') out += '\\';
    out += c;
  }
  return out;
}

// Every path to a value of `v` (object keys escaped, list indexes, "#" of each list).
void AllPaths(const Value& v, const std::string& prefix, std::vector<std::string>& out) {
  auto join = [&](const std::string& part) { return prefix.empty() ? part : prefix + "." + part; };
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      out.push_back(join(Escaped(key)));
      AllPaths(item, out.back(), out);
    }
  } else if (v.is_array()) {
    out.push_back(join("#"));
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(join(std::to_string(i)));
      AllPaths(v[i], out.back(), out);
    }
  }
}

struct Doc {
  std::string name;
  Value value;
};

void PrintTo(const Doc& d, std::ostream* os) { *os << d.name; }

// Numbers whose written form differs from how they were given, and keys that need escapes.
std::vector<Doc> Docs() {
  Value records = Value::object();
  records["int"] = int64_t{-9007199254740993};
  records["uint"] = uint64_t{18446744073709551615u};
  records["ints"] = Value::array({int64_t{0}, int64_t{-1}, uint64_t{7}, Value::array({int64_t{-0}})});
  records["negzero"] = -0.0;
  records["nested"] = Value{{"z", -0.0}, {"l", Value::array({-0.0, 0.0, 1e21, 1e-7, 5e-324})}};
  return {
      {"mixed", Value::parse(R"({
        "n": 5, "frac": 2.50, "big": 1e20, "huge": 1.7976931348623157e308, "tiny": 1e-7, "edge": 0.000001,
        "long": 123456789012345678901234567890, "exact": 9007199254740993, "third": 0.3333333333333333,
        "neg": -42, "nz": -0.0, "zeros": [-0.0, 0, {"z": -0.0}], "sci": 1.25e21,
        "s": "plain", "html": "<a href=\"x\">&amp;</a>", "ctl": "a\u0001b\nc\td", "uni": "温度\u2028°C\u2029",
        "esc": "back\\slash \"q\"", "empty": "", "t": true, "f": false, "v": null,
        "arr": [[], {}, [1, [2, [3]]], "s", null, 1.25e21, true],
        "obj": {"b": 1, "a": [2, 3], "c": {"y": "<", "x": 1e-9}, "k.e.y": "dotted", "w*": "star", "q?": 1},
        "温度": 21.5, "a.b": "flat", "key\"q": 1, "x<y": 2, "back\\key": 3, "": "empty key",
        "items": [{"id": 1, "v": "one"}, {"id": 2, "v": "two"}, {"id": 3}],
        "abc": 1, "abd": 2, "xbc": 3, "#project": "P", "#": 4
      })")},
      {"records", records},
      {"list", Value::parse(R"([1, "a", {"k": [true, null]}, [], -0.0])")},
      {"scalar", Value("only")},
      {"empty", Value::object()},
  };
}

// Paths that lead nowhere or need the reader's wildcard and index rules.
const std::vector<std::string> kOtherPaths = {
    "",        "missing",  "n.x",       "arr.x",     "arr.-1",      "arr.99",    "arr.00",
    "arr.01",  "arr.1e0",  "arr.#.x",   "arr.\\#",   "arr.*",       "arr.?",     "arr.18446744073709551616",
    "obj.*",   "obj.?",    "obj.w*",    "obj.w\\*",  "obj.q?",      "obj.k.e.y", "ab?",
    "ab*",     "?bc",      "*c",        "*",         "a*",          "温?",       "温*",
    "??",      ".",        "..",        "n.",        ".n",          "\\",        "a\\",
    "obj.c.*", "items.*",  "items.#",   "items.1.*", "0",           "1.k.0",     "2.k.#",
    "#",       "#project", "key\"q",    "x<y",       "back\\\\key", "back\\key", "obj.c.x",
    "zeros.0", "zeros.2",  "zeros.2.z", "nested.l",  "nested.l.0",  "ints",      "ints.3",
    "a.b",     "a\\.b",    "*.b",       "obj.*.x",   "obj.?.y",     "4",         "4.x",
};

class ParsedPathTest : public ::testing::TestWithParam<Doc> {};

TEST_P(ParsedPathTest, AnswersAsTheWrittenText) {
  const Value& doc = GetParam().value;
  auto text = json::Marshal(doc);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(CheckWritable(doc).has_value());
  std::vector<std::string> paths = kOtherPaths;
  AllPaths(doc, "", paths);
  int found = 0;
  for (const std::string& path : paths) {
    const PathResult want = Get(*text, path);
    const PathResult got = GetParsed(doc, path);
    ASSERT_EQ(got.found, want.found) << path;
    found += got.found;
    EXPECT_EQ(got.kind, want.kind) << path;
    EXPECT_EQ(got.raw, want.raw) << path;
    EXPECT_EQ(got.text, want.text) << path;
    // dump() tells 5 from 5.0 and -0.0 from 0.0.
    EXPECT_EQ(Dump(got.value), Dump(want.value)) << path;
    // The two forms the templating takes separately.
    const Spot spot = Locate(doc, path);
    EXPECT_EQ(spot.found(), want.found) << path;
    EXPECT_EQ(Dump(TypedValue(spot)), Dump(want.value)) << path;
    EXPECT_EQ(TextForm(spot), want.text) << path;
  }
  if (doc.is_structured() && !doc.empty()) {
    EXPECT_GT(found, 3) << "the table reaches too little";
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, ParsedPathTest, ::testing::ValuesIn(Docs()),
                         [](const auto& info) { return info.param.name; });

TEST(CheckWritableTest, FailsAsMarshalOnTheFirstNumberItCannotWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Value> docs = {
      Value(nan),
      Value(-inf),
      Value{{"a", 1.0}, {"b", inf}},
      // Writing order: keys sorted, so "a" (NaN) comes before "b" (+Inf) whatever the insertion.
      Value{{"b", inf}, {"a", Value::array({1.0, nan})}},
      Value{{"z", Value::array({Value::object(), Value{{"y", -inf}}, nan})}, {"m", "text"}},
      Value::array({Value::array({Value::array({inf})}), nan}),
      Value{{"fine", Value::array({1.0, "x", nullptr, true})}},
  };
  for (const Value& doc : docs) {
    auto written = json::Marshal(doc);
    auto checked = CheckWritable(doc);
    ASSERT_EQ(checked.has_value(), written.has_value()) << Dump(doc);
    if (!written) {
      EXPECT_EQ(checked.error().Text(), written.error().Text()) << Dump(doc);
    }
  }
}

}  // namespace
}  // namespace morvath::flow::jsonpath
