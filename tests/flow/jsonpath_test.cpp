/*
 * Queries JSON text held in memory: a table of paths runs against one shared document, kDoc, and
 * smaller tests use kDoc or short literals of their own. The table compares the found flag, the
 * text form and, for hits, the kind, while a separate test covers the typed value of the same
 * answers. The rest pins down which of several matching keys wins, what a list, a number, an empty
 * text or a cut-off text gives, and how NumberText rewrites digits. Nothing shared is modified, so
 * the tests may run in any order.
 */
#include "service/flow/jsonpath.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace morvath::flow::jsonpath {
namespace {

// One document with every kind, odd spacing and keys that need escapes or wildcards.
constexpr std::string_view kDoc = R"( {
  "n": 5, "big": 12345678901234567890, "neg": -7, "frac": 1.50, "exp": 1e3, "tiny": 1e-7,
  "s": "x\"y\u00e9", "empty": "", "v": null, "t": true, "f": false,
  "o": { "b" : [1, 2,  3], "c": {"d": "deep"} },
  "list": [ {"k": "a"}, {"k": "b"} ],
  "#project": "P", "a.b": "dotted", "we\"ird": 9, "中x": "rune",
  "alpha": 1, "beta": 2
} )";

// `kind` is compared only when `found` is true, so the kNull in the rows that miss is a filler.
// `text` is compared in both cases and must be "" for a miss.
struct Case {
  std::string path;
  bool found;
  Kind kind;
  std::string text;
};

// Quoted and escaped: a line break in a case would split the test listing.
void PrintTo(const Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.path); }

class PathTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(PathTableTest, FindsKindAndTextForm) {
  const Case& c = GetParam();
  PathResult r = Get(kDoc, c.path);
  // Stops the case on a mismatch, because the flag decides which of the checks below applies.
  ASSERT_EQ(r.found, c.found) << c.path;
  EXPECT_EQ(r.text, c.text) << c.path;
  if (c.found) {
    EXPECT_EQ(r.kind, c.kind) << c.path;
  } else {
    // `"v": null` is found and a missing key is not, yet both give empty text and a null value:
    // only `found` tells them apart.
    EXPECT_TRUE(r.value.is_null()) << c.path;
  }
}

// Each "?" stands for one character, not one byte: "?x" finds "中x" although 中 takes three bytes in
// UTF-8, and "b?t?" finds "beta". An escaped star is literal, so "be\*" finds nothing where "be*"
// finds "beta". "big" keeps its written digits, which a trip through a double would change.
INSTANTIATE_TEST_SUITE_P(Paths, PathTableTest,
                         ::testing::Values(
                             // numbers: written digits for whole numbers, shortest plain decimal otherwise
                             Case{"n", true, Kind::kNumber, "5"},
                             Case{"big", true, Kind::kNumber, "12345678901234567890"},
                             Case{"neg", true, Kind::kNumber, "-7"}, Case{"frac", true, Kind::kNumber, "1.5"},
                             Case{"exp", true, Kind::kNumber, "1000"}, Case{"tiny", true, Kind::kNumber, "0.0000001"},
                             // scalars
                             Case{"s", true, Kind::kString, "x\"y\xc3\xa9"}, Case{"empty", true, Kind::kString, ""},
                             Case{"v", true, Kind::kNull, ""}, Case{"t", true, Kind::kTrue, "true"},
                             Case{"f", true, Kind::kFalse, "false"},
                             // containers come back as their own text
                             Case{"o", true, Kind::kObject, R"({ "b" : [1, 2,  3], "c": {"d": "deep"} })"},
                             Case{"o.b", true, Kind::kList, "[1, 2,  3]"}, Case{"o.c.d", true, Kind::kString, "deep"},
                             // lists: index and count
                             Case{"o.b.0", true, Kind::kNumber, "1"}, Case{"o.b.2", true, Kind::kNumber, "3"},
                             Case{"o.b.3", false, Kind::kNull, ""}, Case{"o.b.#", true, Kind::kNumber, "3"},
                             Case{"list.1.k", true, Kind::kString, "b"}, Case{"list.x", false, Kind::kNull, ""},
                             // "#" at the start of an object key is an ordinary character
                             Case{"#project", true, Kind::kString, "P"},
                             // backslash escapes, wildcards
                             Case{R"(a\.b)", true, Kind::kString, "dotted"}, Case{"a.b", false, Kind::kNull, ""},
                             Case{"we\"ird", true, Kind::kNumber, "9"}, Case{"?x", true, Kind::kString, "rune"},
                             Case{"be*", true, Kind::kNumber, "2"}, Case{"b?t?", true, Kind::kNumber, "2"},
                             Case{"*ta", true, Kind::kNumber, "2"}, Case{"o.c*.d", true, Kind::kString, "deep"},
                             Case{R"(be\*)", false, Kind::kNull, ""},
                             // misses
                             Case{"missing", false, Kind::kNull, ""}, Case{"n.x", false, Kind::kNull, ""},
                             Case{"", false, Kind::kNull, ""}, Case{"s.0", false, Kind::kNull, ""}),
                         [](const auto& info) { return testing::CaseName(info.param.path); });

