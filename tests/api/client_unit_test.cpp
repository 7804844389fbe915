// Parts of the API client that need no server of the stack: the token store's failure
// path, URL escaping, and the HTTP exchange itself against the in-process core double
// (including its end by a cancel of its caller).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "service/api/client.h"
#include "service/api/http.h"
#include "service/init/redisdb/client.h"
#include "tests/fakes/core/core_double.h"

namespace morvath::api {
namespace {

using fakes::core::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A Redis whose every command fails, for the "token查询错误" path.
class BrokenRedis : public redisdb::Client {
 public:
  Result<int64_t> Del(const Context&, const std::vector<std::string>&) override { return Down(); }
  Result<int64_t> Exists(const Context&, const std::vector<std::string>&) override { return Down(); }
  Result<std::string> Get(const Context&, const std::string&) override { return Down(); }
  Result<int64_t> HDel(const Context&, const std::string&, const std::vector<std::string>&) override { return Down(); }
  Result<std::string> HGet(const Context&, const std::string&, const std::string&) override { return Down(); }
  Result<std::map<std::string, std::string>> HGetAll(const Context&, const std::string&) override { return Down(); }
  Result<std::vector<Value>> HMGet(const Context&, const std::string&, const std::vector<std::string>&) override {
    return Down();
  }
  Result<bool> HMSet(const Context&, const std::string&, const std::vector<Value>&) override { return Down(); }
  Result<int64_t> HSet(const Context&, const std::string&, const std::vector<Value>&) override { return Down(); }
  Result<bool> HSetNX(const Context&, const std::string&, const std::string&, const Value&) override { return Down(); }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { return nullptr; }
  Result<std::string> Set(const Context&, const std::string&, const Value&, std::chrono::milliseconds) override {
    return Down();
  }
  Result<bool> SetNX(const Context&, const std::string&, const Value&, std::chrono::milliseconds) override {
    return Down();
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { return nullptr; }
  Result<std::string> Ping(const Context&) override { return Down(); }

 private:
  static std::unexpected<Error> Down() { return Fail("dial tcp 127.0.0.1:1: connect: connection refused"); }
};

TEST(ApiTokenStore, RedisFailureIsWrapped) {
  auto client = NewClient(std::make_shared<BrokenRedis>(), Config{});
  auto token = client->FindToken("p1");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "token查询错误: dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(ApiEscape, PathSegmentsAndQueryValues) {
  struct Case {
    const char* text;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"a1", "a1", "a1"},
      {"a b", "a%20b", "a+b"},
      {"../x", "..%2Fx", "..%2Fx"},
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"a?b#c&d=e", "a%3Fb%23c%26d%3De", "a%3Fb%23c%26d%3De"},
      {"中", "%E4%B8%AD", "%E4%B8%AD"},
      {"-._~", "-._~", "-._~"},
      {R"([{"limit":3}])", "%5B%7B%22limit%22%3A3%7D%5D", "%5B%7B%22limit%22%3A3%7D%5D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.text), c.path) << c.text;
    EXPECT_EQ(EscapeQuery(c.text), c.query) << c.text;
  }
}

TEST(ApiEscape, TrimSpace) {
  EXPECT_EQ(TrimSpace("  not found\n"), "not found");
  EXPECT_EQ(TrimSpace("\t\r\n "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

class HttpSendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  std::string Url(const std::string& path) { return "http://" + server_.Addr() + path; }
  fakes::core::CoreDouble server_;
};

TEST_F(HttpSendTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  server_.On("PATCH", "/p", Reply{.status = 202, .content_type = "text/plain", .body = "done"});
  Headers headers{{"X-One", "1"}};
  auto got = Send({.method = "PATCH",
                   .url = Url("/p"),
                   .headers = &headers,
                   .body = "payload",
                   .timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 202);
  EXPECT_EQ(got->body, "done");
  EXPECT_EQ(got->Header("CONTENT-TYPE"), "text/plain");
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].body, "payload");
  EXPECT_EQ(sent[0].Header("X-One"), "1");
  EXPECT_FALSE(sent[0].Header("Expect"));
}

TEST_F(HttpSendTest, RefusesHeadersThatCouldSplitTheRequest) {
  const Headers bad[] = {
      {{"X-A", "v\r\nX-Injected: 1"}},
      {{"X-A", "v\n"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"X-A: b", "v"}},
      {{"", "v"}},
      {{"X\nA", "v"}},
  };
  for (const auto& headers : bad) {
    auto got = Send({.method = "GET",
                     .url = Url("/x"),
                     .headers = &headers,
                     .body = std::nullopt,
                     .timeout = std::chrono::seconds(5)});
    EXPECT_FALSE(got) << headers.begin()->first;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// A cancel reaches an exchange that has no limit at all (no time-out, no deadline) by
// itself: once libcurl's own timers of the connection are spent, the exchange's wait has
// no time bound and does not wake while the double holds the answer; the cancel ends it
// with exactly one more wake.
TEST_F(HttpSendTest, ACancelWakesAnExchangeWithoutALimitOnce) {
  server_.On("GET", "/held", Reply{.body = "late", .delay = 30s});
  auto [ctx, cancel] = Context::Background().WithCancel();
  ExchangeTrace trace;
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return Send(
        {.method = "GET", .url = Url("/held"), .headers = nullptr, .body = std::nullopt, .timeout = {}, .ctx = ctx},
        &trace);
  });
  for (int i = 0; i < 4000 && !(server_.InFlight() == 1 && trace.idle.load()); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_.InFlight(), 1);  // the whole request is with the double
  ASSERT_TRUE(trace.idle.load());
  const int asleep = trace.wakes.load();
  // Longer than any interval a wait might use to look at its context (libcurl's progress
  // callback runs once a second): such a wait would have woken meanwhile.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(trace.wakes.load(), asleep);

  cancel();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready) << "the exchange outlived its caller";
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), ErrorKind::kCanceled);
  EXPECT_EQ(got.error().Text(), "Get \"" + Url("/held") + "\": context canceled");
  EXPECT_EQ(trace.wakes.load(), asleep + 1);
  EXPECT_EQ(server_.InFlight(), 1);  // the double still holds it: the caller left first
}

}  // namespace
}  // namespace morvath::api
