// Shared set-up of the API client tests: the real Redis of the local stack (tokens in the
// hash "authToken") and core REST doubles, one per platform service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/fakes/core/core_double.h"
#include "tests/support/stack_env.h"

namespace morvath::api::testing {

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string TokenText(const std::string& access, int64_t expires_at, const std::string& type = "Bearer") {
  return json::Marshal(AuthToken{.TokenType = type, .ExpiresAt = expires_at, .AccessToken = access}).value();
}

// The Redis server of the local stack; a missing server fails the test.
inline std::shared_ptr<redisdb::Client> StackRedis() {
  config::Redis cfg;
  cfg.Addrs = {stack::RedisAddr()};
  auto built = redisdb::NewRedisDB(cfg);
  if (!built) {
    ADD_FAILURE() << "Redis of the local stack is not reachable (scripts/stack up redis): " << built.error().Text();
    return nullptr;
  }
  return built->component;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = StackRedis();
    ASSERT_NE(redis_, nullptr);
    ASSERT_TRUE(core_.Start());
    // A project id of this test alone, so that tests sharing the Redis never meet.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    project_ = fmt::format("api-test-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    SetToken(project_, "tok-" + project_, NowSeconds() + 3600);
  }
  void TearDown() override {
    if (redis_) {
      for (const auto& field : fields_) (void)redis_->HDel(Context::Background(), "authToken", {field});
    }
  }

  void SetToken(const std::string& project, const std::string& text) {
    fields_.push_back(project);
    ASSERT_TRUE(redis_->HSet(Context::Background(), "authToken", {Value(project), Value(text)}));
  }
  void SetToken(const std::string& project, const std::string& access, int64_t expires_at) {
    SetToken(project, TokenText(access, expires_at));
  }

  // A client whose core service is the double (Host empty).
  std::shared_ptr<Client> CoreClient(int64_t timeout = 0) {
    Config cfg;
    cfg.Timeout = timeout;
    cfg.Services.Core = core_.Addr();
    return NewClient(redis_, cfg);
  }
  Headers ProjectHeaders() { return {{"x-request-project", project_}}; }

  std::shared_ptr<redisdb::Client> redis_;
  fakes::core::CoreDouble core_;
  std::string project_;
  std::vector<std::string> fields_;
};

}  // namespace morvath::api::testing
