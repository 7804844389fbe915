#include "service/init/mongodb/context_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

// The stream below is written against libmongoc 1.23's public contract of a stream (the
// calls of mongoc_stream_t, what their results and errno mean to the driver, the TLS
// stream's use of its base stream) and of a stream initiator (a connected, handshaken
// connection or NULL with the error set). Before building against another version, check
// that contract again (mongoc-stream.h, mongoc-client.h, mongoc-stream-tls.h), then raise this.
static_assert(MONGOC_MAJOR_VERSION == 1 && MONGOC_MINOR_VERSION == 23,
              "the MongoDB connector's streams are checked against libmongoc 1.23 only");

namespace morvath::mongodb::detail {
namespace {

// Ours, distinct from the library's stream types.
constexpr int kContextStream = 0x6d76;
// libmongoc's default connectTimeoutMS.
constexpr int32_t kDefaultConnectTimeoutMs = 10000;
// Keep-alive probes on an idle TCP connection: after two minutes, every 10 s, 9 of them.
constexpr int kKeepAliveIdleS = 120;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveCount = 9;

using Clock = Context::Clock;

thread_local Operation* current_operation = nullptr;
std::atomic<uint64_t> next_serial{1};
std::atomic<uint64_t> wakeups{0};
std::atomic<int> asleep{0};

// A connection: the socket it owns and the CancelEvent its waits arm.
struct ContextStream {
  mongoc_stream_t vtable{};  // first: the driver sees a ContextStream* as a mongoc_stream_t*
  int fd = -1;
  CancelEvent cancel;
  uint64_t opened_in = 0;  // the serial of the operation that opened it (0: none)
  bool timed_out = false;  // the last call gave up on a time-out of its own

  ContextStream() = default;
  ContextStream(const ContextStream&) = delete;
  ContextStream& operator=(const ContextStream&) = delete;
  ~ContextStream() {
    if (fd >= 0) ::close(fd);
  }
};
static_assert(std::is_standard_layout_v<ContextStream>);

ContextStream* Self(mongoc_stream_t* stream) { return reinterpret_cast<ContextStream*>(stream); }

// A context no cancel reaches and without a deadline: what a wait outside any operation sees.
const Context& NoContext() {
  static const Context* const none = new Context();
  return *none;
}

// The driver's own time-out of a call (a negative one: none).
Clock::time_point DriverLimit(int32_t timeout_msec) {
  return timeout_msec < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_msec);
}

// poll's time-out from now until `until` (-1: none), rounded up so that `until` has passed
// when it returns on time.
int PollMillis(Clock::time_point now, Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

}  // namespace

// The private fields of an Operation, for the streams.
struct StreamAccess {
  static const Context& Ctx(const Operation& op) { return op.ctx_; }
  static uint64_t Serial(const Operation& op) { return op.serial_; }
  static void MarkAbandoned(Operation& op) { op.abandoned_ = true; }
};

namespace {

// What is left to move of the driver's iovec list once some bytes went through. The
// driver's entries are never changed; readv and sendmsg leave the entries they are given
// alone, so they are handed the copy's rest as it is.
class Remaining {
 public:
  Remaining(const mongoc_iovec_t* iov, size_t iovcnt) : rest_(iov, iov + iovcnt) {
    for (const mongoc_iovec_t& entry : rest_) wanted_ += entry.iov_len;
  }
  std::size_t wanted() const { return wanted_; }
  mongoc_iovec_t* data() { return rest_.data() + first_; }
  int count() const { return static_cast<int>(std::min<std::size_t>(rest_.size() - first_, IOV_MAX)); }
  void Advance(std::size_t n) {
    while (first_ < rest_.size() && n >= rest_[first_].iov_len) n -= rest_[first_++].iov_len;
    if (first_ < rest_.size()) {
      rest_[first_].iov_base = static_cast<char*>(rest_[first_].iov_base) + n;
      rest_[first_].iov_len -= n;
    }
  }

