// One connection to one Redis server, on hiredis.
//
// A Conn is owned by one task at a time (the pool hands it out); it is not thread-safe
// (except Waits()). The socket is non-blocking after the dial, and each connection holds
// a CancelEvent made at the dial: an exchange arms it with its caller's context, and each
// wait is one poll(2) over the socket and that event, bounded by the exchange's limit. So
// an exchange whose caller is cancelled ends as soon as the cancel comes, even when the
// server never answers, and one whose caller's deadline passes ends at it; nothing wakes
// the wait meanwhile. Once an exchange fails on the network, times out or is abandoned,
// the connection is marked broken: the stream may hold a half-read reply, so the pool
// must drop it.
//
// TLS: hiredis 0.14 has none, so over TLS hiredis only formats commands (its output
// buffer) and parses replies (its reader); the connection dials itself (netx::Dial, under
// the caller's context), runs the handshake with OpenSSL on the non-blocking socket and
// moves the bytes with SSL_write/SSL_read, waiting with the same poll as a plain
// connection (never while OpenSSL holds bytes already decrypted). A failure of TLS itself
// says where ("TLS handshake:", "TLS read:", "TLS write:") and carries OpenSSL's reason.
#pragma once

// hiredis 0.14's sds.h declares the output buffer's functions without C linkage (hiredis.h
// includes it outside its own C block): taken first, in a C block, so that the TLS writes
// can call them.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"
#include "service/util/tls/tls.h"

namespace morvath::redisdb::internal {

// One command as its arguments, e.g. {"HGET", "key", "field"}.
using Args = std::vector<std::string>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
// A reply as hiredis parsed it; error replies (type REDIS_REPLY_ERROR) are kept as replies.
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Time-outs of every connection: dialling, and each read or write.
inline constexpr std::chrono::milliseconds kDialTimeout{10'000};
inline constexpr std::chrono::milliseconds kReadWriteTimeout{10'000};

// How many times the waits of one connection, pool or sleep went to sleep (a poll or a
// condition wait) and how many times they woke (its I/O, a returned connection, the cancel,
// the limit; a signal or a spurious wake-up too). Readable from any thread: tests and
// benchmarks read them to see that a waiter sleeps until what it waits for comes.
struct WaitCounts {
  std::atomic<std::uint64_t> sleeps{0};
  std::atomic<std::uint64_t> wakeups{0};
};

// The time one exchange may take under `ctx`: the read/write time-out, or less when the
// context's deadline is nearer. Fails with the context's error when it is already done.
Result<std::chrono::milliseconds> ExchangeTimeout(const Context& ctx);

// What the TLS connections of one client share: the verifying context (built once per
// client, read by every connection) and the name the servers' certificates must carry
// ("": the host of each connection's address).
struct TlsClient {
  tls::CtxPtr ctx;
  std::string server_name;
};

// How the connections of a pool are opened.
struct DialSettings {
  std::string username{};                  // ACL user: "AUTH username password"; "": "AUTH password"
  std::string password{};                  // no AUTH when both are empty
  std::shared_ptr<const TlsClient> tls{};  // null: plain TCP or a Unix socket
};

class Conn {
 public:
  // Connects to `addr` ("host:port", or a Unix socket path starting with "/"; TLS needs
  // host:port), runs the TLS handshake when `dial.tls` is set, and authenticates when a
  // user or password is given, under `ctx`. Database 0 is the server's default. `timeout`
  // bounds the connect, the handshake and the authentication each.
  // A refused handshake fails with "redis <addr>: TLS handshake: <reason>" (the reason
  // OpenSSL's, with the verification result when the server's certificate was refused).
  // The first call sets SIGPIPE to be ignored when it still has its default action, so
  // that writing to a connection reset by the server fails instead of ending the process.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& addr, const DialSettings& dial,
                                            std::chrono::milliseconds timeout);
  // A plain connection authenticated with `password` alone (when not empty).
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& addr, const std::string& password,
                                            std::chrono::milliseconds timeout) {
    return Dial(ctx, addr, DialSettings{.password = password}, timeout);
  }

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes all commands in one go and reads one reply per command, the whole exchange
  // bounded by `timeout` ("redis <addr>: i/o timeout" past it) and by `ctx`: a cancel
  // ends the exchange at once and a passed deadline at the deadline, with the context's
  // error.
  // Any such failure is a network or protocol failure (and breaks the connection);
  // errors that the server answers are returned as error replies.
  Result<std::vector<ReplyPtr>> Exec(const Context& ctx, std::span<const Args* const> cmds,
                                     std::chrono::milliseconds timeout);
  Result<ReplyPtr> Exec(const Context& ctx, const Args& cmd, std::chrono::milliseconds timeout);

  bool Broken() const { return broken_; }
  const std::string& Addr() const { return addr_; }
  // The polls of this connection's exchanges (one sleep per poll).
  const WaitCounts& Waits() const { return waits_; }

  // When the pool last handed the connection back (for idle reaping).
  Context::TimePoint last_used{};

 private:
  struct CtxDeleter {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  Conn(std::string addr, std::unique_ptr<redisContext, CtxDeleter> ctx, CancelEvent cancel)
      : addr_(std::move(addr)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  Status MakeNonBlocking();
  // The TLS handshake on the connected socket, verifying the server as `tls` says.
  Status Handshake(const Context& ctx, const TlsClient& tls, const std::string& host,
                   std::chrono::milliseconds timeout);
  Status Authenticate(const Context& ctx, const DialSettings& dial, std::chrono::milliseconds timeout);
  // Appends one command to the output buffer.
  Status Append(const Args& cmd);
  // Writes the output buffer, then reads `n` replies.
  Result<std::vector<ReplyPtr>> Exchange(const Context& ctx, std::size_t n, std::chrono::milliseconds timeout);
  // Over TLS: writes the whole output buffer; reads at least one byte into the reader.
  Status TlsWrite(const Context& ctx, const CancelEvent::Armed& armed, Context::TimePoint until);
  Status TlsRead(const Context& ctx, const CancelEvent::Armed& armed, Context::TimePoint until);
  // What to wait for after an SSL call on `ssl_` returned `rc` (POLLIN or POLLOUT), or the
  // connection's failure "redis <addr>: TLS <stage>: <reason>".
  Result<short> TlsWant(int rc, std::string_view stage);
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT); fails when `ctx` is
  // done (woken by `armed`, this exchange's arming of cancel_) or `until` has passed
  // ("redis <addr>: <stage>i/o timeout").
  Status WaitReady(const Context& ctx, const CancelEvent::Armed& armed, short events, Context::TimePoint until,
                   std::string_view stage = "");
  Error IoError();

  std::string addr_;
  std::unique_ptr<redisContext, CtxDeleter> ctx_;
  tls::SslPtr ssl_;  // null for a plain connection; freed before ctx_ closes the socket
  CancelEvent cancel_;
  bool broken_ = false;
  WaitCounts waits_;
};

// Texts of Redis arguments: strings unchanged, byte lists raw, integers and doubles as
// decimal text (doubles in the shortest fixed notation that reads back exactly),
// booleans "1"/"0", null as the empty text, other values as JSON text.
std::string ArgText(const Value& v);

// A reply as a dynamic value: string and status texts, integers, null for nil, arrays of
// the same. An error reply (also inside an array) becomes its text.
Value ReplyValue(const redisReply& r);

// The error of an error reply: its text as the server sent it.
inline Error ServerError(const redisReply& r) { return Error(std::string(r.str, r.len)); }
// The error of every call on a closed client or pool.
inline Error ClosedError() { return Error("redis: client is closed"); }

}  // namespace morvath::redisdb::internal
