// Test helpers: an in-memory log sink and a capture of a file descriptor's output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/logger/logger.h"

namespace morvath::logger::testing {

// Keeps every entry; fails every write while `fail` is set.
class MemorySink : public Sink {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail) return Fail("disk full");
    text_ += data;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::string text_;
};

// Runs `fn` with `fd` redirected to a temporary file and returns what was written to it.
inline std::string CaptureFd(int fd, const std::function<void()>& fn) {
  std::fflush(nullptr);
  char path[] = "/tmp/morvath-capture-XXXXXX";
  int tmp = ::mkstemp(path);
  int saved = ::dup(fd);
  ::dup2(tmp, fd);
  fn();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  ::lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(tmp, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(tmp);
  ::unlink(path);
  return out;
}

// Puts the process-wide logger back into its initial state.
inline void ResetLogger() {
  SetLevel(kInfo);
  SetFormatter("text");
  SetOutput(Stderr());
  SetVersion("");
}

}  // namespace morvath::logger::testing
