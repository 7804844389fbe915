// The job frame against a recording job client: what reaches the engine (completion
// variables or failure message and retries), what the handler sees, and what is logged.
#include "service/flow/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "service/logger/logger.h"

namespace morvath::flow {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records every command; either command can be made to fail.
class RecordingJobClient : public zeebe::JobClient {
 public:
  struct Completion {
    int64_t key;
    std::string variables;
  };
  struct Failure {
    int64_t key;
    int32_t retries;
    std::string message;
  };

  // The call is recorded before the configured error is returned, so a completion the engine
  // refused still shows up in `completions`. FlowFailureTest has to allow for that when it checks
  // a row with `complete_error`.
  Status CompleteJob(const Context&, int64_t job_key, const std::string& variables_json) override {
    completions.push_back({job_key, variables_json});
    if (complete_error) return Fail(*complete_error);
    return Ok();
  }
  // Recorded first and refused second, like CompleteJob: a failure that could not be delivered
  // still counts as one attempt, which FailureThatCannotBeSentIsLogged relies on.
  Status FailJob(const Context&, int64_t job_key, int32_t retries, const std::string& error_message) override {
    failures.push_back({job_key, retries, error_message});
    if (fail_error) return Fail(*fail_error);
    return Ok();
  }
  std::string Describe() const override { return "recording"; }

  std::vector<Completion> completions;
  std::vector<Failure> failures;
  std::optional<std::string> complete_error;
  std::optional<std::string> fail_error;
};

// Collects log entries in the JSON form; restores the default logger afterwards.
class LogCapture : public logger::Sink {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return Ok();
  }
  // The "msg" of every entry at `level` ("error", "debug").
  std::vector<std::string> Messages(std::string_view level) {
    // Entries are split at newlines, not at Write calls, so it does not matter how the logger cuts
    // its output into writes. A line that is not JSON makes Value::parse throw and the test fail.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text_.size()) {
      std::size_t end = text_.find('\n', start);
      // A last entry without a newline is read too; `start` then lands past the end of the text
      // and the loop stops.
      if (end == std::string::npos) end = text_.size();
      Value entry = Value::parse(text_.substr(start, end - start));
      if (entry.value("level", "") == level) out.push_back(entry.value("msg", ""));
      start = end + 1;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class FlowTest : public ::testing::Test {
 protected:
  // The logger settings are global to the process, so what is set here has to be put back in
  // TearDown. "config" is JSON text inside a JSON string, hence the doubled escaping. With n = 5
  // and s = "x" it becomes {"tag": 5, "who": "x-5"}.
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    logger::SetOutput(logs_);
    logger::SetFormatter("json");
    // Several tests read debug entries such as the success line, which the info level restored in
    // TearDown would drop.
    logger::SetLevel(logger::kDebug);
    job_.Key = 42;
    job_.BpmnProcessId = "proc";
    job_.ElementId = "Task_1";
    job_.Retries = 3;
    job_.CustomHeaders = R"({"config": "{\"tag\": \"${n}\", \"who\": \"${s}-${n}\"}"})";
    job_.Variables = R"({"#project": "P", "n": 5, "s": "x"})";
  }
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    logger::SetFormatter("text");
    logger::SetLevel(logger::kInfo);
  }

  // Runs the frame with a handler that records its arguments and answers `answer`.
  void Run(Result<Value> answer) {
    // The null stands where the golden test passes its fake platform API; the templates in these
    // tests name job variables and no "#$" ones. The handler writes into the fixture by reference,
    // so a test can read `calls_`, `project_` and `settings_` once Run returns.
    Flow(Context::Background(), client_, job_, nullptr, [&](const std::string& project, const Value& settings) {
      ++calls_;
      project_ = project;
      settings_ = settings;
      return answer;
    });
  }

  // The single failure message sent, after checking that nothing was completed.
  std::string FailedWith() {
    // EXPECT is used because ASSERT needs a function returning void; the size check below
    // therefore guards the indexing itself. With the default 3 retries the engine must be told 2.
    EXPECT_TRUE(client_.completions.empty());
    EXPECT_EQ(client_.failures.size(), 1u);
    if (client_.failures.size() != 1) return "";
    EXPECT_EQ(client_.failures[0].key, 42);
    EXPECT_EQ(client_.failures[0].retries, job_.Retries - 1);
    return client_.failures[0].message;
  }

  std::string CompletedWith() {
    // Mirror of FailedWith: one job gets exactly one answer, so any failure sent next to the
    // completion is an error as well.
    EXPECT_TRUE(client_.failures.empty());
    EXPECT_EQ(client_.completions.size(), 1u);
    if (client_.completions.size() != 1) return "";
    EXPECT_EQ(client_.completions[0].key, 42);
    return client_.completions[0].variables;
  }

  // Shared with the logger, which writes into it while the test keeps this pointer for reading the
  // entries.
  std::shared_ptr<LogCapture> logs_;
  RecordingJobClient client_;
  zeebe::ActivatedJob job_;
  int calls_ = 0;
  std::string project_;
  Value settings_;
};

