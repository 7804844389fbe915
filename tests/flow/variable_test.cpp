// Placeholder substitution without platform data: variables, typed single placeholders,
// text for several, the time family and every failure that needs no request.
#include "service/flow/variable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/case_name.h"

namespace morvath::flow {
namespace {

using ::testing::MatchesRegex;

// The variables document as the frame writes it.
std::string Document(const Value& variables) {
  auto text = json::Marshal(variables);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

Value BaseVariables() {
  return Value::parse(R"({
    "n": 5, "s": "x", "v": null, "list": [1, "a", {"k": true}], "o": {"b": 2, "c.d": "dot"},
    "#project": "P",
    "#$dev": {"id": "d1", "_tableName": "node"},
    "#$gadget": {"id": "g1", "_tableName": "gadget"},
    "#$noTable": {"id": "t1"},
    "#$noId": {"_tableName": "user"}
  })");
}

Result<Value> Template(std::string_view s, const Value& variables = BaseVariables()) {
  return TemplateVariableFlowBytes(Context::Background(), nullptr, s, Document(variables));
}

struct Substitution {
  std::string input;
  Value expected;
};

// Quoted and escaped: a line break in a case would split the test listing.
void PrintTo(const Substitution& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class SubstitutionTest : public ::testing::TestWithParam<Substitution> {};

TEST_P(SubstitutionTest, GivesTypedValueOrText) {
  auto got = Template(GetParam().input);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, GetParam().expected);
  EXPECT_EQ(got->type(), GetParam().expected.type());
}

INSTANTIATE_TEST_SUITE_P(Cases, SubstitutionTest,
                         ::testing::Values(
                             // one placeholder alone keeps its type
                             Substitution{"${n}", 5.0}, Substitution{"${s}", "x"}, Substitution{"${v}", nullptr},
                             Substitution{"${list}", Value::parse(R"([1.0, "a", {"k": true}])")},
                             Substitution{"${o}", Value::parse(R"({"b": 2.0, "c.d": "dot"})")},
                             Substitution{"${o.b}", 2.0}, Substitution{R"(${o.c\.d})", "dot"},
                             Substitution{"${list.#}", 3.0}, Substitution{"${$s}", "x"},
                             // one placeholder in longer text gives text; the list as its JSON text
                             Substitution{"v=${n}", "v=5"}, Substitution{"x${v}", "x"},
                             Substitution{"a ${list}", R"(a [1,"a",{"k":true}])"},
                             // several placeholders always give text, repeats included
                             Substitution{"${s}/${s}", "x/x"}, Substitution{"${s}-${n}", "x-5"},
                             Substitution{"${n}${n}", "55"}, Substitution{"${v}${v}", ""},
                             // an asset's own id needs no request
                             Substitution{"${#$dev.uid}", "d1"}, Substitution{"${s} ${#$dev.uid}", "x d1"},
                             // not placeholders
                             Substitution{"${}", "${}"}, Substitution{"$x", "$x"}, Substitution{"plain", "plain"},
                             Substitution{"", ""}, Substitution{"${a\nb}", "${a\nb}"},
                             // a time path that the path reader cannot name finds nothing (null), without failing
                             Substitution{"${#$time,date.x}", nullptr}),
                         [](const auto& info) { return testing::CaseName(info.param.input); });

struct Failure {
  std::string input;
  std::string error;  // the text that reaches the caller of ConvertVariable
};

void PrintTo(const Failure& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class FailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(FailureTest, FailsWithText) {
  Value config = {{"k", GetParam().input}};
  auto st = ConvertVariable(Context::Background(), nullptr, Document(BaseVariables()), config);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(Failure{"${missing}", "替换变量数据错误: 执行运算的变量不存在"},
                      Failure{"${o.nosuch}", "替换变量数据错误: 执行运算的变量不存在"},
                      // several placeholders: FindExtra's text alone
                      Failure{"${s} ${missing}", "替换变量数据错误: 配置格式不正确"},
                      Failure{"${s} ${x.y}", "替换变量数据错误: ID变量为空"},
                      Failure{"${s} ${#$noTable.name}", "替换变量数据错误: 表名变量为空"},
                      Failure{"${s} ${#$noId.name}", "替换变量数据错误: ID变量为空"},
                      // one placeholder: wrapped once more
                      Failure{"${#$timestamp}", "替换变量数据错误: 查询数据库数据错误: 系统时间变量格式不正确"},
                      Failure{"${#$systemVariable}", "替换变量数据错误: 查询数据库数据错误: 配置格式不正确"},
                      Failure{"${#$nothing}", "替换变量数据错误: 查询数据库数据错误: 配置格式不正确"},
                      Failure{"${#$noTable.name}", "替换变量数据错误: 查询数据库数据错误: 表名变量为空"},
                      // a table of another kind is an empty record: nothing is fetched, no field exists
                      Failure{"${#$gadget.name}", "替换变量数据错误: 查询数据库数据错误: 变量不存在"},
                      Failure{"${#$gadget.uid}", "替换变量数据错误: 查询数据库数据错误: 变量不存在"}),
    [](const auto& info) { return testing::CaseName(info.param.input); });

TEST(SizeLimitTest, SubstitutionStopsAtItsWorkBound) {
  Value vars = Value::parse(R"({"#project": "P", "a": "${a}${a}", "b": "${b}", "s": "x"})");
  // Every repeat doubles the text: 24 repeats would give 24 * 2^24 copies of "${a}".
  std::string doubling;
  for (int i = 0; i < 24; ++i) doubling += "${a}";
  // Each placeholder rereads the text: 3000 of them over a text of 4 KiB.
  std::string rereading = std::string(4096, '.');
  for (int i = 0; i < 3000; ++i) rereading += "${s}";
  for (const std::string& input : {doubling, rereading}) {
    auto got = Template(input, vars);
    ASSERT_FALSE(got.has_value()) << input.size();
    EXPECT_EQ(got.error().Text(), "替换的文本量超过4194304字节");
  }
  // The strings of one conversion share the bound: one such string passes, ten do not.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "${a}";
  ASSERT_TRUE(Template(twelve, vars).has_value());
  Value config = {{"one", twelve}};
  ASSERT_TRUE(ConvertVariable(Context::Background(), nullptr, Document(vars), config).has_value());
  config = {{"ten", Value::array()}};
  for (int i = 0; i < 10; ++i) config["ten"].push_back(twelve);
  auto st = ConvertVariable(Context::Background(), nullptr, Document(vars), config);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "替换变量数据错误: 替换的文本量超过4194304字节");
  // Within the bound such values are substituted as before, once per repeat.
  auto got = Template("${a}${a}", vars);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Value("${a}${a}${a}${a}${a}${a}${a}${a}"));
  got = Template("-${b}-", vars);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Value("-${b}-"));
}

TEST(ProjectIdTest, EmptyProjectFailsBeforeAnyLookup) {
  // "#project" missing, null or empty all count as no project.
  for (const char* project : {"", R"("#project": null,)", R"("#project": "",)"}) {
    Value vars =
        Value::parse(std::string("{") + project + R"( "s": "x", "#$dev": {"id": "d1", "_tableName": "node"}})");
    for (const char* input : {"${s} ${x.y}", "${s} ${#$dev.uid}", "${s} ${#$systemVariable.limit}"}) {
      auto got = Template(input, vars);
      ASSERT_FALSE(got.has_value()) << project << input;
      EXPECT_EQ(got.error().Text(), "项目ID变量为空") << project << input;
    }
  }
}

TEST(ProjectIdTest, NumericProjectCountsAsProject) {
  Value vars = Value::parse(R"({"#project": 12, "#$dev": {"id": 7, "_tableName": "node"}})");
  auto got = Template("${#$dev.uid}", vars);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The asset id keeps its kind: here a number.
  EXPECT_EQ(*got, Value(7.0));
}

// Local time under a fixed zone eight hours east of UTC, so that a result in UTC (or in
// any other zone) is told apart.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
    setenv("TZ", "XYZ-8", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The UTC+8 wall clock at `t`, formatted independently of the local zone.
  static std::string Plus8(std::time_t t, const char* format) {
    t += 8 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeTest, DateAndDateTimeInLocalZone) {
  struct Row {
    const char* input;
    const char* format;
  };
  for (const Row& row : {Row{"${#$time,date}", "%Y-%m-%d"}, Row{"${#$time}", "%Y-%m-%d %H:%M:%S"},
                         Row{"${#$time,x}", "%Y-%m-%d %H:%M:%S"}, Row{"${#$time,date,more}", "%Y-%m-%d"}}) {
    std::time_t before = std::time(nullptr);
    auto got = Template(row.input);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(got.has_value()) << row.input << ": " << got.error().Text();
    ASSERT_TRUE(got->is_string()) << row.input;
    std::string text = got->get<std::string>();
    EXPECT_TRUE(text == Plus8(before, row.format) || text == Plus8(after, row.format)) << row.input << " " << text;
  }
}

TEST_F(TimeTest, TimeInsideTextAndAmongSeveral) {
  auto got = Template("on ${#$time,date}");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->get<std::string>(), MatchesRegex("on [0-9]{4}-[0-9]{2}-[0-9]{2}"));
  got = Template("${s} ${#$time}");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->get<std::string>(), MatchesRegex("x [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST(ConvertVariableTest, WalksMapsAndListsInPlace) {
  Value config = Value::parse(R"({
    "num": 1.5, "flag": true, "none": null, "text": "plain",
    "one": "${n}", "nested": {"list": ["${s}", 3, ["${list.1}", {"deep": "v=${n}"}]]}
  })");
  auto st = ConvertVariable(Context::Background(), nullptr, Document(BaseVariables()), config);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(config, Value::parse(R"({
    "num": 1.5, "flag": true, "none": null, "text": "plain",
    "one": 5.0, "nested": {"list": ["x", 3, ["a", {"deep": "v=5"}]]}
  })"));
}

TEST(ConvertVariableTest, ScalarsAndPlainSettingsComeBackEqual) {
  for (Value config : {Value(3.0), Value(true), Value(nullptr), Value("text"), Value::array(), Value::object(),
                       Value::parse(R"({"a": [1, {"b": "c"}], "d": "$x ${}"})")}) {
    Value before = config;
    auto st = ConvertVariable(Context::Background(), nullptr, Document(BaseVariables()), config);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(config, before);
  }
}

TEST(ConvertVariableTest, TopLevelStringIsReplaced) {
  Value config = "${list}";
  ASSERT_TRUE(ConvertVariable(Context::Background(), nullptr, Document(BaseVariables()), config).has_value());
  EXPECT_EQ(config, Value::parse(R"([1.0, "a", {"k": true}])"));
}

TEST(ConvertVariableTest, FirstErrorStopsWalkKeepingEarlierEntries) {
  // Keys are visited in sorted order here: "a" before "b" before "c".
  Value config = Value::parse(R"({"a": "${n}", "b": ["${missing}"], "c": "${s}"})");
  auto st = ConvertVariable(Context::Background(), nullptr, Document(BaseVariables()), config);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "替换变量数据错误: 执行运算的变量不存在");
  EXPECT_EQ(config["a"], Value(5.0));
  EXPECT_EQ(config["c"], Value("${s}"));
}

TEST(TrimSymbolTest, Table) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& row : {Row{"${a.b}", "a.b"}, Row{"${$x}", "x"}, Row{"{{$a}}}", "a"}, Row{"${a}b}", "a}b"},
                         Row{"${}", ""}, Row{"", ""}, Row{"plain", "plain"}}) {
    EXPECT_EQ(TrimSymbol(row.in), row.out) << row.in;
  }
}

TEST(RegTest, FindsLeftmostShortestWithoutLineBreaks) {
  std::string_view s = "${a}}${b\n} ${c${d}";
  re2::StringPiece input(s.data(), s.size());
  std::string match;
  std::vector<std::string> found;
  while (re2::RE2::FindAndConsume(&input, Reg, &match)) found.push_back(match);
  EXPECT_EQ(found, (std::vector<std::string>{"a", "c${d"}));
}

}  // namespace
}  // namespace morvath::flow
