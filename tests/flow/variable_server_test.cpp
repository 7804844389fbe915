// Placeholders that need platform data: system variables and the four record kinds,
// through the production API client against the core REST double, with the project's
// token in the Redis of the local stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "service/api/client.h"
#include "service/flow/flow.h"
#include "service/flow/variable.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/fakes/core/core_double.h"
#include "tests/support/stack_env.h"

namespace morvath::flow {
namespace {

using fakes::core::Reply;

// Holds a live Redis connection, a running core double and a client wired to both. googletest
// builds a new fixture for each test, so replies registered on core_ and edits to variables_ do
// not reach the next one.
class TemplateServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, possibly with some members
  // unset.
  void SetUp() override {
    config::Redis cfg;
    cfg.Addrs = {stack::RedisAddr()};
    auto built = redisdb::NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << "Redis of the local stack is not reachable (scripts/stack up redis): "
                                   << built.error().Text();
    redis_ = built->component;
    release_ = built->release;
    ASSERT_TRUE(core_.Start());

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep the token entries of parallel runs and of different tests
    // apart in the shared Redis.
    project_ = fmt::format("flow-test-{}-{}", ::getpid(), info->name());
    // The project is part of the token text, so a check of the Authorization header also shows
    // that the token of the right project was sent.
    api::AuthToken token{.TokenType = "Bearer", .AccessToken = "tok-" + project_};
    token.ExpiresAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    // One hash holds the tokens, with the project as field and the token's JSON as value. It has
    // to be written before the first request of a test.
    ASSERT_TRUE(redis_->HSet(Context::Background(), "authToken", {Value(project_), Value(*json::Marshal(token))}));

    api::Config api_cfg;
    api_cfg.Services.Core = core_.Addr();
    client_ = api::NewClient(redis_, api_cfg);

    // `_tableName` selects the record kind and `id` the record; the name after "#$" is free, as
    // "dev" for a "node" shows. "#project" must equal the field the token was stored under.
    variables_ = Value{{"#project", project_},
                       {"s", "x"},
                       {"#$dev", {{"id", "d1"}, {"_tableName", "node"}}},
                       {"#$u", {{"id", "u1"}, {"_tableName", "user"}}},
                       {"#$m", {{"id", "m1"}, {"_tableName", "model"}}},
                       {"#$d", {{"id", "dep1"}, {"_tableName", "department"}}}};
  }
  // Removes only this test's field and leaves the rest of the hash alone. The checks cover a SetUp
  // that stopped early, and release_ comes last because HDel still needs the connection.
  void TearDown() override {
    if (redis_) (void)redis_->HDel(Context::Background(), "authToken", {project_});
    core_.Stop();
    if (release_) release_();
  }

  // Writes variables_ out anew on each call, so a test may edit them between calls. The errors
  // lack the outer prefix that ConvertVariable adds.
  Result<Value> Template(std::string_view s) {
    return TemplateVariableFlowBytes(Context::Background(), client_.get(), s, *json::Marshal(variables_));
  }
  // Puts `s` into a one-entry config and gives back the failure text. Success yields "(no error)",
  // so a comparison with an expected error fails readably.
  std::string ConvertError(std::string_view s) {
    Value config = {{"k", s}};
    auto st = ConvertVariable(Context::Background(), client_.get(), *json::Marshal(variables_), config);
    if (st) return "(no error)";
    return st.error().Text();
  }

