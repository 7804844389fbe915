// Where the resource operations send their requests, and the operations that report a
// status of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "service/api/client.h"
#include "tests/api/api_fixture.h"

namespace morvath::api::testing {
namespace {

using fakes::core::CoreDouble;
using fakes::core::RecordedRequest;
using fakes::core::Reply;

// One double per platform service, so that each request shows which address it reached.
class ResourcesTest : public ApiTest {
 protected:
  void SetUp() override {
    // The base comes first, because core_ gets its responder below.
    ApiTest::SetUp();
    for (const char* name : {"driver", "event", "warning", "gateway", "flow", "project"}) {
      // The index creates an empty slot, and the reference to it stays valid while later names are
      // added, as std::map does not move its elements.
      auto& d = others_[name];
      d = std::make_unique<CoreDouble>();
      ASSERT_TRUE(d->Start());
      // The default answer suits any path. Tests that need another one register it with On, which
      // takes precedence over the responder.
      d->SetResponder([](const RecordedRequest&) { return Reply{.body = "{}"}; });
    }
    core_.SetResponder([](const RecordedRequest&) { return Reply{.body = "{}"}; });
  }

  // To be called after SetUp: the index operator would add a null pointer for a name that is not
  // in the map yet, and the arrow would then dereference it.
  Config ServiceConfig() {
    Config cfg;
    cfg.Services = {.Core = core_.Addr(),
                    .Driver = others_["driver"]->Addr(),
                    .Event = others_["event"]->Addr(),
                    .Warning = others_["warning"]->Addr(),
                    .Gateway = others_["gateway"]->Addr(),
                    .Flow = others_["flow"]->Addr(),
                    .Project = others_["project"]->Addr()};
    return cfg;
  }
  // The core double belongs to the base fixture and is not in the map. Any other name must be one
  // that SetUp created, for the same reason as in ServiceConfig.
  CoreDouble& Double(const std::string& service) { return service == "core" ? core_ : *others_[service]; }

