#include "service/init/redisdb/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "service/util/netx/dial.h"

namespace morvath::redisdb::internal {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Splits "host:port" (also "[v6]:port"); fails when the port is missing or not a number.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("dial tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  int port = 0;
  const char* first = addr.data() + colon + 1;
  const char* last = addr.data() + addr.size();
  auto [ptr, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || ptr != last || first == last || port <= 0 || port > 65535) {
    return Failf("dial tcp {}: invalid port", addr);
  }
  return std::pair{std::move(host), port};
}

// hiredis writes with write(2): a write to a connection the server has reset raises
// SIGPIPE, whose default action ends the process. Ignored once, unless the process has
// installed a handler of its own; the write then fails with EPIPE like any network error.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// The failure of a dial that netx::Dial made (TLS connections).
Error DialFailure(const Context& ctx, const std::string& addr, const netx::DialError& e) {
  if (auto st = ctx.Err(); !st) return st.error();
  switch (e.kind) {
    case netx::DialError::Kind::kCancelled:
      return CanceledError();
    case netx::DialError::Kind::kTimeout:
      return Error(fmt::format("dial tcp {}: i/o timeout", addr));
    case netx::DialError::Kind::kResolve:
    case netx::DialError::Kind::kConnect:
      break;
  }
  return Error(fmt::format("dial tcp {}: {}", addr, e.reason));
}

// The largest piece handed to one SSL_write (its length is an int).
constexpr std::size_t kMaxTlsWrite = std::size_t{1} << 30;

}  // namespace

Result<std::chrono::milliseconds> ExchangeTimeout(const Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto left = ctx.RemainingOr(kReadWriteTimeout);
  if (left.count() <= 0) return Fail(DeadlineExceededError());
  return std::min(left, kReadWriteTimeout);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& addr, const DialSettings& dial,
                                         std::chrono::milliseconds timeout) {
  IgnoreSigpipe();
  std::unique_ptr<redisContext, CtxDeleter> rc;
  std::string network = "tcp";
  std::string host;
  if (!addr.empty() && addr.front() == '/') {
    if (dial.tls) return Failf("redis {}: TLS needs a host:port address, not a Unix socket", addr);
    network = "unix";
    rc.reset(redisConnectUnixWithTimeout(addr.c_str(), ToTimeval(timeout)));
  } else {
    auto hp = SplitHostPort(addr);
    if (!hp) return Fail(hp.error());
    host = hp->first;
    if (dial.tls) {
      // hiredis keeps formatting commands and parsing replies over the socket dialled here.
      auto fd = netx::Dial(ctx, hp->first, std::to_string(hp->second),
                           netx::DialOptions{.timeout = timeout, .no_delay = true});
      if (!fd) return Fail(DialFailure(ctx, addr, fd.error()));
      rc.reset(redisConnectFd(fd->get()));
      if (rc) fd->Release();  // the context closes it now
    } else {
      rc.reset(redisConnectWithTimeout(hp->first.c_str(), hp->second, ToTimeval(timeout)));
    }
  }
  if (!rc) return Failf("dial {} {}: out of memory", network, addr);
  if (rc->err != 0) return Failf("dial {} {}: {}", network, addr, rc->errstr);

  auto cancel = CancelEvent::Make();
  if (!cancel) return Failf("redis {}: {}", addr, cancel.error().Text());
  std::unique_ptr<Conn> conn(new Conn(addr, std::move(rc), std::move(*cancel)));
  if (auto st = conn->MakeNonBlocking(); !st) return Fail(st.error());
  if (dial.tls) {
    if (auto st = conn->Handshake(ctx, *dial.tls, host, timeout); !st) return Fail(st.error());
  }
  if (auto st = conn->Authenticate(ctx, dial, timeout); !st) return Fail(st.error());
  return conn;
}

Status Conn::Authenticate(const Context& ctx, const DialSettings& dial, std::chrono::milliseconds timeout) {
  if (dial.username.empty() && dial.password.empty()) return Ok();
  const Args cmd = dial.username.empty() ? Args{"AUTH", dial.password} : Args{"AUTH", dial.username, dial.password};
  auto reply = Exec(ctx, cmd, timeout);
  if (!reply) return Fail(reply.error());
  if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(ServerError(**reply));
  return Ok();
}

