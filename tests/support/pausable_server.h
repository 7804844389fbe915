// A server process of one test's own that the test can hang: Pause() stops it (SIGSTOP:
// the kernel still accepts its connections and takes what clients send, nothing answers),
// Resume() lets it go on. The destructor resumes and kills it. The program is found on
// PATH (through env). Not thread-safe: one test thread drives it.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/child.h"

namespace morvath::testing {

class PausableServer {
 public:
  // Starts `argv` and waits up to 20 s for `ready_line` on its standard output.
  PausableServer(std::vector<std::string> argv, const std::string& ready_line) {
    argv.insert(argv.begin(), "/usr/bin/env");
    child_ = std::make_unique<Child>(argv);
    ready_ = child_->Started() && child_->WaitForStdout(ready_line, std::chrono::seconds(20));
  }
  ~PausableServer() {
    if (!child_->Started() || !child_->Running()) return;
    child_->Signal(SIGCONT);
    child_->Signal(SIGKILL);
    child_->Wait();
  }
  PausableServer(const PausableServer&) = delete;
  PausableServer& operator=(const PausableServer&) = delete;

  bool ready() const { return ready_; }
  std::string Output() { return child_->Stdout() + child_->Stderr(); }
  void Pause() { child_->Signal(SIGSTOP); }
  void Resume() { child_->Signal(SIGCONT); }

 private:
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace morvath::testing
