// The API client under its callers' contexts, against the stack's Redis and the core REST
// double: token reads of one project are shared and hold up no other project, a caller
// stops waiting at its own deadline, and an exchange ends with its caller's context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "service/util/mutex.h"
#include "tests/api/api_fixture.h"
#include "tests/support/private_redis.h"

namespace morvath::api::testing {
namespace {

using fakes::core::Reply;
using namespace std::chrono_literals;

// The stack's Redis, with the token reads ("authToken" HGet) counted per project and, for
// the project named `held`, held until Release (or a safety limit).
class HeldTokenRedis final : public redisdb::Client {
 public:
  HeldTokenRedis(std::shared_ptr<redisdb::Client> real, std::string held)
      : real_(std::move(real)), held_(std::move(held)) {}

  void Release() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
  }
  int Reads(const std::string& project) const {
    MutexLock lock(mu_);
    auto it = reads_.find(project);
    return it == reads_.end() ? 0 : it->second;
  }
  int HeldNow() const {
    MutexLock lock(mu_);
    return holding_;
  }

  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override {
    if (key == "authToken") {
      const auto until = std::chrono::steady_clock::now() + 20s;
      MutexLock lock(mu_);
      ++reads_[field];
      if (field == held_) {
        ++holding_;
        while (!released_ && std::chrono::steady_clock::now() < until) cv_.WaitUntil(lock, until);
        --holding_;
      }
    }
    return real_->HGet(ctx, key, field);
  }

  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override {
    return real_->Del(ctx, keys);
  }
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override {
    return real_->Exists(ctx, keys);
  }
  Result<std::string> Get(const Context& ctx, const std::string& key) override { return real_->Get(ctx, key); }
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override {
    return real_->HDel(ctx, key, fields);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override {
    return real_->HGetAll(ctx, key);
  }
  Result<std::vector<Value>> HMGet(const Context& ctx, const std::string& key,
                                   const std::vector<std::string>& fields) override {
    return real_->HMGet(ctx, key, fields);
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) override {
    return real_->HMSet(ctx, key, values);
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const std::vector<Value>& values) override {
    return real_->HSet(ctx, key, values);
  }
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const Value& value) override {
    return real_->HSetNX(ctx, key, field, value);
  }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { return real_->Pipeline(); }
  Result<std::string> Set(const Context& ctx, const std::string& key, const Value& value,
                          std::chrono::milliseconds expiration) override {
    return real_->Set(ctx, key, value, expiration);
  }
  Result<bool> SetNX(const Context& ctx, const std::string& key, const Value& value,
                     std::chrono::milliseconds expiration) override {
    return real_->SetNX(ctx, key, value, expiration);
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { return real_->TxPipeline(); }
  Result<std::string> Ping(const Context& ctx) override { return real_->Ping(ctx); }

 private:
  const std::shared_ptr<redisdb::Client> real_;
  const std::string held_;
  mutable Mutex mu_;
  CondVar cv_;
  std::map<std::string, int> reads_ ABSL_GUARDED_BY(mu_);
  int holding_ ABSL_GUARDED_BY(mu_) = 0;
  bool released_ ABSL_GUARDED_BY(mu_) = false;
};

class ClientContextTest : public ApiTest {};

// While one project's token read hangs: its other callers share that one read (one with
// a short deadline gives up on its own time), and another project's requests go through.
TEST_F(ClientContextTest, TokenReadsAreSharedAndHoldUpNoOtherProject) {
  const std::string other = project_ + "-other";
  SetToken(other, "tok-other", NowSeconds() + 3600);
  auto redis = std::make_shared<HeldTokenRedis>(redis_, project_);
  Config cfg;
  cfg.Services.Core = core_.Addr();
  auto client = NewClient(redis, cfg);
  core_.On("GET", "/core/node/_id/n1", Reply{.body = R"({"id":"n1"})"});

  constexpr int kCallers = 6;
  std::vector<std::future<Status>> held;
  for (int i = 0; i < kCallers; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      Headers headers = ProjectHeaders();
      Value result;
      return client->With(Context::Background().WithTimeout(30s))->FindNodeById(headers, "n1", result);
    }));
  }
  ASSERT_TRUE([&] {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (redis->HeldNow() == 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }());

  // Another project is answered while the read above hangs.
  Headers other_headers{{"x-request-project", other}};
  Value node;
  ASSERT_TRUE(client->With(Context::Background().WithTimeout(10s))->FindNodeById(other_headers, "n1", node));
  EXPECT_EQ(node, (Value{{"id", "n1"}}));
  EXPECT_EQ(other_headers["Authorization"], "Bearer tok-other");

  // A caller of the held project stops waiting at its own deadline, sending nothing.
  Headers hasty_headers = ProjectHeaders();
  Value unused;
  auto hasty = client->With(Context::Background().WithTimeout(200ms))->FindNodeById(hasty_headers, "n1", unused);
  ASSERT_FALSE(hasty);
  EXPECT_EQ(hasty.error().Text(), "token查询错误: context deadline exceeded");

  redis->Release();
  for (auto& call : held) {
    auto st = call.get();
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_EQ(redis->Reads(project_), 1);
  EXPECT_EQ(redis->Reads(other), 1);
  EXPECT_EQ(core_.Requests().size(), static_cast<std::size_t>(kCallers + 1));
}

// Each exchange ends with its caller: at the caller's deadline when that comes before the
// client's timeout, and soon after a cancellation; the client itself keeps its own limit.
TEST_F(ClientContextTest, AnExchangeEndsWithItsCaller) {
  core_.On("GET", "/core/node/_id/slow", Reply{.body = R"({"id":"slow"})", .delay = 30s});
  auto client = CoreClient(/*timeout=*/60);

  struct Case {
    const char* name;
    // Cancelled once the request arrived, else a 2 s deadline: long enough for the request
    // to reach the double first even under ThreadSanitizer on a busy machine.
    bool cancel;
    ErrorKind kind;
  } cases[] = {{"deadline", false, ErrorKind::kDeadlineExceeded}, {"cancelled", true, ErrorKind::kCanceled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int held = core_.InFlight();  // what earlier cases left with the double
    auto [ctx, cancel] =
        c.cancel ? Context::Background().WithCancel() : Context::Background().WithTimeout(2s).WithCancel();
    auto call = std::async(std::launch::async, [&, view = client->With(ctx)] {
      Headers headers = ProjectHeaders();
      Value result;
      return view->FindNodeById(headers, "slow", result);
    });
    if (c.cancel) {
      for (int i = 0; i < 2000 && core_.InFlight() == held; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(core_.InFlight(), held + 1);  // the exchange is under way
      cancel();
    }
    auto st = call.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), c.kind) << st.error().Text();
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("Get \"http://" + core_.Addr() + "/core/node/_id/slow\": "));
    EXPECT_EQ(core_.InFlight(), held + 1);  // the double still holds it: the caller left first
  }

  // A context already over sends nothing.
  core_.ClearRequests();
  auto [done, cancel] = Context::Background().WithCancel();
  cancel();
  Headers headers = ProjectHeaders();
  Value result;
  auto st = client->With(done)->FindNodeById(headers, "slow", result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kCanceled);
  EXPECT_TRUE(core_.Requests().empty());
}