  std::shared_ptr<redisdb::Client> redis_;
  // Empty until NewRedisDB succeeds, hence the check in TearDown.
  std::function<void()> release_;
  fakes::core::CoreDouble core_;
  std::shared_ptr<api::Client> client_;
  std::string project_;
  Value variables_;
};

// A placeholder alone keeps the field's type, so "rating" comes back as an object and "rated" as
// 7.5. The last row mixes three placeholders with text and gives a string; the "#" before
// "${#$dev.n}" is plain text there.
TEST_F(TemplateServerTest, FieldsOfTheFourRecordKinds) {
  core_.On("GET", "/core/node/_id/d1", Reply{.body = R"({"id":"d1","name":"Pump","rating":{"rated":7.5},"n":3})"});
  core_.On("GET", "/core/user/u1", Reply{.body = R"({"id":"u1","name":"Li"})"});
  core_.On("GET", "/core/model/m1", Reply{.body = R"({"id":"m1","name":"Motor"})"});
  core_.On("GET", "/core/department/dep1", Reply{.body = R"({"id":"dep1","name":"Ops"})"});

  struct Row {
    const char* input;
    Value expected;
    const char* path;
  };
  for (const Row& row :
       {Row{"${#$dev.name}", "Pump", "/core/node/_id/d1"}, Row{"${#$dev.rating.rated}", 7.5, "/core/node/_id/d1"},
        Row{"${#$dev.rating}", Value{{"rated", 7.5}}, "/core/node/_id/d1"}, Row{"${#$u.name}", "Li", "/core/user/u1"},
        Row{"${#$m.name}", "Motor", "/core/model/m1"}, Row{"${#$d.name}", "Ops", "/core/department/dep1"},
        Row{"${s}: ${#$dev.name} #${#$dev.n}", "x: Pump #3", "/core/node/_id/d1"}}) {
    // Without this the path check below would also see the requests of earlier rows.
    core_.ClearRequests();
    auto got = Template(row.input);
    ASSERT_TRUE(got.has_value()) << row.input << ": " << got.error().Text();
    EXPECT_EQ(*got, row.expected) << row.input;
    auto requests = core_.Requests();
    ASSERT_FALSE(requests.empty()) << row.input;
    // The number of requests is left open, since the last row names the same record twice;
    // whatever is sent must carry the right path, project and token.
    for (const auto& r : requests) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.path, row.path);
      EXPECT_EQ(r.Header("x-request-project"), project_);
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-" + project_);
    }
  }
}

// The answer is the `id` already in the variables. No reply is registered, and any request would
// show up in core_.Requests().
TEST_F(TemplateServerTest, AssetUidNeedsNoRequest) {
  auto got = Template("${#$dev.uid}");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "d1");
  EXPECT_TRUE(core_.Requests().empty());
}

// A lone placeholder adds "查询数据库数据错误: " to the message, while one among several does not; the two
// "nosuch" rows show the same failure both ways. For an error status the reply body becomes the
// end of the message, without its trailing line break.
TEST_F(TemplateServerTest, RecordFailures) {
  core_.On("GET", "/core/node/_id/d1", Reply{.body = R"({"id":"d1","name":"Pump"})"});
  core_.On("GET", "/core/user/u1", Reply{.status = 500, .content_type = "text/plain", .body = "boom\n"});
  // Nothing registered for the model and the department: the double answers 404 "not found".
  struct Row {
    const char* input;
    const char* error;
  };
  for (const Row& row : {
           Row{"${#$dev.nosuch}", "替换变量数据错误: 查询数据库数据错误: 变量不存在"},
           Row{"${s} ${#$dev.nosuch}", "替换变量数据错误: 变量不存在"},
           Row{"${#$u.name}", "替换变量数据错误: 查询数据库数据错误: 查询用户错误: boom"},
           Row{"${#$m.name}", "替换变量数据错误: 查询数据库数据错误: 查询模型错误: not found"},
           Row{"${s} ${#$d.name}", "替换变量数据错误: 查询部门错误: not found"},
       }) {
    EXPECT_EQ(ConvertError(row.input), row.error) << row.input;
  }
  // Comes after the loop because the rows above need "d1" to be found. No reply exists for "gone",
  // so the double answers 404.
  variables_["#$dev"]["id"] = "gone";
  EXPECT_EQ(ConvertError("${#$dev.name}"), "替换变量数据错误: 查询数据库数据错误: 查询资产错误: not found");
}

TEST_F(TemplateServerTest, SystemVariableQueryAndValue) {
  // Two entries share the uid and the first one counts: the result is 80, not 1.
  core_.On("GET", "/core/systemVariable",
           Reply{.body = R"([{"uid":"limit","type":"number","value":80,"id":"s1"},{"uid":"limit","value":1}])"});
  auto got = Template("${#$systemVariable.limit}");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Value(80.0));

  auto requests = core_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("x-request-project"), project_);
  // The query names the uid and projects the three fields, as integers.
  auto query = requests[0].Param("query");
  ASSERT_TRUE(query.has_value());
  // Compared as exact text, so the sorted key order and the absence of spaces matter too.
  EXPECT_EQ(*query, R"({"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}})");

  // Later parts are not used; in longer text the value is its text.
  got = Template("max ${#$systemVariable.limit.ignored}%");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "max 80%");
}

