// A redis-server of one test's own, on a free loopback port, for tests that hang it with
// Pause() (PausableServer). Nothing is saved to disk. Needs redis-server on PATH.
#pragma once

#include <string>

#include "tests/support/free_port.h"
#include "tests/support/pausable_server.h"

namespace morvath::testing {

class PrivateRedis : public PausableServer {
 public:
  PrivateRedis() : PrivateRedis(PickFreePort()) {}
  // On `port`: a server started again where an earlier one ran (a restart).
  explicit PrivateRedis(int port)
      : PausableServer({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                        "--appendonly", "no", "--dir", "/tmp"},
                       "Ready to accept connections"),
        port_(port) {}

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  const int port_;
};

}  // namespace morvath::testing
