// The history lookup against the core REST double, with the token in the stack's Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "internal/app/bll/pre_data.h"
#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/bll/log_capture.h"
#include "tests/fakes/core/core_double.h"
#include "tests/support/stack_env.h"

namespace morvath::app::bll {
namespace {

using fakes::core::Reply;
using ::testing::HasSubstr;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the lookup in this process against a real Redis, which holds the token, and a core double,
// which records the requests and plays the replies. Each test sets a reply, calls the lookup, then
// inspects the result or what was sent.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    morvath::config::Redis cfg;
    cfg.Addrs = {stack::RedisAddr()};
    auto built = redisdb::NewRedisDB(cfg);
    ASSERT_TRUE(built) << "Redis of the local stack is not reachable (scripts/stack up redis): "
                       << built.error().Text();
    redis_ = built->component;
    ASSERT_TRUE(core_.Start());

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The `authToken` hash is shared by everyone using this Redis; process id and test name give
    // each test its own field, which TearDown removes.
    project_ = "history-test-" + std::to_string(::getpid()) + "-" + info->name();
    // Expires an hour ahead, so the token is still valid throughout the test; its type and text
    // come back as the "Bearer tok" header checked below.
    auto token =
        json::Marshal(api::AuthToken{.TokenType = "Bearer", .ExpiresAt = NowSeconds() + 3600, .AccessToken = "tok"});
    ASSERT_TRUE(redis_->HSet(Context::Background(), "authToken", {Value(project_), Value(*token)}));

    Build({.taos = true});
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the client may still be null.
    if (redis_) (void)redis_->HDel(Context::Background(), "authToken", {project_});
  }

  // The service under test, given `taos` and an API timeout of `timeout` seconds.
  struct Settings {
    bool taos = false;
    int64_t timeout = 0;
  };
  // Replaces the whole service, so a test can change settings midway; Redis, the core double and
  // its recorded requests stay as they were. Needs `core_` started, since its address is copied
  // into the configuration here.
  void Build(Settings s) {
    auto model = std::make_shared<model::PreData>();
    model->RedisDB = redis_;
    api::Config api;
    api.Services.Core = core_.Addr();
    api.Timeout = s.timeout;
    pre_data_ = std::make_unique<PreData>(PreDataOptions{.model = model, .api = api, .taos = s.taos});
  }

  void Answer(std::string body, int status = 200) {
    core_.On("GET", "/core/data/query", Reply{.status = status, .body = std::move(body)});
  }
  Result<std::vector<Value>> Lookup(const std::string& tag = "t1") {
    return pre_data_->GetPreDataInTSDB(project_, "a1", "m1", tag);
  }

  std::shared_ptr<redisdb::Client> redis_;
  fakes::core::CoreDouble core_;
  std::string project_;
  std::unique_ptr<PreData> pre_data_;
};

// The query text with its bound cut out, and the bound. The JSON helper writes ">" as
// \u003e (HTML-safe), so that is what travels.
std::pair<std::string, std::string> SplitBound(const std::string& query) {
  // Matches a literal backslash followed by u003e, the escaped form of ">", and captures the
  // digits after it.
  static const std::regex kBound(R"(time \\u003e= (\d+))");
  std::smatch m;
  // Without a bound the text comes back whole with an empty second part, so the caller's
  // comparisons fail with the real query shown.
  if (!std::regex_search(query, m, kBound)) return {query, ""};
  return {m.prefix().str() + "time \\u003e= N" + m.suffix().str(), m[1].str()};
}

TEST_F(HistoryTest, SendsOneQueryObjectWithTheSevenDayBound) {
  Answer(R"({"results":[]})");
  struct Case {
    bool taos;
    size_t digits;
    int64_t per_second;
  };
  // Epoch seconds have 10 digits at present, so the bound has 13 in milliseconds (with `taos`) and
  // 19 in nanoseconds (without).
  for (const Case c : {Case{true, 13, 1000}, Case{false, 19, 1000000000}}) {
    core_.ClearRequests();
    Build({.taos = c.taos});
    auto got = Lookup();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->empty());
    auto sent = core_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/core/data/query");
    EXPECT_EQ(sent[0].Header("x-request-project"), project_);
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok");
    auto [shape, bound] = SplitBound(sent[0].Param("query").value_or(""));
    EXPECT_EQ(
        shape,
        R"([{"fields":["\"t1\""],"id":"a1","limit":3,"order":"time desc","tablename":"m1","where":["time \u003e= N"]}])");
    // Must stop the test on a mismatch: `std::stoll` below throws on an empty string.
    ASSERT_EQ(bound.size(), c.digits) << "taos.enable " << c.taos;
    // The bound is a local midnight, seven calendar days (give or take a daylight saving
    // hour) before now.
    int64_t seconds = std::stoll(bound) / c.per_second;
    EXPECT_EQ(std::stoll(bound) % c.per_second, 0);
    std::time_t t = seconds;
    std::tm local{};
    // Converts in the process's own time zone, which is also the one the lookup's midnight is
    // taken in.
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0);
    int64_t age = NowSeconds() - seconds;
    // At midnight the bound is exactly 7 days old and just before the next one almost 8; run at
    // 10:30 it is 7 * 86400 + 37800 = 642600 s. The extra hour on both sides covers a clock change
    // in between.
    EXPECT_GE(age, 7 * 86400 - 3600);
    EXPECT_LT(age, 8 * 86400 + 3600);
  }
}

