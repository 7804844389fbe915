// The API client against the core REST double, with tokens in the real Redis.
#include "service/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/api/api_fixture.h"

namespace morvath::api::testing {
namespace {

using fakes::core::RecordedRequest;
using fakes::core::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- tokens -------------------------------------------------------------------------------

TEST_F(ApiTest, CachedTokenIsUsedUntilFiveSecondsBeforeExpiry) {
  // Here ahead is how many seconds of life the first token has left when it is stored, and reread
  // says whether the second lookup has to go back to Redis. With 10 the old token is still served;
  // with 4 or -100 the lookup must return the new one.
  struct Case {
    int64_t ahead;
    bool reread;
  };
  for (Case c : {Case{10, false}, Case{4, true}, Case{-100, true}}) {
    // Each case needs a client with nothing cached. With a shared one, the token cached in the 10
    // s case would still be served in the 4 s case, and the expected re-read would not happen.
    auto client = CoreClient();
    SetToken(project_, "first", NowSeconds() + c.ahead);
    auto first = client->FindToken(project_);
    ASSERT_TRUE(first) << first.error().Text();
    // This also holds for the case at -100: a token fresh from Redis is handed out even when it
    // has already expired. Expiry decides about reuse, not about the first answer.
    EXPECT_EQ((*first)->AccessToken, "first");
    // The client is not told of this change, so the text it returns next shows whether it came
    // from the cache or from Redis.
    SetToken(project_, "second", NowSeconds() + 3600);
    auto again = client->FindToken(project_);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->AccessToken, c.reread ? "second" : "first") << "expiry " << c.ahead << " s ahead";
  }
}

TEST_F(ApiTest, MissingTokenFailsWithTheNilReplyAndSendsNothing) {
  auto client = CoreClient();
  // The suffix gives a project for which this test stores no token.
  Headers headers{{"x-request-project", project_ + "-none"}};
  Value result;
  auto st = client->Get("http://" + core_.Addr() + "/core/model", headers, result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "redis: nil");
  // The nil reply passes through without a prefix and stays recognisable, so a caller can tell a
  // missing token from a Redis failure.
  EXPECT_TRUE(redisdb::IsNil(st.error()));
  // The token is looked up before the exchange, so a failed lookup leaves no trace at the core
  // service.
  EXPECT_TRUE(core_.Requests().empty());
}

TEST_F(ApiTest, TokenThatIsNotJsonFailsAndIsNotCached) {
  auto client = CoreClient();
  SetToken(project_, "{not json");
  // The second round matters: a failed parse that left an entry in the cache would make the next
  // lookup succeed with an empty token.
  for (int i = 0; i < 2; ++i) {
    auto token = client->FindToken(project_);
    ASSERT_FALSE(token);
    EXPECT_THAT(token.error().Text(), StartsWith("token解析错误: "));
  }
  // The same client must now find the good token, which it could not if it had remembered the
  // failure.
  SetToken(project_, "good", NowSeconds() + 3600);
  auto token = client->FindToken(project_);
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)->AccessToken, "good");
}

// --- headers ------------------------------------------------------------------------------

TEST_F(ApiTest, MissingProjectHeaderMeansProjectDefault) {
  // The token has to be stored under the fallback name, or the lookup would fail before anything
  // is sent.
  SetToken("default", "tok-default", NowSeconds() + 3600);
  core_.On("GET", "/core/model/m1", Reply{.body = R"({"id":"m1"})"});
  auto client = CoreClient();
  Headers headers;
  Value result;
  ASSERT_TRUE(client->FindModelById(headers, "m1", result));
  // The client writes the fallback into the caller's map, so the caller sees which project was
  // used.
  EXPECT_EQ(headers["x-request-project"], "default");
  auto sent = core_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("x-request-project"), "default");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-default");
}

