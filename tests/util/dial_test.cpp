// The TCP dial against loopback servers of the test's own: a listener that accepts, a
// closed port, a service name the resolver does not know, and a listener whose accept
// queue is full (its SYNs go unanswered, so a connect hangs).
#include "service/util/netx/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace morvath::netx {
namespace {

using namespace std::chrono_literals;
using Kind = DialError::Kind;

// A loopback listener with the given backlog; never accepts.
class Listener {
 public:
  explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), backlog) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  std::string port() const { return std::to_string(port_); }
  bool ok() const { return port_ > 0; }

 private:
  UniqueFd fd_;
  int port_ = -1;
};

// A listener whose accept queue is full: connections to it are never answered.
class FullListener : public Listener {
 public:
  FullListener() : Listener(0) {
    // Backlog 0 takes one connection; the ones after it may wait in the SYN queue for a
    // moment. A few connects fill both.
    for (int i = 0; i < 4 && ok(); ++i) {
      auto fd = Dial(Context().WithTimeout(200ms), "127.0.0.1", port());
      if (!fd) break;
      fillers_.push_back(std::move(*fd));
    }
  }

 private:
  std::vector<UniqueFd> fillers_;
};

struct Case {
  const char* name;
  std::string host;
  std::string port;  // "listener": the listener's
  Kind kind;         // when it fails
  bool connects;
  std::string reason;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DialCases : public ::testing::TestWithParam<Case> {};

TEST_P(DialCases, ConnectsOrSaysWhyNot) {
  const Case& c = GetParam();
  Listener listener(16);
  ASSERT_TRUE(listener.ok());
  const std::string port = c.port == "listener" ? listener.port() : c.port;
  auto fd = Dial(Context().WithTimeout(5s), c.host, port, DialOptions{.no_delay = true});
  ASSERT_EQ(fd.has_value(), c.connects) << (fd ? "" : fd.error().reason);
  if (c.connects) {
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    return;
  }
  EXPECT_EQ(fd.error().kind, c.kind);
  EXPECT_EQ(fd.error().reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Loopback, DialCases,
                         ::testing::Values(Case{"listening", "127.0.0.1", "listener", Kind::kConnect, true, ""},
                                           Case{"empty_host_is_loopback", "", "listener", Kind::kConnect, true, ""},
                                           Case{"closed_port", "127.0.0.1",
                                                std::to_string(morvath::testing::PickFreePort()), Kind::kConnect, false,
                                                "Connection refused"},
                                           Case{"unknown_service", "127.0.0.1", "no-such-service-name", Kind::kResolve,
                                                false, "Servname not supported for ai_socktype"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unanswered connect ends at the timeout (or the context's deadline, the earlier), and a
// cancel ends it at once; a generous bound shows that each call ended instead of hanging.
TEST(Dial, UnansweredConnectEndsAtItsDeadlineOrCancel) {
  FullListener full;
  ASSERT_TRUE(full.ok());
  const auto hang_bound = 20s;

  auto start = std::chrono::steady_clock::now();
  auto timed = Dial(Context(), "127.0.0.1", full.port(), DialOptions{.timeout = 300ms});
  ASSERT_FALSE(timed.has_value()) << "the full listener answered";
  EXPECT_EQ(timed.error().kind, Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, hang_bound);

  auto by_deadline = Dial(Context().WithTimeout(300ms), "127.0.0.1", full.port());
  ASSERT_FALSE(by_deadline.has_value());
  EXPECT_EQ(by_deadline.error().kind, Kind::kTimeout);

  auto [ctx, cancel] = Context().WithCancel();
  start = std::chrono::steady_clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = Dial(ctx, "127.0.0.1", full.port(), DialOptions{.timeout = std::chrono::hours(1)});
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, Kind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, hang_bound);

  // Cancelled before it starts: no connect is tried.
  auto again = Dial(ctx, "127.0.0.1", full.port());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Kind::kCancelled);
}

}  // namespace
}  // namespace morvath::netx
