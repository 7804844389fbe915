// Where the local Redis servers of scripts/stack listen (same variables and defaults as
// scripts/env.sh), and a direct connection for checks and administration.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "service/init/redisdb/conn.h"

namespace morvath::redisdb::testing {

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

inline std::string SingleAddr() { return "127.0.0.1:" + Env("MORVATH_REDIS_PORT", "6390"); }
inline std::string SingleSocket() { return Env("MORVATH_STACK_DIR", "/tmp/morvath-stack") + "/redis/redis.sock"; }

inline std::vector<std::string> ClusterAddrs() {
  std::istringstream in(Env("MORVATH_REDIS_CLUSTER_PORTS", "7101 7102 7103"));
  std::vector<std::string> out;
  for (std::string port; in >> port;) out.push_back("127.0.0.1:" + port);
  return out;
}

// Sends one command on a fresh connection; an error reply is returned as a reply.
// Fails the test (fatally) when the server cannot be reached.
inline internal::ReplyPtr Raw(const std::string& addr, const internal::Args& cmd) {
  auto conn = internal::Conn::Dial(addr, "", internal::kDialTimeout);
  if (!conn) {
    ADD_FAILURE() << "cannot reach Redis at " << addr << ": " << conn.error().Text();
    return nullptr;
  }
  auto reply = (*conn)->Exec(cmd, internal::kReadWriteTimeout);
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
