// The local Redis server's socket file and a direct connection for checks and
// administration (addresses: tests/support/stack_env.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "service/init/redisdb/conn.h"
#include "tests/support/stack_env.h"

namespace morvath::redisdb::testing {

inline std::string SingleSocket() {
  return stack::StackEnv("MORVATH_STACK_DIR", "/tmp/morvath-stack") + "/redis/redis.sock";
}

// Sends one command on a fresh connection; an error reply is returned as a reply.
// Fails the test (fatally) when the server cannot be reached.
inline internal::ReplyPtr Raw(const std::string& addr, const internal::Args& cmd) {
  auto conn = internal::Conn::Dial(Context::Background(), addr, "", internal::kDialTimeout);
  if (!conn) {
    ADD_FAILURE() << "cannot reach Redis at " << addr << ": " << conn.error().Text();
    return nullptr;
  }
  auto reply = (*conn)->Exec(Context::Background(), cmd, internal::kReadWriteTimeout);
  if (!reply) {
    ADD_FAILURE() << "command to " << addr << " failed: " << reply.error().Text();
    return nullptr;
  }
  return std::move(*reply);
}

inline std::string RawText(const std::string& addr, const internal::Args& cmd) {
  auto r = Raw(addr, cmd);
  return r && r->str != nullptr ? std::string(r->str, r->len) : std::string();
}

inline long long RawInt(const std::string& addr, const internal::Args& cmd) {
  auto r = Raw(addr, cmd);
  return r && r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
}

}  // namespace morvath::redisdb::testing