 private:
  std::vector<mongoc_iovec_t> rest_;
  std::size_t first_ = 0;  // the first entry with room left
  std::size_t wanted_ = 0;
};

enum class Wait { kReady, kAbandoned, kTimedOut, kFailed };

// Waits until one of the `nfds` sockets of `set` is ready (or closed or failed: the next
// call on it reports it), with one poll over them and the stream's CancelEvent (`set` has
// room for one more entry): kReady. kTimedOut at the driver's `limit`; kAbandoned once the
// operation's context is done (after kHandshakeGrace on a connection the operation opened;
// the operation is marked abandoned); kFailed when poll fails. Each poll sleeps until the
// earliest of those; nothing else wakes it.
Wait Await(ContextStream* self, pollfd* set, nfds_t nfds, Clock::time_point limit) {
  Operation* op = Operation::Current();
  const Context& ctx = op != nullptr ? StreamAccess::Ctx(*op) : NoContext();
  const bool grace = op != nullptr && self->opened_in == StreamAccess::Serial(*op);
  const CancelEvent::Armed armed = self->cancel.Arm(ctx);
  std::optional<Clock::time_point> give_up;
  for (;;) {
    const auto now = Clock::now();
    if (!give_up && ctx.Done()) give_up = grace ? now + kHandshakeGrace : now;
    if (give_up && now >= *give_up) {
      StreamAccess::MarkAbandoned(*op);
      return Wait::kAbandoned;
    }
    if (now >= limit) return Wait::kTimedOut;
    const Clock::time_point until = std::min(limit, give_up ? *give_up : ctx.DeadlineOr());
    nfds_t n = nfds;
    // Once the context is done (a grace running) the event stays readable: left out.
    if (!give_up && armed.Possible()) set[n++] = pollfd{self->cancel.fd(), POLLIN, 0};
    for (nfds_t i = 0; i < nfds; ++i) set[i].revents = 0;
    int ready = 0;
    {
      CountedSleep sleep;
      ready = ::poll(set, n, PollMillis(now, until));
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    for (nfds_t i = 0; i < nfds; ++i) {
      if (set[i].revents != 0) return Wait::kReady;
    }
  }
}

// Reads at least `min_bytes` (at least one when it is 0; at most what `iov` holds) as the
// driver's socket stream does, asking the socket only for what it holds and waiting with
// Await when it holds nothing. A time-out (the driver's or the context's) fails the read
// (-1, ETIMEDOUT, mongoc_stream_timed_out); the peer's close ends it with what it has.
ssize_t ReadV(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, int32_t timeout_msec) {
  ContextStream* self = Self(stream);
  self->timed_out = false;
  Remaining remaining(iov, iovcnt);
  const std::size_t want = std::min(std::max<std::size_t>(min_bytes, 1), remaining.wanted());
  if (want == 0) return 0;
  std::optional<Clock::time_point> limit;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::readv(self->fd, remaining.data(), remaining.count());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      if (total >= want) return static_cast<ssize_t>(total);
      remaining.Advance(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return total >= min_bytes ? static_cast<ssize_t>(total) : -1;  // closed by the peer
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!limit) limit = DriverLimit(timeout_msec);
    pollfd set[2] = {{self->fd, POLLIN, 0}};
    switch (Await(self, set, 1, *limit)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
      case Wait::kAbandoned:
        self->timed_out = true;
        errno = ETIMEDOUT;
        return -1;
      case Wait::kFailed:
        return -1;
    }
  }
}

// Writes what `iov` holds as the driver's socket stream does (the bytes sent, fewer on a
// time-out, -1 on a failure), handing the socket only what it takes at once and waiting
// for room with Await. A write that gives up leaves part of a message on the wire: it
// reports a time-out, so the driver drops the connection. Never raises SIGPIPE.
ssize_t WriteV(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  ContextStream* self = Self(stream);
  self->timed_out = false;
  Remaining remaining(iov, iovcnt);
  std::optional<Clock::time_point> limit;
  std::size_t total = 0;
  while (total < remaining.wanted()) {
    msghdr msg{};
    msg.msg_iov = remaining.data();
    msg.msg_iovlen = static_cast<std::size_t>(remaining.count());
    const ssize_t n = ::sendmsg(self->fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      remaining.Advance(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!limit) limit = DriverLimit(timeout_msec);
    pollfd set[2] = {{self->fd, POLLOUT, 0}};
    switch (Await(self, set, 1, *limit)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
      case Wait::kAbandoned:
        self->timed_out = true;
        errno = ETIMEDOUT;
        return static_cast<ssize_t>(total);
      case Wait::kFailed:
        return -1;
    }
  }
  return static_cast<ssize_t>(total);
}

// mongoc_stream_poll over connections of ours (the TLS handshake waits so): the same wait
// as a read's, on every stream given, armed with the first one's CancelEvent. 0 on a
// time-out of either kind.
ssize_t Poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  if (nstreams == 0) return 0;
  std::vector<pollfd> set(nstreams + 1);
  for (size_t i = 0; i < nstreams; ++i) {
    set[i] = pollfd{Self(streams[i].stream)->fd, static_cast<short>(streams[i].events), 0};
    streams[i].revents = 0;
  }
  switch (Await(Self(streams[0].stream), set.data(), nstreams, DriverLimit(timeout))) {
    case Wait::kReady:
      break;
    case Wait::kTimedOut:
    case Wait::kAbandoned:
      errno = ETIMEDOUT;
      return 0;
    case Wait::kFailed:
      return -1;
  }
  ssize_t ready = 0;
  for (size_t i = 0; i < nstreams; ++i) {
    streams[i].revents = set[i].revents;
    if (set[i].revents != 0) ++ready;
  }
  return ready;
}

// Whether the peer closed the connection (or it failed), without waiting.
bool CheckClosed(mongoc_stream_t* stream) {
  ContextStream* self = Self(stream);
  if (self->fd < 0) return true;
  pollfd entry{self->fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, 0);
  if (ready == 0) return false;
  if (ready < 0 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  char byte = 0;
  const ssize_t n = ::recv(self->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void Destroy(mongoc_stream_t* stream) { delete Self(stream); }

int Close(mongoc_stream_t* stream) {
  ContextStream* self = Self(stream);
  if (self->fd < 0) return 0;
  const int result = ::close(self->fd);
  self->fd = -1;
  return result;
}

int Flush(mongoc_stream_t*) { return 0; }

int SetSockOpt(mongoc_stream_t* stream, int level, int optname, void* optval, mongoc_socklen_t optlen) {
  return ::setsockopt(Self(stream)->fd, level, optname, optval, optlen);
}

mongoc_stream_t* BaseStream(mongoc_stream_t*) { return nullptr; }
bool TimedOut(mongoc_stream_t* stream) { return Self(stream)->timed_out; }
// Every call waits for what it needs itself: none asks to be called again.
bool ShouldRetry(mongoc_stream_t*) { return false; }

// Connects the stream's socket to `addr`, waiting for the connect with Await until `limit`.
bool Connect(ContextStream* self, const sockaddr* addr, socklen_t len, Clock::time_point limit) {
  if (::connect(self->fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return false;
  pollfd set[2] = {{self->fd, POLLOUT, 0}};
  if (Await(self, set, 1, limit) != Wait::kReady) return false;
  int failure = 0;
  socklen_t size = sizeof failure;
  return ::getsockopt(self->fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
}

bool ConnectTcp(ContextStream* self, const mongoc_host_list_t* host, int32_t connect_ms, bson_error_t* error) {
  char port[8];
  std::snprintf(port, sizeof port, "%hu", host->port);
  addrinfo hints{};
  hints.ai_family = host->family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host->host, port, &hints, &found) != 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "Failed to resolve %s", host->host);
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (const addrinfo* rp = found; rp != nullptr; rp = rp->ai_next) {
    self->fd = ::socket(rp->ai_family, rp->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, rp->ai_protocol);
    if (self->fd < 0) continue;
    const int on = 1;
    ::setsockopt(self->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(self->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(self->fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    ::setsockopt(self->fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    ::setsockopt(self->fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
    if (Connect(self, rp->ai_addr, rp->ai_addrlen, DriverLimit(connect_ms))) return true;
    ::close(self->fd);
    self->fd = -1;
  }
  bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host: %s",
                 host->host_and_port);
  return false;
}

bool ConnectUnix(ContextStream* self, const mongoc_host_list_t* host, int32_t connect_ms, bson_error_t* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t path_len = std::min(std::strlen(host->host), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path, host->host, path_len);
  self->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (self->fd < 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to create socket.");
    return false;
  }
  if (!Connect(self, reinterpret_cast<const sockaddr*>(&address), sizeof address, DriverLimit(connect_ms))) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to UNIX domain socket.");
    return false;
  }
  return true;
}

// The TLS options the URI names (the strings live in the URI, which outlives the client's
// connections).
mongoc_ssl_opt_t TlsOptions(const mongoc_uri_t* uri) {
  mongoc_ssl_opt_t opts = *mongoc_ssl_opt_get_default();
  opts.pem_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, nullptr);
  opts.pem_pwd = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr);
  opts.ca_file = mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, nullptr);
  const bool insecure = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSINSECURE, false);
  opts.weak_cert_validation =
      insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false);
  opts.allow_invalid_hostname =
      insecure || mongoc_uri_get_option_as_bool(uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, false);
  return opts;
}

bool WantsTls(const mongoc_uri_t* uri) {
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
  return mongoc_uri_get_tls(uri) || (mechanism != nullptr && std::strcmp(mechanism, "MONGODB-X509") == 0);
}

}  // namespace

Operation::Operation(const Context& ctx)
    : ctx_(ctx), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)), outer_(current_operation) {
  current_operation = this;
}

Operation::~Operation() { current_operation = outer_; }

Operation* Operation::Current() { return current_operation; }

uint64_t WaitWakeups() { return wakeups.load(std::memory_order_relaxed); }
int WaitsAsleep() { return asleep.load(std::memory_order_relaxed); }

CountedSleep::CountedSleep() { asleep.fetch_add(1, std::memory_order_relaxed); }
CountedSleep::~CountedSleep() {
  wakeups.fetch_add(1, std::memory_order_relaxed);
  asleep.fetch_sub(1, std::memory_order_relaxed);
}

mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void*, bson_error_t* error) {
  auto self = std::make_unique<ContextStream>();
  self->vtable.type = kContextStream;
  self->vtable.destroy = Destroy;
  self->vtable.close = Close;
  self->vtable.flush = Flush;
  self->vtable.writev = WriteV;
  self->vtable.readv = ReadV;
  self->vtable.setsockopt = SetSockOpt;
  self->vtable.get_base_stream = BaseStream;
  self->vtable.check_closed = CheckClosed;
  self->vtable.poll = Poll;
  self->vtable.failed = Destroy;
  self->vtable.timed_out = TimedOut;
  self->vtable.should_retry = ShouldRetry;
  if (Operation* op = Operation::Current()) self->opened_in = StreamAccess::Serial(*op);
  auto cancel = CancelEvent::Make();
  if (!cancel) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to create socket.");
    return nullptr;
  }
  self->cancel = std::move(*cancel);

  const int32_t connect_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kDefaultConnectTimeoutMs);
  bool connected = false;
  switch (host->family) {
    case AF_UNSPEC:
    case AF_INET:
    case AF_INET6:
      connected = ConnectTcp(self.get(), host, connect_ms, error);
      break;
    case AF_UNIX:
      connected = ConnectUnix(self.get(), host, connect_ms, error);
      break;
    default:
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_INVALID_TYPE, "Invalid address family: 0x%02x",
                     host->family);
      break;
  }
  if (!connected) return nullptr;
  mongoc_stream_t* plain = &self.release()->vtable;
  if (!WantsTls(uri)) return plain;

  // The TLS stream owns ours from here on; its handshake waits in ours.
  mongoc_ssl_opt_t opts = TlsOptions(uri);
  mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(plain, host->host, &opts, 1);
  if (tls == nullptr) {
    mongoc_stream_destroy(plain);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed initialize TLS state.");
    return nullptr;
  }
  if (!mongoc_stream_tls_handshake_block(tls, host->host, connect_ms, error)) {
    mongoc_stream_destroy(tls);
    return nullptr;
  }
  return tls;
}

}  // namespace morvath::mongodb::detail
