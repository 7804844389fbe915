// The service's TCP dial: resolves a name, then connects to its addresses in order with a
// non-blocking socket, waiting for each until the dial's deadline or the caller's cancel,
// whichever comes first (no slices: the wait sleeps on the socket and the context's
// cancel event).
//
// Who uses it: the configuration check's dial of the core service (internal/app/check.cpp),
// the Redis connector's TLS connections (service/init/redisdb/conn.cpp: OpenSSL runs over
// the descriptor) and the AMQP transport's connection (service/init/mq/rabbit_dial.cpp), which hands the
// connected descriptor to rabbitmq-c. rabbitmq-c 0.11's TLS socket (amqp_ssl_socket_new)
// cannot take a descriptor dialled elsewhere: a TLS link is reached with this dial first
// (so that a release cancels it) and then dialled by rabbitmq-c with its own time-out
// (amqp_socket_open_noblock), its socket open to the release from the handshake's start
// (service/init/mq/rabbit_dial.h).
//
// Thread-safety: Dial may be called from any thread at once; a UniqueFd has one owner.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "service/util/context.h"

namespace morvath::netx {

// Owns a descriptor and closes it at its end (or hands it over with Release).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why a dial failed. Each caller writes its own text from it.
struct DialError {
  enum class Kind {
    kResolve,    // the name did not resolve: `reason` is the resolver's text
    kConnect,    // every address failed: `reason` is the last address's error text
    kTimeout,    // the last address tried did not answer before the deadline
    kCancelled,  // the context was cancelled
  };
  Kind kind = Kind::kConnect;
  std::string reason;
};

struct DialOptions {
  // Counted from when the name is resolved; the context's deadline also bounds the dial.
  std::chrono::milliseconds timeout = std::chrono::milliseconds::max();
  // Sets TCP_NODELAY on the socket.
  bool no_delay = false;
  // An address that does not answer in time: false ends the dial with kTimeout; true goes
  // on to the next address (each then gets one look, without a wait) and ends with
  // kTimeout only when the timed-out address is the last one tried.
  bool next_address_after_timeout = false;
};

// Connects to `host`:`port` (an empty host is the loopback address; `port` a number or a
// service name). The descriptor is non-blocking and close-on-exec.
std::expected<UniqueFd, DialError> Dial(const Context& ctx, const std::string& host, const std::string& port,
                                        const DialOptions& options = {});

}  // namespace morvath::netx
