// Test helper: a datagram socket of the test's own, handed to a child process as
// NOTIFY_SOCKET, that collects the service manager notifications (sd_notify) it sends.
// One reader at a time.
#pragma once

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace morvath::testing {

// A datagram socket of the test's own, handed to the service as NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    static std::atomic<int> next{0};
    path_ = fmt::format("{}/morvath-notify-{}-{}.sock", std::filesystem::temp_directory_path().string(), ::getpid(),
                        next++);
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }
  // Every message received until one holds `text` (included), or until `limit` passes.
  std::vector<std::string> Until(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got.emplace_back(buf, static_cast<std::size_t>(n));
      if (got.back().find(text) != std::string::npos) break;
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace morvath::testing