TEST_F(ApiTest, CallerHeadersWinExceptAuthorization) {
  core_.On("GET", "/core/user/u1", Reply{.body = "{}"});
  auto client = CoreClient();
  Headers headers = ProjectHeaders();
  // Three kinds of caller header: one the client has its own value for and leaves alone, one it
  // overwrites, and one it does not know and passes on.
  headers["Content-Type"] = "text/plain";
  headers["Authorization"] = "Basic caller";
  headers["x-trace"] = "t-1";
  Value result;
  ASSERT_TRUE(client->FindUserById(headers, "u1", result));
  auto sent = core_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "text/plain");
  // The test sets no such header itself; the client adds it where the caller gave none.
  EXPECT_EQ(sent[0].Header("Request-Type"), "service");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-" + project_);
  EXPECT_EQ(sent[0].Header("x-trace"), "t-1");
  EXPECT_EQ(sent[0].Header("x-request-project"), project_);
  // The caller's map holds what was sent.
  EXPECT_EQ(headers["Authorization"], "Bearer tok-" + project_);
  EXPECT_EQ(headers["Request-Type"], "service");
  EXPECT_EQ(headers["Content-Type"], "text/plain");
}

TEST_F(ApiTest, HeaderWithLineBreakIsRefusedUnsent) {
  auto client = CoreClient();
  // The length 3 keeps the NUL byte. Without it the string would end at "a", a valid value, and
  // the request would be sent.
  for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Headers headers = ProjectHeaders();
    headers["x-trace"] = bad;
    Value result;
    auto st = client->FindNodeById(headers, "a1", result);
    ASSERT_FALSE(st);
    // The error names the offending header, so a caller with many headers can find it.
    EXPECT_THAT(st.error().Text(), HasSubstr("x-trace"));
  }
  EXPECT_TRUE(core_.Requests().empty());
}

// --- answers ------------------------------------------------------------------------------

TEST_F(ApiTest, StatusAndContentTypeDecideSuccessAndDecoding) {
  // The result starts filled, because an empty one could not show the difference between left
  // alone and overwritten with nothing.
  const Value untouched = {{"before", true}};
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string error;  // exact text when !ok and not a decoder error
    Value result;
  };
  // 204 passes without a body but 205 does not, although both are 2xx. A 200 that is not JSON
  // succeeds and leaves the result alone. An error answer is never decoded, even when it is JSON:
  // its body, trimmed at both ends, becomes the error text.
  const Case cases[] = {
      {"200 json", Reply{.body = R"({"a":1,"b":[2]})"}, true, "", Value{{"a", 1.0}, {"b", {2.0}}}},
      {"201 json", Reply{.status = 201, .body = R"([1])"}, true, "", Value{1.0}},
      {"204 empty", Reply{.status = 204, .content_type = "", .body = ""}, true, "", untouched},
      {"205 empty", Reply{.status = 205, .content_type = "", .body = ""}, false, "", untouched},
      {"200 text", Reply{.content_type = "text/plain", .body = "hello"}, true, "", untouched},
      {"200 json charset", Reply{.content_type = "application/json; charset=utf-8", .body = R"({"z":"中"})"}, true, "",
       Value{{"z", "中"}}},
      {"404 padded", Reply{.status = 404, .content_type = "text/plain", .body = "  not found\n"}, false, "not found",
       untouched},
      {"500 json", Reply{.status = 500, .body = R"( {"error":"x"} )"}, false, R"({"error":"x"})", untouched},
  };
  auto client = CoreClient();
  for (const auto& c : cases) {
    // The path is the same in each round, so this call has to replace the reply of the round
    // before.
    core_.On("GET", "/core/setting/s1", c.reply);
    Headers headers = ProjectHeaders();
    // Reset in each round, so that a value decoded for one row cannot pass for the next row's.
    Value result = untouched;
    auto st = client->FindSettingById(headers, "s1", result);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
    EXPECT_EQ(result, c.result) << c.name;
  }
}