// A missing "value" and an explicit null both give null without an error.
TEST_F(TemplateServerTest, SystemVariableValueKinds) {
  struct Row {
    const char* answer;
    Value expected;
  };
  for (const Row& row : {Row{R"([{"uid":"v","value":{"a":[1,2]}}])", Value{{"a", {1.0, 2.0}}}},
                         Row{R"([{"uid":"v","value":"text"}])", "text"}, Row{R"([{"uid":"v","type":"x"}])", nullptr},
                         Row{R"([{"uid":"v","value":null}])", nullptr}}) {
    // Registers the same route again for each row, relying on the new reply replacing the old one
    // and on the variable being fetched anew each time.
    core_.On("GET", "/core/systemVariable", Reply{.body = row.answer});
    auto got = Template("${#$systemVariable.v}");
    ASSERT_TRUE(got.has_value()) << row.answer << ": " << got.error().Text();
    EXPECT_EQ(*got, row.expected) << row.answer;
  }
}

// An empty list is a successful reply without the variable, so the message names project and uid;
// a 503 passes on the reply's body instead.
TEST_F(TemplateServerTest, SystemVariableFailures) {
  core_.On("GET", "/core/systemVariable", Reply{.body = "[]"});
  EXPECT_EQ(ConvertError("${#$systemVariable.limit}"),
            fmt::format("替换变量数据错误: 查询数据库数据错误: 项目 [{}] 系统变量 [limit] 未找到", project_));
  EXPECT_EQ(ConvertError("${s}${#$systemVariable.limit}"),
            fmt::format("替换变量数据错误: 项目 [{}] 系统变量 [limit] 未找到", project_));

  core_.On("GET", "/core/systemVariable", Reply{.status = 503, .content_type = "text/plain", .body = "down"});
  EXPECT_EQ(ConvertError("${#$systemVariable.limit}"), "替换变量数据错误: 查询数据库数据错误: 查询资产错误: down");
  // With no uid after the name the format error comes back, even though the 503 reply is still
  // registered.
  EXPECT_EQ(ConvertError("${#$systemVariable}"), "替换变量数据错误: 查询数据库数据错误: 配置格式不正确");
}

// A recording job client for the end-to-end frame run.
class Recorder : public zeebe::JobClient {
 public:
  // Keeps the JSON for the test to inspect and reports success; the job key is ignored.
  Status CompleteJob(const Context&, int64_t, const std::string& variables_json) override {
    completed.push_back(variables_json);
    return Ok();
  }
  Status FailJob(const Context&, int64_t, int32_t, const std::string& error_message) override {
    failed.push_back(error_message);
    return Ok();
  }
  std::string Describe() const override { return "recorder"; }
  std::vector<std::string> completed;
  std::vector<std::string> failed;
};

// Runs a whole job: the placeholder in the job's config is resolved through the core double, the
// handler receives the finished settings, and its result is handed to the recorder.
TEST_F(TemplateServerTest, FrameHandsRecordFieldToHandler) {
  core_.On("GET", "/core/node/_id/d1", Reply{.body = R"({"id":"d1","name":"Pump"})"});
  zeebe::ActivatedJob job;
  job.Key = 7;
  job.ElementId = "Task_1";
  job.Retries = 2;
  // "config" is a string that itself contains JSON, hence the escaped quotes inside the raw
  // literal.
  job.CustomHeaders = R"({"config": "{\"asset\": \"${#$dev.name}\"}"})";
  job.Variables = *json::Marshal(variables_);
  Recorder recorder;
  Value seen;
  std::string project;
  // The lambda writes to locals by reference and the checks follow directly, so the handler must
  // have run by the time Flow returns.
  Flow(Context::Background(), recorder, job, client_, [&](const std::string& p, const Value& settings) {
    project = p;
    seen = settings;
    return Result<Value>(Value{{"ok", true}});
  });
  EXPECT_TRUE(recorder.failed.empty()) << (recorder.failed.empty() ? "" : recorder.failed[0]);
  // Must hold before completed[0] is read below.
  ASSERT_EQ(recorder.completed.size(), 1u);
  EXPECT_EQ(project, project_);
  EXPECT_EQ(seen, (Value{{"asset", "Pump"}}));
  // The handler's result is filed under the job's ElementId.
  EXPECT_EQ(Value::parse(recorder.completed[0])["Task_1"], (Value{{"ok", true}}));
}

}  // namespace
}  // namespace morvath::flow
