/*
 * Resolves a host and port, then tries the addresses in list order with non-blocking connects,
 * sleeping in poll until the socket answers, the deadline passes or the cancel event fires. One
 * deadline covers all the addresses, so a slow one uses up the time of those after it. A failed
 * address only updates `last`, which is returned when the list runs out. The socket's UniqueFd
 * lives for one pass of the loop, so moving on or returning an error closes it.
 */
#include "service/util/netx/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace morvath::netx {

namespace {

using Clock = Context::Clock;

// Milliseconds for poll until `deadline` (-1: none), never negative.
int PollMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up: with 0.3 ms left, rounding down would give 0 and the caller's loop would spin
  // until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline becomes 0, since poll takes a negative time-out as endless. A wait cut to
  // the int maximum just polls again.
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

enum class Wait { kReady, kTimeout, kCancelled, kError };

// Waits until `fd` is writable (its connect ended), `deadline` passes or `cancel` fires.
// Looks once even when the deadline has passed already.
Wait WaitConnected(int fd, const CancelEvent& cancel, bool cancellable, Clock::time_point deadline, int& error) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
    const int n = ::poll(fds, cancellable ? 2 : 1, PollMillis(deadline));
    if (n < 0) {
      // A signal cut the sleep short; the next pass works out the time left afresh.
      if (errno == EINTR) continue;
      error = errno;
      return Wait::kError;
    }
    // Tested before the socket, so a cancel wins when both are ready.
    if (cancellable && (fds[1].revents & POLLIN) != 0) return Wait::kCancelled;
    // Any event counts, POLLERR and POLLHUP included: the connect has ended, well or badly.
    if (fds[0].revents != 0) return Wait::kReady;
    if (Clock::now() >= deadline) return Wait::kTimeout;
  }
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, DialError> Dial(const Context& ctx, const std::string& host, const std::string& port,
                                        const DialOptions& options) {
  using Kind = DialError::Kind;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(DialError{Kind::kResolve, ::gai_strerror(rc)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  Clock::time_point deadline = ctx.DeadlineOr();
  // The maximum means no time-out; adding it to the current time would overflow.
  if (options.timeout < std::chrono::milliseconds::max()) {
    deadline = std::min(deadline, Clock::now() + options.timeout);
  }
  // The cancel's wake for the waits below: only when a cancel can reach the context.
  CancelEvent cancel;
  const bool cancellable = ctx.StopToken().stop_possible();
  if (cancellable) {
    auto made = CancelEvent::Make();
    if (!made) return std::unexpected(DialError{Kind::kConnect, made.error().Text()});
    cancel = std::move(*made);
  }

  DialError last{Kind::kConnect, "no address"};
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ctx.Cancelled()) return std::unexpected(DialError{Kind::kCancelled, ""});
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = {Kind::kConnect, std::strerror(errno)};
      continue;
    }
    if (options.no_delay) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = {Kind::kConnect, std::strerror(errno)};
      continue;
    }
    int error = 0;
    const CancelEvent::Armed armed = cancel.Arm(ctx);
    switch (WaitConnected(fd.get(), cancel, cancellable, deadline, error)) {
      case Wait::kCancelled:
        return std::unexpected(DialError{Kind::kCancelled, ""});
      case Wait::kTimeout:
        if (!options.next_address_after_timeout) return std::unexpected(DialError{Kind::kTimeout, ""});
        last = {Kind::kTimeout, ""};
        // Continues the address loop, not the switch. The deadline has passed, so the next wait
        // polls with 0 ms.
        continue;
      case Wait::kError:
        last = {Kind::kConnect, std::strerror(error)};
        continue;
      case Wait::kReady:
        break;
    }
    socklen_t len = sizeof error;
    // Writable does not mean connected: SO_ERROR holds the connect's result, 0 for success.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == 0) return fd;
    last = {Kind::kConnect, std::strerror(error)};
  }
  return std::unexpected(std::move(last));
}

}  // namespace morvath::netx