  std::map<std::string, std::unique_ptr<CoreDouble>> others_;
};

// One operation and the request it must cause. The path is in its escaped form, as it goes over
// the wire, and the query comes without the question mark, empty when there is none.
struct OpCase {
  const char* name;
  const char* service;
  // The client, headers and result come in as arguments, so the same table can run against
  // differently configured clients.
  std::function<Status(Client&, Headers&, Value&)> call;
  const char* method;
  const char* path;
  const char* query;
};

const Value kQuery = Value::array({{{"limit", 1}}});
// The encoded form of kQuery, [{"limit":1}]. The two must change together.
constexpr const char* kQueryParam = "query=%5B%7B%22limit%22%3A1%7D%5D";
// The body for operations that send one. Its JSON text is written out again in the test that
// checks the bodies.
const Value kData = {{"name", "n"}};

// The paths are not uniform, so a new row should not be derived from its neighbours. A node is
// read at /core/node/_id/a1 but changed and deleted at /core/node/a1. Saving many rows puts "many"
// after the table, /core/ext/t/many, while updating or deleting many puts it before,
// /core/ext/many/t.
std::vector<OpCase> Operations() {
  // Ids and table names are escaped as single path segments: "../admin" becomes ..%2Fadmin, ".."
  // becomes %2E%2E and "a/b" becomes a%2Fb, so an id cannot lead to another path. The warning
  // operations send archive for false as well as for true, and it stands before the query.
  return {
      {"FindModelQuery", "core", [](Client& c, Headers& h, Value& r) { return c.FindModelQuery(h, kQuery, r); }, "GET",
       "/core/model", kQueryParam},
      {"FindModelById", "core", [](Client& c, Headers& h, Value& r) { return c.FindModelById(h, "m1", r); }, "GET",
       "/core/model/m1", ""},
      {"SaveModel", "core", [](Client& c, Headers& h, Value& r) { return c.SaveModel(h, kData, r); }, "POST",
       "/core/model", ""},
      {"DelModelById", "core", [](Client& c, Headers& h, Value& r) { return c.DelModelById(h, "m1", r); }, "DELETE",
       "/core/model/m1", ""},
      {"UpdateModelById", "core", [](Client& c, Headers& h, Value& r) { return c.UpdateModelById(h, "m1", kData, r); },
       "PATCH", "/core/model/m1", ""},
      {"ReplaceModelById", "core",
       [](Client& c, Headers& h, Value& r) { return c.ReplaceModelById(h, "m1", kData, r); }, "PUT", "/core/model/m1",
       ""},
      {"FindNodeById", "core", [](Client& c, Headers& h, Value& r) { return c.FindNodeById(h, "a1", r); }, "GET",
       "/core/node/_id/a1", ""},
      {"DelNodeById", "core", [](Client& c, Headers& h, Value& r) { return c.DelNodeById(h, "a1", r); }, "DELETE",
       "/core/node/a1", ""},
      {"UpdateNodeById", "core", [](Client& c, Headers& h, Value& r) { return c.UpdateNodeById(h, "a1", kData, r); },
       "PATCH", "/core/node/a1", ""},
      {"FindTagsById", "core", [](Client& c, Headers& h, Value& r) { return c.FindTagsById(h, "a1", r); }, "GET",
       "/core/node/tag/a1", ""},
      {"FindUserById with a blank", "core", [](Client& c, Headers& h, Value& r) { return c.FindUserById(h, "u 1", r); },
       "GET", "/core/user/u%201", ""},
      {"FindUserById with a slash", "core",
       [](Client& c, Headers& h, Value& r) { return c.FindUserById(h, "../admin", r); }, "GET", "/core/user/..%2Fadmin",
       ""},
      {"FindUserById dot-dot", "core", [](Client& c, Headers& h, Value& r) { return c.FindUserById(h, "..", r); },
       "GET", "/core/user/%2E%2E", ""},
      {"FindDepartmentById", "core", [](Client& c, Headers& h, Value& r) { return c.FindDepartmentById(h, "d1", r); },
       "GET", "/core/department/d1", ""},
      {"FindSystemVariableQuery", "core",
       [](Client& c, Headers& h, Value& r) { return c.FindSystemVariableQuery(h, kQuery, r); }, "GET",
       "/core/systemVariable", kQueryParam},
      {"SaveSetting", "core", [](Client& c, Headers& h, Value& r) { return c.SaveSetting(h, kData, r); }, "POST",
       "/core/setting", ""},
      {"ReplaceTableById", "core",
       [](Client& c, Headers& h, Value& r) { return c.ReplaceTableById(h, "t1", kData, r); }, "PUT", "/core/table/t1",
       ""},
      {"DelLogById", "core", [](Client& c, Headers& h, Value& r) { return c.DelLogById(h, "l1", r); }, "DELETE",
       "/core/log/l1", ""},
      {"FindEventQuery", "event", [](Client& c, Headers& h, Value& r) { return c.FindEventQuery(h, kQuery, r); }, "GET",
       "/event/event", kQueryParam},
      {"UpdateHandlerById", "event",
       [](Client& c, Headers& h, Value& r) { return c.UpdateHandlerById(h, "h1", kData, r); }, "PATCH",
       "/event/eventHandler/h1", ""},
      {"FindGatewayByType", "gateway",
       [](Client& c, Headers& h, Value& r) { return c.FindGatewayByType(h, "modbus", r); }, "GET",
       "/gateway/gateway/type/modbus", ""},
      {"DelGatewayById", "gateway", [](Client& c, Headers& h, Value& r) { return c.DelGatewayById(h, "g1", r); },
       "DELETE", "/gateway/gateway/g1", ""},
      {"SaveFlow", "flow", [](Client& c, Headers& h, Value& r) { return c.SaveFlow(h, kData, r); }, "POST",
       "/flow/flow", ""},
      {"ReplaceFlowTaskById", "flow",
       [](Client& c, Headers& h, Value& r) { return c.ReplaceFlowTaskById(h, "f1", kData, r); }, "PUT",
       "/flow/flowTask/f1", ""},
      {"FindWarnQuery", "warning", [](Client& c, Headers& h, Value& r) { return c.FindWarnQuery(h, false, kQuery, r); },
       "GET", "/warning/warning", "archive=false&query=%5B%7B%22limit%22%3A1%7D%5D"},
      {"FindWarnById", "warning", [](Client& c, Headers& h, Value& r) { return c.FindWarnById(h, "w1", true, r); },
       "GET", "/warning/warning/w1", "archive=true"},
      {"SaveWarn", "warning", [](Client& c, Headers& h, Value& r) { return c.SaveWarn(h, kData, false, r); }, "POST",
       "/warning/warning", "archive=false"},
      {"DelWarnById", "warning", [](Client& c, Headers& h, Value& r) { return c.DelWarnById(h, "w1", true, r); },
       "DELETE", "/warning/warning/w1", "archive=true"},
      {"UpdateWarnById", "warning",
       [](Client& c, Headers& h, Value& r) { return c.UpdateWarnById(h, "w1", false, kData, r); }, "PATCH",
       "/warning/warning/w1", "archive=false"},
      {"ReplaceWarnById", "warning",
       [](Client& c, Headers& h, Value& r) { return c.ReplaceWarnById(h, "w1", true, kData, r); }, "PUT",
       "/warning/warning/w1", "archive=true"},
      {"FindExtQuery", "core", [](Client& c, Headers& h, Value& r) { return c.FindExtQuery(h, "t", kQuery, r); }, "GET",
       "/core/ext/t", kQueryParam},
      {"FindExtById", "core", [](Client& c, Headers& h, Value& r) { return c.FindExtById(h, "t", "r1", r); }, "GET",
       "/core/ext/t/r1", ""},
      {"SaveExt", "core", [](Client& c, Headers& h, Value& r) { return c.SaveExt(h, "t", kData, r); }, "POST",
       "/core/ext/t", ""},
      {"SaveManyExt", "core", [](Client& c, Headers& h, Value& r) { return c.SaveManyExt(h, "t", kData, r); }, "POST",
       "/core/ext/t/many", ""},
      {"DelExtById", "core", [](Client& c, Headers& h, Value& r) { return c.DelExtById(h, "t", "r1", r); }, "DELETE",
       "/core/ext/t/r1", ""},
      {"DelExtAll", "core", [](Client& c, Headers& h, Value& r) { return c.DelExtAll(h, Value("t"), r); }, "DELETE",
       "/core/ext/t", ""},
      {"UpdateExtById", "core", [](Client& c, Headers& h, Value& r) { return c.UpdateExtById(h, "t", "r1", kData, r); },
       "PATCH", "/core/ext/t/r1", ""},
      {"ReplaceExtById", "core",
       [](Client& c, Headers& h, Value& r) { return c.ReplaceExtById(h, "t", "r1", kData, r); }, "PUT",
       "/core/ext/t/r1", ""},
      {"UpdateManyExt", "core",
       [](Client& c, Headers& h, Value& r) { return c.UpdateManyExt(h, "t", kQuery, kData, r); }, "PATCH",
       "/core/ext/many/t", kQueryParam},
      {"DelManyExt", "core", [](Client& c, Headers& h, Value& r) { return c.DelManyExt(h, "t", kQuery, r); }, "DELETE",
       "/core/ext/many/t", kQueryParam},
      {"ExtTableWithSlash", "core", [](Client& c, Headers& h, Value& r) { return c.FindExtById(h, "a/b", "c", r); },
       "GET", "/core/ext/a%2Fb/c", ""},
      {"ChangeCommand", "driver", [](Client& c, Headers& h, Value& r) { return c.ChangeCommand(h, "d1", kData, r); },
       "POST", "/driver/driver/d1/command", ""},
  };
}

TEST_F(ResourcesTest, EachOperationReachesItsServiceWithItsPath) {
  auto client = NewClient(redis_, ServiceConfig());
  for (const auto& op : Operations()) {
    // The doubles are emptied in each round, so that the single request found below belongs to
    // this operation.
    for (auto& [name, d] : others_) d->ClearRequests();
    core_.ClearRequests();
    Headers headers = ProjectHeaders();
    Value result;
    auto st = op.call(*client, headers, result);
    ASSERT_TRUE(st) << op.name << ": " << st.error().Text();
    auto sent = Double(op.service).Requests();
    // A request that went to another service shows up here as a count of 0, and the message names
    // the operation and the service it missed.
    ASSERT_EQ(sent.size(), 1u) << op.name << " did not reach the " << op.service << " service";
    EXPECT_EQ(sent[0].method, op.method) << op.name;
    EXPECT_EQ(sent[0].path, op.path) << op.name;
    EXPECT_EQ(sent[0].query, op.query) << op.name;
    // The operations in the table that use these methods all send kData. A new one with another
    // body would need a field of its own in OpCase.
    if (std::string(op.method) == "POST" || std::string(op.method) == "PUT" || std::string(op.method) == "PATCH") {
      EXPECT_EQ(sent[0].body, R"({"name":"n"})") << op.name;
    }
  }
}

TEST_F(ResourcesTest, HostSendsEveryServiceToOneAddress) {
  Config cfg = ServiceConfig();
  // The service addresses stay filled in, so this shows that Host wins over them. The project
  // double is a good target because no operation in the table belongs to it: what arrives there
  // came through Host.
  cfg.Host = others_["project"]->Addr();
  auto client = NewClient(redis_, cfg);
  for (const auto& op : Operations()) {
    Headers headers = ProjectHeaders();
    Value result;
    ASSERT_TRUE(op.call(*client, headers, result)) << op.name;
  }
  // Nothing is cleared between the operations, so the total must equal the length of the table,
  // one request for each.
  EXPECT_EQ(others_["project"]->Requests().size(), Operations().size());
  EXPECT_TRUE(core_.Requests().empty());
}

TEST_F(ResourcesTest, DelExtAllRefusesATableNameThatIsNotText) {
  auto client = NewClient(redis_, ServiceConfig());
  Headers headers = ProjectHeaders();
  Value result;
  // The table name is passed as a Value, so its kind can be checked only at run time. The text
  // form, Value("t"), is in the table above; a number must fail without a request, as this call
  // deletes a whole table's rows.
  EXPECT_FALSE(client->DelExtAll(headers, Value(7), result));
  EXPECT_TRUE(core_.Requests().empty());
}

TEST_F(ResourcesTest, FindFlowTaskByIdReportsTheStatus) {
  auto& flow = *others_["flow"];
  auto client = NewClient(redis_, ServiceConfig());
  struct Case {
    Reply reply;
    int status;
    bool ok;
    std::string error;
  };
  // Both 200 and 201 count as success, and the service's status is passed on unchanged in all
  // three cases. For the 404 the body " gone\n" is trimmed to form the error text.
  for (const Case& c :
       {Case{Reply{.status = 201, .body = R"({"id":"f1"})"}, 201, true, ""},
        Case{Reply{.status = 200, .body = "{}"}, 200, true, ""},
        Case{Reply{.status = 404, .content_type = "text/plain", .body = " gone\n"}, 404, false, "gone"}}) {
    flow.On("GET", "/flow/flowTask/f1", c.reply);
    Headers headers = ProjectHeaders();
    Value result;
    auto got = client->FindFlowTaskById(headers, "f1", result);
    EXPECT_EQ(got.status, c.status);
    // Despite its name, err is a status that is true on success, so the error text may be read
    // only when it is false.
    EXPECT_EQ(bool(got.err), c.ok);
    if (!got.err) {
      EXPECT_EQ(got.err.error().Text(), c.error);
    }
  }
  Headers no_token{{"x-request-project", project_ + "-none"}};
  Value result;
  auto got = client->FindFlowTaskById(no_token, "f1", result);
  // This status is the client's own: the double is still set to answer 404, so a 400 cannot have
  // come from there. It stands for a failure before sending, here the missing token.
  EXPECT_EQ(got.status, 400);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.err.error().Text(), "redis: nil");
}

TEST_F(ResourcesTest, DriverConfigReturnsTheBodyOnlyFor200) {
  auto& driver = *others_["driver"];
  auto client = NewClient(redis_, ServiceConfig());
  driver.On("GET", "/driver/driver/d1/s1/config", Reply{.content_type = "application/octet-stream", .body = "a: 1\n"});
  Headers headers = ProjectHeaders();
  // A value that differs from the client's own, so that the check below can tell which of the two
  // was sent.
  headers["Content-Type"] = "text/plain";
  auto bytes = client->DriverConfig(headers, "d1", "s1");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The bytes come back as they were sent, with the line end and without regard to the content
  // type. Only the error text is trimmed.
  EXPECT_EQ(*bytes, "a: 1\n");
  auto sent = driver.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The client's own headers replace the caller's here.
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-" + project_);

  // A 204 is a success for the plain calls but an error here, since there is no configuration to
  // return. With an empty body the error text ends right after the colon.
  driver.On("GET", "/driver/driver/d1/s1/config", Reply{.status = 204, .content_type = "", .body = ""});
  auto empty = client->DriverConfig(headers, "d1", "s1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "请求状态:204,响应:");
  driver.On("GET", "/driver/driver/d1/s1/config", Reply{.status = 500, .content_type = "text/plain", .body = " no\n"});
  auto failed = client->DriverConfig(headers, "d1", "s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "请求状态:500,响应:no");
}

TEST_F(ResourcesTest, FindProjectQueryUsesTheBaseToken) {
  auto& project = *others_["project"];
  auto client = NewClient(redis_, ServiceConfig());
  // The token may be there from elsewhere, so it is removed first. Removing a field that does not
  // exist also passes, because only a failed command gives an error.
  ASSERT_TRUE(redis_->HDel(Context::Background(), "authToken", {"baseToken"}));
  Value result = "untouched";
  Headers headers;
  auto none = client->FindProjectQuery(headers, std::chrono::seconds(5), kQuery, result);
  // Without a base token the operation reports 200 and no error, yet sends nothing. The untouched
  // result is the caller's only sign that no project was read.
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.err);
  EXPECT_EQ(result, Value("untouched"));
  EXPECT_TRUE(project.Requests().empty());

  // The same client finds the token now, so its absence was not remembered.
  SetToken("baseToken", "base", NowSeconds() + 3600);
  project.On("GET", "/spm/project", Reply{.body = R"([{"id":"p1"}])"});
  auto found = client->FindProjectQuery(headers, std::chrono::seconds(5), kQuery, result);
  EXPECT_EQ(found.status, 200);
  EXPECT_TRUE(found.err);
  EXPECT_EQ(result, Value::array({{{"id", "p1"}}}));
  auto sent = project.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, kQueryParam);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer base");
  // The map was passed in empty, and neither the default project nor the service marker was added,
  // as the other operations would do.
  EXPECT_FALSE(sent[0].Header("x-request-project"));
  EXPECT_FALSE(sent[0].Header("Request-Type"));

  project.On("GET", "/spm/project", Reply{.status = 201, .body = "{}"});
  auto created = client->FindProjectQuery(headers, std::chrono::seconds(5), kQuery, result);
  // Stricter than the plain calls: 201 with a valid body is an error here, though the status is
  // still handed on.
  EXPECT_EQ(created.status, 201);
  EXPECT_FALSE(created.err);

  project.On("GET", "/spm/project", Reply{.body = "{}", .delay = std::chrono::seconds(5)});
  // The limit is an argument of this call and not the client's setting. 300 ms runs out long
  // before the reply at 5 s, and since no status ever arrived, the client reports 500 itself.
  auto slow = client->FindProjectQuery(headers, std::chrono::milliseconds(300), kQuery, result);
  EXPECT_EQ(slow.status, 500);
  EXPECT_FALSE(slow.err);
}

}  // namespace
}  // namespace morvath::api::testing