Status Conn::Handshake(const Context& ctx, const TlsClient& tls, const std::string& host,
                       std::chrono::milliseconds timeout) {
  auto failed = [&](std::string_view reason) {
    broken_ = true;
    return Fail(Error(fmt::format("redis {}: TLS handshake: {}", addr_, reason)));
  };
  ERR_clear_error();
  ssl_.reset(SSL_new(tls.ctx.get()));
  if (!ssl_) return failed(tls::TakeErrorText());
  if (SSL_set_fd(ssl_.get(), ctx_->fd) != 1) return failed(tls::TakeErrorText());
  if (auto st = tls::ExpectPeer(ssl_.get(), tls.server_name.empty() ? host : tls.server_name); !st) {
    return failed(st.error().Text());
  }
  SSL_set_connect_state(ssl_.get());
  const auto until = ctx.DeadlineOr(Context::Clock::now() + timeout);
  const auto armed = cancel_.Arm(ctx);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return Ok();
    auto want = TlsWant(rc, "handshake");
    if (!want) return Fail(want.error());
    // A plain server takes the hello for the start of a command and waits for its end: no
    // answer at all is the sign of one.
    const bool unanswered = SSL_get_state(ssl_.get()) == TLS_ST_CW_CLNT_HELLO;
    if (auto st = WaitReady(ctx, armed, *want, until, "TLS handshake: "); !st) {
      if (unanswered && !ctx.Done() && Context::Clock::now() >= until) {
        return Failf("redis {}: TLS handshake: i/o timeout, no answer to the TLS hello (is TLS on at this port?)",
                     addr_);
      }
      return st;
    }
  }
}

Conn::~Conn() {
  // A connection ended in good order tells the server so (close_notify): one attempt on the
  // non-blocking socket, never a wait. After a failure OpenSSL must not be asked to.
  if (ssl_ && !broken_) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

// hiredis treats EAGAIN as "try again later" only on a context without REDIS_BLOCK;
// the connect above left it blocking, so both the descriptor and the flag change here.
Status Conn::MakeNonBlocking() {
  int flags = ::fcntl(ctx_->fd, F_GETFL);
  if (flags == -1 || ::fcntl(ctx_->fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    broken_ = true;
    return Failf("redis {}: cannot make the socket non-blocking: {}", addr_, std::strerror(errno));
  }
  ctx_->flags &= ~REDIS_BLOCK;
  return Ok();
}

Result<short> Conn::TlsWant(int rc, std::string_view stage) {
  const int e = SSL_get_error(ssl_.get(), rc);
  if (e == SSL_ERROR_WANT_READ) return POLLIN;
  if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
  broken_ = true;
  return Fail(Error(fmt::format("redis {}: TLS {}: {}", addr_, stage, tls::FailureText(ssl_.get(), e))));
}

Status Conn::TlsWrite(const Context& ctx, const CancelEvent::Armed& armed, Context::TimePoint until) {
  while (sdslen(ctx_->obuf) > 0) {
    const std::size_t len = std::min(sdslen(ctx_->obuf), kMaxTlsWrite);
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), ctx_->obuf, static_cast<int>(len));
    if (n > 0) {
      sdsrange(ctx_->obuf, n, -1);
      continue;
    }
    auto want = TlsWant(n, "write");
    if (!want) {
      // A server that refuses the client after the handshake (its certificate, under TLS
      // 1.3) sends an alert and closes: a write can meet the reset before the alert is
      // read. The alert, when it is there, is the reason.
      ERR_clear_error();
      char byte;
      const int r = SSL_read(ssl_.get(), &byte, 1);
      if (r <= 0 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_SSL) {
        return Failf("redis {}: TLS read: {}", addr_, tls::FailureText(ssl_.get(), SSL_ERROR_SSL));
      }
      ERR_clear_error();
      return Fail(want.error());
    }
    if (auto st = WaitReady(ctx, armed, *want, until, "TLS write: "); !st) return st;
  }
  // A fresh buffer, as hiredis takes after a complete write: a large pipeline's memory
  // goes back at once.
  sdsfree(ctx_->obuf);
  ctx_->obuf = sdsempty();
  if (ctx_->obuf == nullptr) {
    broken_ = true;
    return Failf("redis {}: out of memory", addr_);
  }
  return Ok();
}

Status Conn::TlsRead(const Context& ctx, const CancelEvent::Armed& armed, Context::TimePoint until) {
  short want = POLLIN;
  for (;;) {
    // Bytes OpenSSL has decrypted already are no longer on the socket: no wait for them.
    if (SSL_pending(ssl_.get()) == 0) {
      if (auto st = WaitReady(ctx, armed, want, until, "TLS read: "); !st) return st;
    }
    char buf[16 * 1024];
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) {
      if (redisReaderFeed(ctx_->reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
        broken_ = true;
        return Failf("redis {}: {}", addr_, ctx_->reader->errstr);
      }
      return Ok();
    }
    auto next = TlsWant(n, "read");
    if (!next) return Fail(next.error());
    want = *next;
  }
}

Error Conn::IoError() {
  broken_ = true;
  if (ctx_->err == 0) return Error(fmt::format("redis {}: connection failed", addr_));
  return Error(fmt::format("redis {}: {}", addr_, ctx_->errstr));
}

