// A MongoDB test server (tests/fakes/mongo) of one test's own, on a free loopback port, for
// tests that stop it: Pause() stops the process (SIGSTOP: its connections stay open and
// unanswered, a hang), Resume() lets it go on. The destructor resumes and stops it. Needs
// node on PATH and MORVATH_SOURCE_DIR defined by the test's build. Not thread-safe: one
// test thread drives it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

 private:
  static int PrivatePort() { return PickFreePort(); }

  int port_ = -1;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace morvath::testing
