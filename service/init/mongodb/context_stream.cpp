#include "service/init/mongodb/context_stream.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

// The driver's own initiator: exported by libmongoc 1.23 but not declared by its headers;
// its signature is that of mongoc_stream_initiator_t, and user_data must be the client.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* user_data,
                                                                   bson_error_t* error);

namespace morvath::mongodb::detail {
namespace {

// libmongoc's stream types (its private header; unchanged since 1.0): a plain socket, and
// the read buffer its default initiator puts around a connection.
constexpr int kSocketStream = 1;
constexpr int kBufferedStream = 3;
// Ours, distinct from the library's.
constexpr int kContextStream = 0x6d76;

using Clock = Context::Clock;

thread_local Operation* current_operation = nullptr;
std::atomic<uint64_t> next_serial{1};

// The mongoc_stream_t of a connection: `inner` is what the driver's initiator returned (and
// what every call but a read goes to), `socket` the plain socket at its bottom (owned by
// `inner`), which reads go to directly.
struct ContextStream {
  mongoc_stream_t vtable;  // first: the driver sees a ContextStream* as a mongoc_stream_t*
  mongoc_stream_t* inner = nullptr;
  mongoc_stream_t* socket = nullptr;
  uint64_t opened_in = 0;  // the serial of the operation that opened it (0: none)
  bool timed_out = false;  // the last read gave up on a time-out of its own
};

ContextStream* Self(mongoc_stream_t* stream) { return reinterpret_cast<ContextStream*>(stream); }

int ToMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, kCancelCheckInterval.count()));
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
// driver's entries are never changed, and the socket is handed a copy of what is left each
// time (its readv changes the entries it is given).
class Remaining {
 public:
  Remaining(const mongoc_iovec_t* iov, size_t iovcnt) : rest_(iov, iov + iovcnt) {
    for (const mongoc_iovec_t& entry : rest_) wanted_ += entry.iov_len;
  }
  std::size_t wanted() const { return wanted_; }
  std::vector<mongoc_iovec_t> Copy() const {
    return {rest_.begin() + static_cast<std::ptrdiff_t>(first_), rest_.end()};
  }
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

// The driver's own time-out of a read or write (a negative one: none).
Clock::time_point DriverLimit(int32_t timeout_msec) {
  return timeout_msec < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_msec);
}

enum class Wait { kReady, kAbandoned, kTimedOut, kFailed };

// Waits until the socket is ready for `events` (or closed or failed: the next read or
// write reports it), in slices of kCancelCheckInterval, looking at the operation's context between them.
// kAbandoned once the context is done (after kHandshakeGrace on a connection the
// operation opened; `give_up` keeps that moment across calls, and the operation is marked
// abandoned), kTimedOut at the driver's `limit`, kFailed when poll fails.
Wait WaitForSocket(ContextStream* self, Operation* op, short events, Clock::time_point limit,
                   std::optional<Clock::time_point>& give_up) {
  for (;;) {
    const auto now = Clock::now();
    if (op != nullptr && !give_up && StreamAccess::Ctx(*op).Done()) {
      give_up = self->opened_in == StreamAccess::Serial(*op) ? now + kHandshakeGrace : now;
    }
    if (give_up && now >= *give_up) {
      StreamAccess::MarkAbandoned(*op);
      return Wait::kAbandoned;
    }
    if (now >= limit) return Wait::kTimedOut;
    auto slice = std::min<Clock::duration>(kCancelCheckInterval, limit - now);
    if (give_up) slice = std::min(slice, *give_up - now);
    mongoc_stream_poll_t poll_entry{self->socket, events, 0};
    const ssize_t ready = mongoc_stream_poll(&poll_entry, 1, ToMillis(slice));
    if (ready > 0) return Wait::kReady;
    if (ready < 0 && errno != EINTR) return Wait::kFailed;
  }
}

// Reads at least `min_bytes` (at most what `iov` holds) as the socket stream's readv does,
// but waits for bytes with WaitForSocket and only ever asks the socket for what it already
// has: a time-out never strikes in the middle of a read, so no byte read is lost when the
// wait ends.
ssize_t ReadV(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes, int32_t timeout_msec) {
  ContextStream* self = Self(stream);
  self->timed_out = false;
  // A read that must not wait is the socket's own.
  if (timeout_msec == 0) return mongoc_stream_readv(self->socket, iov, iovcnt, min_bytes, 0);

  Remaining remaining(iov, iovcnt);
  const Clock::time_point limit = DriverLimit(timeout_msec);
  Operation* op = Operation::Current();
  std::optional<Clock::time_point> give_up;
  std::size_t total = 0;
  for (;;) {
    switch (WaitForSocket(self, op, POLLIN, limit, give_up)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        if (total >= min_bytes) return static_cast<ssize_t>(total);
        [[fallthrough]];
      case Wait::kAbandoned:
        self->timed_out = true;
        errno = ETIMEDOUT;
        return -1;
      case Wait::kFailed:
        return total >= min_bytes ? static_cast<ssize_t>(total) : -1;
    }
    std::vector<mongoc_iovec_t> part = remaining.Copy();
    const ssize_t n = mongoc_stream_readv(self->socket, part.data(), part.size(), 1, 0);
    if (n <= 0) return total >= min_bytes ? static_cast<ssize_t>(total) : -1;
    total += static_cast<std::size_t>(n);
    if (total >= min_bytes || total == remaining.wanted()) return static_cast<ssize_t>(total);
    remaining.Advance(static_cast<std::size_t>(n));
  }
}