Status Conn::WaitReady(const Context& ctx, const CancelEvent::Armed& armed, short events, Context::TimePoint until,
                       std::string_view stage) {
  for (;;) {
    if (auto st = ctx.Err(); !st) {
      broken_ = true;
      return st;
    }
    auto now = Context::Clock::now();
    if (now >= until) {
      broken_ = true;
      return Fail(Error(fmt::format("redis {}: {}i/o timeout", addr_, stage)));
    }
    // One sleep until the socket is ready, the cancel comes or the limit passes: the
    // event is in the set only when a cancel can reach the context.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int timeout_ms = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    std::array<pollfd, 2> set{{{ctx_->fd, events, 0}, {cancel_.fd(), POLLIN, 0}}};
    waits_.sleeps.fetch_add(1, std::memory_order_relaxed);
    int rc = ::poll(set.data(), armed.Possible() ? 2 : 1, timeout_ms);
    waits_.wakeups.fetch_add(1, std::memory_order_relaxed);
    // Ready, or an error/hang-up the next read or write reports. A cancel is seen above.
    if (rc > 0 && set[0].revents != 0) return Ok();
    if (rc < 0 && errno != EINTR) {
      broken_ = true;
      return Failf("redis {}: poll: {}", addr_, std::strerror(errno));
    }
  }
}

Status Conn::Append(const Args& cmd) {
  constexpr size_t kInline = 8;
  std::array<const char*, kInline> argv_inline;
  std::array<size_t, kInline> len_inline;
  std::vector<const char*> argv_heap;
  std::vector<size_t> len_heap;
  const char** argv = argv_inline.data();
  size_t* argvlen = len_inline.data();
  if (cmd.size() > kInline) {
    argv_heap.resize(cmd.size());
    len_heap.resize(cmd.size());
    argv = argv_heap.data();
    argvlen = len_heap.data();
  }
  for (size_t i = 0; i < cmd.size(); ++i) {
    argv[i] = cmd[i].data();
    argvlen[i] = cmd[i].size();
  }
  if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(cmd.size()), argv, argvlen) != REDIS_OK) {
    return Fail(IoError());
  }
  return Ok();
}

Result<std::vector<ReplyPtr>> Conn::Exchange(const Context& ctx, std::size_t n, std::chrono::milliseconds timeout) {
  // The exchange's limit, or the context's deadline when nearer (past it, the context's
  // error is reported rather than a time-out).
  const auto until = ctx.DeadlineOr(Context::Clock::now() + timeout);
  // Armed before the context is looked at: a cancel from here on makes the event readable.
  const auto armed = cancel_.Arm(ctx);
  if (auto st = ctx.Err(); !st) {
    broken_ = true;  // the commands sit in the output buffer
    return Fail(st.error());
  }
  if (ssl_) {
    if (auto st = TlsWrite(ctx, armed, until); !st) return Fail(st.error());
  } else {
    for (;;) {
      int done = 0;
      if (redisBufferWrite(ctx_.get(), &done) != REDIS_OK) return Fail(IoError());
      if (done != 0) break;
      if (auto st = WaitReady(ctx, armed, POLLOUT, until); !st) return Fail(st.error());
    }
  }
  std::vector<ReplyPtr> replies;
  replies.reserve(n);
  while (replies.size() < n) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(ctx_.get(), &raw) != REDIS_OK) return Fail(IoError());
    if (raw != nullptr) {
      replies.emplace_back(static_cast<redisReply*>(raw));
      continue;
    }
    if (ssl_) {
      if (auto st = TlsRead(ctx, armed, until); !st) return Fail(st.error());
      continue;
    }
    if (auto st = WaitReady(ctx, armed, POLLIN, until); !st) return Fail(st.error());
    if (redisBufferRead(ctx_.get()) != REDIS_OK) return Fail(IoError());
  }
  return replies;
}

Result<std::vector<ReplyPtr>> Conn::Exec(const Context& ctx, std::span<const Args* const> cmds,
                                         std::chrono::milliseconds timeout) {
  if (broken_) return Fail(Error(fmt::format("redis {}: connection is broken", addr_)));
  for (const Args* cmd : cmds) {
    if (auto st = Append(*cmd); !st) return Fail(st.error());
  }
  return Exchange(ctx, cmds.size(), timeout);
}

Result<ReplyPtr> Conn::Exec(const Context& ctx, const Args& cmd, std::chrono::milliseconds timeout) {
  if (broken_) return Fail(Error(fmt::format("redis {}: connection is broken", addr_)));
  if (auto st = Append(cmd); !st) return Fail(st.error());
  auto replies = Exchange(ctx, 1, timeout);
  if (!replies) return Fail(replies.error());
  return std::move(replies->front());
}

std::string ArgText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return v.get_ref<const std::string&>();
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      return std::string(b.begin(), b.end());
    }
    case Value::value_t::boolean:
      return v.get<bool>() ? "1" : "0";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: {
      std::array<char, 400> buf;  // enough for any double in fixed notation
      auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.get<double>(), std::chars_format::fixed);
      if (ec != std::errc()) return v.dump();
      return std::string(buf.data(), ptr);
    }
    case Value::value_t::null:
      return "";
    default:
      return v.dump();
  }
}

Value ReplyValue(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return Value(std::string(r.str, r.len));
    case REDIS_REPLY_INTEGER:
      return Value(static_cast<int64_t>(r.integer));
    case REDIS_REPLY_ARRAY: {
      Value out = Value::array();
      for (size_t i = 0; i < r.elements; ++i) out.push_back(ReplyValue(*r.element[i]));
      return out;
    }
    default:
      return Value(nullptr);
  }
}

}  // namespace morvath::redisdb::internal