// A token read on a Redis that stopped answering ends with its caller's cancellation, not
// at the read's own limits (10 s per try, four tries); the project's next caller, once
// Redis answers again, reads the token afresh and is answered.
TEST_F(ClientContextTest, ATokenReadOnAHungRedisEndsWithItsCaller) {
  morvath::testing::PrivateRedis server;
  ASSERT_TRUE(server.ready()) << server.Output();
  config::Redis redis_cfg;
  redis_cfg.Addrs = {server.Addr()};
  auto built = redisdb::NewRedisDB(redis_cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto redis = built->component;
  ASSERT_TRUE(redis->HSet(Context::Background(), "authToken",
                          {Value(project_), Value(TokenText("tok-hung", NowSeconds() + 3600))}));
  core_.On("GET", "/core/node/_id/n1", Reply{.body = R"({"id":"n1"})"});
  Config cfg;
  cfg.Services.Core = core_.Addr();
  auto client = NewClient(redis, cfg);

  server.Pause();
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto call = std::async(std::launch::async, [&, view = client->With(ctx)] {
    Headers headers = ProjectHeaders();
    Value result;
    return view->FindNodeById(headers, "n1", result);
  });
  std::this_thread::sleep_for(300ms);  // the HGET is on the wire
  cancel();
  // Half of the 10 s that one try of the read would otherwise wait.
  const bool ended = call.wait_for(5s) == std::future_status::ready;
  server.Resume();
  ASSERT_TRUE(ended) << "the token read outlived its caller";
  auto st = call.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "token查询错误: context canceled");
  EXPECT_TRUE(core_.Requests().empty());

  Headers headers = ProjectHeaders();
  Value result;
  auto again = client->With(Context::Background().WithTimeout(10s))->FindNodeById(headers, "n1", result);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(result["id"], "n1");
  built->release();
}

}  // namespace
}  // namespace morvath::api::testing