// Writes what `iov` holds as the socket stream's writev does (the bytes sent, fewer on a
// time-out, -1 on a failure), handing the socket only what it takes at once and waiting
// for room with WaitForSocket. A write that gives up leaves part of a message on the wire:
// it reports a time-out, so the driver drops the connection.
ssize_t WriteV(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  ContextStream* self = Self(stream);
  self->timed_out = false;
  if (timeout_msec == 0) return mongoc_stream_writev(self->socket, iov, iovcnt, 0);

  Remaining remaining(iov, iovcnt);
  const Clock::time_point limit = DriverLimit(timeout_msec);
  Operation* op = Operation::Current();
  std::optional<Clock::time_point> give_up;
  std::size_t total = 0;
  for (;;) {
    // Without blocking: the socket takes what fits in its send buffer.
    std::vector<mongoc_iovec_t> part = remaining.Copy();
    ssize_t n = mongoc_stream_writev(self->socket, part.data(), part.size(), 0);
    if (n < 0) {
      // A full send buffer (a write that may not wait reports it as a time-out): wait for
      // room below. Anything else is the connection's failure.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT) return -1;
      n = 0;
    }
    total += static_cast<std::size_t>(n);
    if (total >= remaining.wanted()) return static_cast<ssize_t>(total);
    remaining.Advance(static_cast<std::size_t>(n));
    switch (WaitForSocket(self, op, POLLOUT, limit, give_up)) {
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
}

void Destroy(mongoc_stream_t* stream) {
  ContextStream* self = Self(stream);
  mongoc_stream_destroy(self->inner);
  delete self;
}

void Failed(mongoc_stream_t* stream) {
  ContextStream* self = Self(stream);
  mongoc_stream_failed(self->inner);
  delete self;
}

int Close(mongoc_stream_t* stream) { return mongoc_stream_close(Self(stream)->inner); }
int Flush(mongoc_stream_t* stream) { return mongoc_stream_flush(Self(stream)->inner); }
int SetSockOpt(mongoc_stream_t* stream, int level, int optname, void* optval, mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(Self(stream)->inner, level, optname, optval, optlen);
}
mongoc_stream_t* BaseStream(mongoc_stream_t* stream) { return Self(stream)->inner; }
bool CheckClosed(mongoc_stream_t* stream) { return mongoc_stream_check_closed(Self(stream)->inner); }
bool TimedOut(mongoc_stream_t* stream) {
  ContextStream* self = Self(stream);
  return self->timed_out || mongoc_stream_timed_out(self->inner);
}
bool ShouldRetry(mongoc_stream_t* stream) { return mongoc_stream_should_retry(Self(stream)->inner); }

// Polls the connections under the given ones (mongoc_stream_poll itself polls the bottom
// socket of each and never comes here; this serves a direct call).
ssize_t Poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::vector<mongoc_stream_poll_t> inner(streams, streams + nstreams);
  for (auto& entry : inner) {
    if (entry.stream != nullptr && entry.stream->type == kContextStream) entry.stream = Self(entry.stream)->inner;
  }
  const ssize_t ready = mongoc_stream_poll(inner.data(), inner.size(), timeout);
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = inner[i].revents;
  return ready;
}

// The plain socket under `stream` when it is one (alone or in the driver's read buffer).
mongoc_stream_t* PlainSocket(mongoc_stream_t* stream) {
  if (stream->type == kSocketStream) return stream;
  if (stream->type != kBufferedStream) return nullptr;
  mongoc_stream_t* base = mongoc_stream_get_base_stream(stream);
  return base != nullptr && base->type == kSocketStream ? base : nullptr;
}

}  // namespace

Operation::Operation(const Context& ctx)
    : ctx_(ctx), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)), outer_(current_operation) {
  current_operation = this;
}

Operation::~Operation() { current_operation = outer_; }

Operation* Operation::Current() { return current_operation; }

mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                bson_error_t* error) {
  mongoc_stream_t* made = mongoc_client_default_stream_initiator(uri, host, user_data, error);
  if (made == nullptr) return nullptr;
  mongoc_stream_t* socket = PlainSocket(made);
  if (socket == nullptr) return made;
  auto* self = new ContextStream{};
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
  self->vtable.failed = Failed;
  self->vtable.timed_out = TimedOut;
  self->vtable.should_retry = ShouldRetry;
  self->inner = made;
  self->socket = socket;
  if (Operation* op = Operation::Current()) self->opened_in = StreamAccess::Serial(*op);
  return &self->vtable;
}

}  // namespace morvath::mongodb::detail