// Numbers come back as doubles even when written as integers. Value compares 5 and 5.0 as equal,
// so the is_number_float() checks are needed to prove the kind.
TEST(JsonPathTest, TypedValues) {
  EXPECT_EQ(Get(kDoc, "n").value, Value(5.0));
  EXPECT_TRUE(Get(kDoc, "n").value.is_number_float());
  EXPECT_EQ(Get(kDoc, "big").value.get<double>(), 12345678901234567890.0);
  EXPECT_EQ(Get(kDoc, "s").value, Value("x\"y\xc3\xa9"));
  EXPECT_EQ(Get(kDoc, "t").value, Value(true));
  EXPECT_TRUE(Get(kDoc, "v").value.is_null());
  Value o = Get(kDoc, "o").value;
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o["c"]["d"], "deep");
  EXPECT_TRUE(o["b"][0].is_number_float());
  EXPECT_EQ(Get(kDoc, "o.b").value, Value::parse("[1.0, 2.0, 3.0]"));
  EXPECT_EQ(Get(kDoc, "o.b.#").value, Value(3.0));
}

// In "o" the first key is "b", a list, where "d" is no index; "c", which does hold "d", is not
// tried.
TEST(JsonPathTest, FirstMatchingKeyWinsWithoutBacktracking) {
  // "*" settles on the first key that matches; a dead end further down finds nothing.
  EXPECT_FALSE(Get(kDoc, "o.*.d").found);
  // All three keys match "a?", and the order in the text decides: the first "ab" gives 1.
  PathResult r = Get(R"({"ab": 1, "ac": 2, "ab": 3})", "a?");
  EXPECT_EQ(r.text, "1");
  EXPECT_EQ(Get(R"({"ab": 1, "ab": 3})", "ab").text, "1");
}

TEST(JsonPathTest, DocumentsThatAreNotObjects) {
  EXPECT_EQ(Get("[10, 20]", "1").text, "20");
  EXPECT_EQ(Get("[10, 20]", "#").text, "2");
  EXPECT_EQ(Get("[]", "#").text, "0");
  EXPECT_FALSE(Get("5", "a").found);
  EXPECT_FALSE(Get("", "a").found);
  EXPECT_FALSE(Get(R"({"a": )", "a").found);
  // Here the cut falls inside the value asked for, so there is no complete list to return.
  EXPECT_FALSE(Get(R"({"a": [1, 2)", "a").found);
  // A malformed tail after the value found does not matter: the reader stops there.
  EXPECT_EQ(Get(R"({"a": 1, "b": )", "a").text, "1");
}

// Whole numbers pass digit for digit, leading zeros and the sign of "-0" included. A fraction or
// exponent is rewritten as a plain decimal: "-1.25e2" becomes "-125" and "2.50" loses its last
// zero.
TEST(JsonPathTest, NumberTextTable) {
  struct Row {
    const char* raw;
    const char* text;
  };
  for (const Row& row : {Row{"0", "0"}, Row{"-0", "-0"}, Row{"007", "007"}, Row{"1.0", "1"}, Row{"2.50", "2.5"},
                         Row{"-1.25e2", "-125"}, Row{"1e21", "1000000000000000000000"}, Row{"0.1", "0.1"},
                         Row{"123456789012345678901234567890", "123456789012345678901234567890"}}) {
    EXPECT_EQ(NumberText(row.raw), row.text) << row.raw;
  }
}

}  // namespace
}  // namespace morvath::flow::jsonpath