TEST_F(ApiTest, UndecodableJsonAnswerFailsWithTheDecoderError) {
  core_.On("GET", "/core/log/l1", Reply{.body = "{broken"});
  auto client = CoreClient();
  Headers headers = ProjectHeaders();
  Value result;
  auto st = client->FindLogById(headers, "l1", result);
  ASSERT_FALSE(st);
  // The decoder's wording is left open. What counts is that the error is not the body itself, as
  // it would be for an error status.
  EXPECT_NE(st.error().Text(), "{broken");
  EXPECT_FALSE(st.error().Text().empty());
}

TEST_F(ApiTest, RespVariantsReturnTheAnswerWithoutJudgingIt) {
  core_.On("DELETE", "/x/y", Reply{.status = 409, .content_type = "text/plain", .body = " busy "});
  core_.On("PUT", "/x/y", Reply{.status = 202, .body = R"({"ok":true})"});
  auto client = CoreClient();
  Headers headers = ProjectHeaders();
  Value result;
  auto del = client->DeleteResp("http://" + core_.Addr() + "/x/y", headers, result);
  // A 409 is a successful call here: an error means that no usable answer came, and the caller has
  // to look at the status.
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_EQ(del->status, 409);
  // The blanks stay, unlike in the error text that the plain calls build from a body.
  EXPECT_EQ(del->body, " busy ");
  EXPECT_EQ(del->Header("content-type"), "text/plain");
  auto put = client->PutResp("http://" + core_.Addr() + "/x/y", headers, Value{{"k", 1}}, result);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 202);
  // The JSON body is decoded into the result as well as returned raw.
  EXPECT_EQ(result, (Value{{"ok", true}}));
}

TEST_F(ApiTest, BodiesAreSentAsTextOrJsonAndOtherKindsAreRefused) {
  // The double would accept a request with any body, so the refusals below can come only from the
  // client.
  core_.SetResponder([](const RecordedRequest&) { return Reply{.status = 201, .body = "{}"}; });
  auto client = CoreClient();
  std::string url = "http://" + core_.Addr() + "/b";
  Value result;
  Headers headers = ProjectHeaders();
  ASSERT_TRUE(client->Post(url, headers, Value{{"z", 1}, {"a", "<&>"}}, result));
  ASSERT_TRUE(client->Patch(url, headers, Value("raw text"), result));
  ASSERT_TRUE(client->Put(url, headers, Value::array({1, 2}), result));
  // A number, a boolean and null are neither text nor a JSON object or list. They fail before
  // sending, which keeps the count below at three.
  for (const Value& bad : {Value(3), Value(true), Value(nullptr)}) {
    EXPECT_FALSE(client->Post(url, headers, bad, result)) << bad.dump();
  }
  auto sent = core_.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"a":"\u003c\u0026\u003e","z":1})");
  EXPECT_EQ(sent[1].method, "PATCH");
  // A string goes out as it stands, without the quotes that JSON encoding would add.
  EXPECT_EQ(sent[1].body, "raw text");
  EXPECT_EQ(sent[2].method, "PUT");
  EXPECT_EQ(sent[2].body, "[1,2]");
}

TEST_F(ApiTest, TransportFailuresAreReturned) {
  auto client = CoreClient(/*timeout=*/1);
  // The answer itself would be a good one; it just comes 4 s after the client's limit of 1 s.
  core_.On("GET", "/core/table/slow", Reply{.body = "{}", .delay = std::chrono::seconds(5)});
  Headers headers = ProjectHeaders();
  Value result;
  auto slow = client->FindTableById(headers, "slow", result);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kDeadlineExceeded)) << slow.error().Text();

  // Starting and stopping a double yields an address where nothing listens any more. The address
  // is read while the double still runs.
  fakes::core::CoreDouble closed;
  ASSERT_TRUE(closed.Start());
  std::string addr = closed.Addr();
  closed.Stop();
  auto refused = client->Get("http://" + addr + "/core/model", headers, result);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr(addr));
}

// --- time-series operations ---------------------------------------------------------------