TEST_F(HistoryTest, RowsBecomeNumbersInTheOrderReceived) {
  testing_support::LogCapture logs;
  struct Case {
    const char* name;
    const char* values;  // the rows of the one series
    std::vector<Value> want;
    std::vector<std::string> logged;
  };
  // A row with too few columns, or with a null in its second and last column, is dropped with one
  // logged error while the other rows still count. A time is parsed only when it is text: numbers
  // and null pass.
  const Case cases[] = {
      {"time texts", R"([["2021-03-08T01:02:03Z",1.5],["2021-03-07T23:00:00.12Z",2]])", {1.5, 2.0}, {}},
      {"one-column row skipped",
       R"([["2021-03-08T01:02:03Z"],["2021-03-08T01:02:04Z",3]])",
       {3.0},
       {"查询时序结果统计值类型错误或不存在"}},
      {"null value skipped",
       R"([["2021-03-08T01:02:03Z",null],["2021-03-08T01:02:04Z",4]])",
       {4.0},
       {"无对应时序数据值:"}},
      {"numeric time not checked", R"([[1615165323000,5],[null,6]])", {5.0, 6.0}, {}},
      {"offset form", R"([["2021-03-08T01:02:03+08:00",7]])", {7.0}, {}},
  };
  for (const auto& c : cases) {
    // Drops the previous case's lines, as the list below must match exactly: an unexpected extra
    // line fails the case too.
    logs.Clear();
    Answer(std::string(R"({"results":[{"series":[{"name":"m1","columns":["time","t1"],"values":)") + c.values +
           "}]}]}");
    auto got = Lookup();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    std::vector<std::string> logged;
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.level, "error") << c.name;
      logged.push_back(line.msg);
    }
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST_F(HistoryTest, BadRowsFailTheWholeLookup) {
  struct Case {
    const char* name;
    const char* values;
    std::string error;  // exact, or a part of the date parser's text
    bool exact;
  };
  // The first case has a good row ahead of the bad one, and the lookup still fails rather than
  // returning part of the rows. The third shows that a null is skipped only in a two-column row:
  // with three columns the same null is an error.
  const Case cases[] = {
      {"value is text", R"([["2021-03-08T01:02:03Z",1],["2021-03-08T01:02:04Z","2"]])", "该字段不是数字", true},
      {"value is boolean", R"([["2021-03-08T01:02:03Z",true]])", "该字段不是数字", true},
      {"null second of three", R"([["2021-03-08T01:02:03Z",null,1]])", "该字段值为空", true},
      {"date only", R"([["2021-03-08",1]])", "2021-03-08", false},
      {"invalid date", R"([["2021-02-30T00:00:00Z",1]])", "2021-02-30", false},
  };
  for (const auto& c : cases) {
    Answer(std::string(R"({"results":[{"series":[{"values":)") + c.values + "}]}]}");
    auto got = Lookup();
    ASSERT_FALSE(got) << c.name;
    if (c.exact) {
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    } else {
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST_F(HistoryTest, OnlyExactlyOneSeriesCounts) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
  };
  // Any count other than one gives an empty success without reading the rows: "two results"
  // carries the time "t", which would not parse, and "two series" holds a valid row that is not
  // returned. A single series without rows is the one failure, and its text names the tag.
  const Case cases[] = {
      {"no results", R"({"results":[]})", true},
      {"no results key", R"({})", true},
      {"no series", R"({"results":[{"series":[]}]})", true},
      {"two results", R"({"results":[{"series":[{"values":[["t",1]]}]},{"series":[]}]})", true},
      {"two series", R"({"results":[{"series":[{"values":[["2021-03-08T01:02:03Z",1]]},{"values":[]}]}]})", true},
      {"one empty series", R"({"results":[{"series":[{"values":[]}]}]})", false},
  };
  for (const auto& c : cases) {
    Answer(c.body);
    auto got = Lookup("t9");
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_TRUE(got->empty()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "无对应时序数据:t9");
    }
  }
}

TEST_F(HistoryTest, ServiceFailuresAreReturnedUnchanged) {
  // The blanks and line break around the body are there to show that the error text is the trimmed
  // body.
  Answer("  bad query\n", 400);
  auto status = Lookup();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "bad query");

  // No token was stored under this project name, so Redis's own "nil" error comes through.
  auto no_token = pre_data_->GetPreDataInTSDB(project_ + "-none", "a1", "m1", "t1");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().Text(), "redis: nil");

  // The reply is delayed 5 s against a limit of 1 s, so the deadline ends the call and the error
  // keeps its kind.
  Build({.timeout = 1});
  core_.On("GET", "/core/data/query", Reply{.body = R"({"results":[]})", .delay = std::chrono::seconds(5)});
  auto slow = Lookup();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kDeadlineExceeded)) << slow.error().Text();
}

// The tag id goes into the query as a column name inside double quotes, so a quote or control
// character in it is rejected. The empty request list shows that this happens before anything is
// sent.
TEST_F(HistoryTest, TagIdThatCouldBreakTheColumnNameIsRefused) {
  Answer(R"({"results":[]})");
  for (const char* tag : {"t\"1", "t\n1", "t\x01"}) {
    auto got = Lookup(tag);
    EXPECT_FALSE(got) << tag;
  }
  EXPECT_TRUE(core_.Requests().empty());
}

}  // namespace
}  // namespace morvath::app::bll
