// Where the servers of scripts/stack listen, for tests and benchmarks: the same
// variables and defaults as scripts/env.sh. A variable counts only when set and not empty.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace morvath::stack {

inline std::string StackEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

inline int StackPort(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// The single Redis server, as host:port.
inline std::string RedisAddr() { return "127.0.0.1:" + StackEnv("MORVATH_REDIS_PORT", "6390"); }

// The masters of the Redis cluster, as host:port.
inline std::vector<std::string> RedisClusterAddrs() {
  std::istringstream in(StackEnv("MORVATH_REDIS_CLUSTER_PORTS", "7101 7102 7103"));
  std::vector<std::string> out;
  for (std::string port; in >> port;) out.push_back("127.0.0.1:" + port);
  return out;
}

// The MongoDB test server, as a URI without path or options.
inline std::string MongoAddr() { return "mongodb://127.0.0.1:" + StackEnv("MORVATH_MONGO_PORT", "27018"); }

}  // namespace morvath::stack
