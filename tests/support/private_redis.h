// A redis-server of one test's own, on a free loopback port, for tests that hang it:
// Pause() stops the process (SIGSTOP: the kernel still accepts connections and takes
// commands, nothing answers), Resume() lets it go on. Nothing is saved to disk. The
// destructor resumes and stops it. Needs redis-server on PATH (found through env). Not thread-safe: one test
// thread drives it.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/child.h"
#include "tests/support/free_port.h"

namespace morvath::testing {

class PrivateRedis {
 public:
  PrivateRedis() {
    port_ = PickFreePort();
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/env", "redis-server", "--port",
                                                              std::to_string(port_), "--bind", "127.0.0.1", "--save",
                                                              "", "--appendonly", "no", "--dir", "/tmp"});
    ready_ = child_->Started() && child_->WaitForStdout("Ready to accept connections", std::chrono::seconds(20));
  }
  ~PrivateRedis() {
    if (!child_->Started() || !child_->Running()) return;
    child_->Signal(SIGCONT);
    child_->Signal(SIGKILL);
    child_->Wait();
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  bool ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Output() { return child_->Stdout() + child_->Stderr(); }
  void Pause() { child_->Signal(SIGSTOP); }
  void Resume() { child_->Signal(SIGCONT); }

 private:
  int port_ = -1;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace morvath::testing