// The result is nested under the element id "Task_1" and the job's own variables go back with it.
// The expected text is in byte order of the keys: '#', 'T', 'n', 's'.
TEST_F(FlowTest, CompletesWithVariablesPlusResultUnderElementId) {
  Run(Value{{"first", 1}});
  EXPECT_EQ(CompletedWith(), R"({"#project":"P","Task_1":{"first":1},"n":5,"s":"x"})");
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(project_, "P");
  // The handler sees the settings after substitution: a lone placeholder keeps its type.
  EXPECT_EQ(settings_, Value::parse(R"({"tag": 5.0, "who": "x-5"})"));
  EXPECT_THAT(logs_->Messages("debug"), ::testing::Contains("执行任务 [proc] 成功"));
  EXPECT_TRUE(logs_->Messages("error").empty());
}

// An incoming variable that already bears the element id is replaced as a whole, not merged with
// the result.
TEST_F(FlowTest, ResultReplacesVariableOfSameName) {
  job_.CustomHeaders = R"({"config": "{}"})";
  job_.Variables = R"({"#project": "P", "Task_1": "old"})";
  Run(Value{{"a", Value::array({1, "b"})}});
  EXPECT_EQ(CompletedWith(), R"({"#project":"P","Task_1":{"a":[1,"b"]}})");
}

// A null result and an empty object count as no result: the existing "Task_1": 1 survives instead
// of being overwritten with null or {}.
TEST_F(FlowTest, AbsentOrEmptyResultLeavesVariablesUnchanged) {
  for (Value answer : {Value(nullptr), Value::object()}) {
    // CompletedWith expects exactly one completion, so every round needs a fresh client.
    client_ = RecordingJobClient();
    // "n" and "s" must stay in this document because the config from SetUp refers to both; without
    // them the substitution would fail before the handler.
    job_.Variables = R"({"s": "<&>", "#project": "P", "Task_1": 1, "n": 5})";
    Run(answer);
    // Keys sorted, text HTML-safe: the shared JSON form.
    EXPECT_EQ(CompletedWith(), R"({"#project":"P","Task_1":1,"n":5,"s":"\u003c\u0026\u003e"})") << answer;
  }
}

// Numbers lose trailing zeros (12.50 becomes "12.5"). A null project is present and gives an empty
// id with the handler still called, whereas a missing one fails the job (the NoProject row below).
TEST_F(FlowTest, ProjectIdIsTextFormOfProjectVariable) {
  struct Row {
    const char* variables;
    const char* project;
  };
  for (const Row& row :
       {Row{R"({"#project": "P1"})", "P1"}, Row{R"({"#project": 12})", "12"}, Row{R"({"#project": null})", ""},
        Row{R"({"#project": 12.50})", "12.5"}, Row{R"({"#project": true})", "true"}}) {
    client_ = RecordingJobClient();
    calls_ = 0;
    job_.Variables = row.variables;
    job_.CustomHeaders = R"({"config": "{}"})";
    Run(Value(nullptr));
    EXPECT_EQ(calls_, 1) << row.variables;
    EXPECT_EQ(project_, row.project) << row.variables;
    EXPECT_EQ(client_.completions.size(), 1u) << row.variables;
  }
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour
// 9007199254740992. An integer path through the frame would send the original digits and fail
// here.
TEST_F(FlowTest, WholeNumbersTravelAsDoubles) {
  job_.CustomHeaders = R"({"config": "{}"})";
  job_.Variables = R"({"#project": "P", "big": 9007199254740993, "r": 2.50})";
  Run(Value(nullptr));
  EXPECT_EQ(CompletedWith(), R"({"#project":"P","big":9007199254740992,"r":2.5})");
}

struct FailureCase {
  std::string name;
  std::string headers;
  std::string variables;
  Result<Value> answer;
  // Set when the client is to refuse the completion; the handler's answer must then be a success,
  // or no completion would be tried.
  std::optional<std::string> complete_error;
  std::string message;  // expected message (or its start when `prefix_only`)
  bool prefix_only;
  // Shows how far the frame got: false means it stopped before the handler ran.
  bool handler_called;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name rather than the
// struct's raw contents.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FlowFailureTest : public FlowTest, public ::testing::WithParamInterface<FailureCase> {};

// Whatever step breaks, the outcome has the same shape: one failure command, and one error entry
// with the same text behind the process id.
TEST_P(FlowFailureTest, FailsOnceWithTextAndLowerRetries) {
  const FailureCase& c = GetParam();
  job_.CustomHeaders = c.headers;
  job_.Variables = c.variables;
  client_.complete_error = c.complete_error;
  Run(c.answer);
  // FailedWith insists on no completions, but a refused completion has been recorded, so that case
  // reads the failure directly.
  std::string message = c.complete_error ? client_.failures.at(0).message : FailedWith();
  if (c.prefix_only) {
    EXPECT_THAT(message, StartsWith(c.message));
    // Where the tail comes from a parser or writer its wording is left open, but there must be
    // some text after the prefix.
    EXPECT_GT(message.size(), c.message.size()) << "the cause is missing: " << message;
  } else {
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(calls_, c.handler_called ? 1 : 0);
  EXPECT_EQ(logs_->Messages("error"), std::vector<std::string>{"流程 [proc] " + message});
}

const std::string kConfig = R"({"config": "{\"k\": \"${n}\"}"})";
const std::string kVars = R"({"#project": "P", "n": 5})";

// Each row breaks one step, and the message prefix names that step. "null" headers count as
// headers without a config, not as broken ones. The percent row makes sure an error text is passed
// on verbatim and not taken as a format string. NaN and infinity have no JSON form, so those rows
// end after the handler but before anything is completed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowFailureTest,
    ::testing::Values(
        FailureCase{"HeadersNotJson", "nope", kVars, Value(nullptr), {}, "获取header错误: ", true, false},
        FailureCase{"HeaderNotString", R"({"config": 1})", kVars, Value(nullptr), {}, "获取header错误: ", true, false},
        FailureCase{"NoConfig", R"({"other": "{}"})", kVars, Value(nullptr), {}, "未找到配置字段", false, false},
        FailureCase{"NullHeaders", "null", kVars, Value(nullptr), {}, "未找到配置字段", false, false},
        FailureCase{"VariablesNotObject", kConfig, "[1]", Value(nullptr), {}, "获取变量错误: ", true, false},
        FailureCase{"NoProject", kConfig, R"({"n": 5})", Value(nullptr), {}, "未找到项目ID", false, false},
        FailureCase{
            "ConfigNotJson", R"({"config": "{bad"})", kVars, Value(nullptr), {}, "转换配置信息错误: ", true, false},
        FailureCase{"MissingVariable",
                    R"({"config": "{\"k\": \"${missing}\"}"})",
                    kVars,
                    Value(nullptr),
                    {},
                    "变量替换错误: 替换变量数据错误: 执行运算的变量不存在",
                    false,
                    false},
        FailureCase{"HandlerErrorWithPercent",
                    kConfig,
                    kVars,
                    Fail("limit 100% %s %d"),
                    {},
                    "处理结果错误: limit 100% %s %d",
                    false,
                    true},
        FailureCase{"NaNInResult", kConfig, kVars, Value{{"x", std::nan("")}}, {}, "创建请求错误: ", true, true},
        FailureCase{"InfinityInResult",
                    kConfig,
                    kVars,
                    Value{{"x", Value::array({HUGE_VAL})}},
                    {},
                    "创建请求错误: ",
                    true,
                    true},
        FailureCase{"CompleteNotDelivered", kConfig, kVars, Value(nullptr), "rpc error: unavailable",
                    "发请求错误: rpc error: unavailable", false, true}),
    [](const auto& info) { return info.param.name; });

// The count sent is the job's retries minus one, so 1 becomes 0.
TEST_F(FlowTest, LastRetryLeavesZero) {
  job_.Retries = 1;
  Run(Fail("down"));
  ASSERT_EQ(client_.failures.size(), 1u);
  EXPECT_EQ(client_.failures[0].retries, 0);
}

// The handler's error is logged first, then the failed delivery with the job key in front of its
// cause. The delivery is tried once.
TEST_F(FlowTest, FailureThatCannotBeSentIsLogged) {
  client_.fail_error = "connection refused";
  Run(Fail("bad"));
  EXPECT_EQ(client_.failures.size(), 1u);
  EXPECT_EQ(logs_->Messages("error"),
            (std::vector<std::string>{"流程 [proc] 处理结果错误: bad",
                                      "流程 [proc] 失败请求错误: fail job 42: connection refused"}));
}

// The entries come in the order of the frame's steps. Headers and variables are written again from
// their parsed form, so spaces between tokens vanish while those inside the "config" string stay,
// and the number 5 prints without a fraction.
TEST_F(FlowTest, DebugLogsShowHeadersVariablesAndSettingsAsJson) {
  Run(Value(nullptr));
  EXPECT_EQ(logs_->Messages("debug"),
            (std::vector<std::string>{R"(流程 [proc] 头数据: {"config":"{\"tag\": \"${n}\", \"who\": \"${s}-${n}\"}"})",
                                      R"(流程 [proc] 变量数据: {"#project":"P","n":5,"s":"x"})",
                                      R"(处理后的数据: {"tag":5,"who":"x-5"})", "执行任务 [proc] 成功"}));
}

}  // namespace
}  // namespace morvath::flow
