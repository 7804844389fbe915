// A MongoDB test server (tests/fakes/mongo) of one test's own, on a free loopback port, for
// tests that stop it: Pause() stops the process (SIGSTOP: its connections stay open and
// unanswered, a hang), Resume() lets it go on; Unanswered() shows requests waiting for it.
// The destructor resumes and stops it. Needs node on PATH and MORVATH_SOURCE_DIR defined
// by the test's build. Not thread-safe: one test thread drives it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/free_port.h"
#include "tests/support/pausable_server.h"

namespace morvath::testing {

class PrivateMongo : public PausableServer {
 public:
  PrivateMongo() : PrivateMongo(PickFreePort()) {}

  int port() const { return port_; }
  std::string Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  // The server's connections holding bytes it has not read yet (a request waiting for a
  // stopped server), open or closed by the client since (established or close-wait), from
  // the kernel's table of IPv4 TCP sockets.
  int Unanswered() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    int count = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const auto colon = local.find(':');
      const auto queue_colon = queues.find(':');
      if (colon == std::string::npos || queue_colon == std::string::npos || (state != "01" && state != "08")) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port_) continue;
      if (std::stoul(queues.substr(queue_colon + 1), nullptr, 16) > 0) ++count;
    }
    return count;
  }

 private:
  explicit PrivateMongo(int port)
      : PausableServer({"node", MORVATH_SOURCE_DIR "/tests/fakes/mongo/server.mjs", "--host", "127.0.0.1", "--port",
                        std::to_string(port)},
                       "listening on"),
        port_(port) {}

  const int port_;
};

}  // namespace morvath::testing