TEST_F(ApiTest, GetQuerySendsTheQueryAsEncodedJsonParameter) {
  core_.On("GET", "/core/data/query", Reply{.body = R"({"results":[]})"});
  core_.On("GET", "/core/data/latest", Reply{.body = R"({"results":[]})"});
  auto client = CoreClient();
  Headers headers = ProjectHeaders();
  QueryData data;
  // The nested braces build a list with one object, [{"limit":3}], the form that the encoded text
  // below spells out.
  ASSERT_TRUE(client->GetQuery(headers, Value::array({{{"limit", 3}}}), data));
  EXPECT_TRUE(data.Results.empty());
  Value raw;
  ASSERT_TRUE(client->GetLatest(headers, Value::array({{{"where", {"x"}}, {"fields", {"\"t\""}}}}), raw));
  auto sent = core_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/core/data/query");
  // Compared undecoded to pin the escaping: [ is %5B, { is %7B, the quote is %22 and the colon is
  // %3A.
  EXPECT_EQ(sent[0].query, "query=%5B%7B%22limit%22%3A3%7D%5D");
  EXPECT_EQ(sent[1].path, "/core/data/latest");
  // Param gives the decoded value, where fields has moved before where and the quotes inside "t"
  // are still escaped for JSON.
  EXPECT_EQ(sent[1].Param("query"), R"([{"fields":["\"t\""],"where":["x"]}])");
}

TEST_F(ApiTest, PostQuerySendsTheQueryAsBody) {
  core_.On("POST", "/core/data/query", Reply{.body = R"({"results":[{"series":[{"name":"m","columns":["time","v"],
      "values":[["2021-03-08T01:02:03Z",1.5]]}]}]})"});
  core_.On("POST", "/core/data/latest", Reply{.body = "{}"});
  auto client = CoreClient();
  Headers headers = ProjectHeaders();
  QueryData data;
  ASSERT_TRUE(client->PostQuery(headers, Value::array({{{"limit", 3}}}), data));
  ASSERT_EQ(data.Results.size(), 1u);
  ASSERT_EQ(data.Results[0].Series.size(), 1u);
  EXPECT_EQ(data.Results[0].Series[0].Columns, (std::vector<std::string>{"time", "v"}));
  // A row is a list in the order of the columns, so index 1 is the value of v.
  EXPECT_EQ(data.Results[0].Series[0].Values[0][1], Value(1.5));
  // The answer {} has no results key and still decodes without an error.
  ASSERT_TRUE(client->PostLatest(headers, Value::array({{{"limit", 1}}}), data));
  auto sent = core_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].body, R"([{"limit":3}])");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].path, "/core/data/latest");
}

TEST_F(ApiTest, RowThatIsNotAListFailsDecoding) {
  // The first row is well formed and the second is a string: one bad row fails the whole answer.
  core_.On("GET", "/core/data/query", Reply{.body = R"({"results":[{"series":[{"values":[["t",1],"oops"]}]}]})"});
  auto client = CoreClient();
  Headers headers = ProjectHeaders();
  QueryData data;
  EXPECT_FALSE(client->GetQuery(headers, Value::array(), data));
}

TEST_F(ApiTest, ConcurrentCallsShareOneClient) {
  core_.SetResponder([](const RecordedRequest&) { return Reply{.body = R"({"results":[]})"}; });
  auto client = CoreClient();
  constexpr int kThreads = 8, kCalls = 10;
  // Atomic because eight threads add to it. They count successes, and the check runs in the main
  // thread after the join.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // The client writes into the headers it is given, so each call needs a map of its own; a
        // shared one would be a data race.
        Headers headers = ProjectHeaders();
        QueryData data;
        if (client->GetQuery(headers, Value::array(), data)) ++ok;
      }
    });
  }
  // The threads hold references to locals of this test and must end before the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // 8 threads with 10 calls make 80 requests. Counting them at the double too shows that none was
  // lost or sent twice.
  EXPECT_EQ(core_.Requests().size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace morvath::api::testing
