// A MongoDB test server (tests/fakes/mongo) of one test's own, on a free loopback port, for
// tests that stop it: Pause() stops the process (SIGSTOP: its connections stay open and
// unanswered, a hang), Resume() lets it go on; Unanswered() shows requests waiting for it.
// The destructor resumes and stops it. Needs node on PATH and MORVATH_SOURCE_DIR defined
// by the test's build. Not thread-safe: one test thread drives it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/app/child.h"
#include "tests/support/free_port.h"

namespace morvath::testing {

class PrivateMongo {
 public:
  PrivateMongo() {
    port_ = PrivatePort();
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/env", "node",
                                                              MORVATH_SOURCE_DIR "/tests/fakes/mongo/server.mjs",
                                                              "--host", "127.0.0.1", "--port", std::to_string(port_)});
    ready_ = child_->Started() && child_->WaitForStdout("listening on", std::chrono::seconds(20));
  }
  ~PrivateMongo() {
    if (!child_->Started() || !child_->Running()) return;
    child_->Signal(SIGCONT);
    child_->Signal(SIGKILL);
    child_->Wait();
  }
  PrivateMongo(const PrivateMongo&) = delete;
  PrivateMongo& operator=(const PrivateMongo&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  std::string Output() { return child_->Stdout() + child_->Stderr(); }
  void Pause() { child_->Signal(SIGSTOP); }
  void Resume() { child_->Signal(SIGCONT); }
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
  static int PrivatePort() { return PickFreePort(); }

  int port_ = -1;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace morvath::testing
