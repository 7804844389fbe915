#include "service/init/mq/rabbit_dial.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "service/util/netx/dial.h"
#include "service/util/tls/tls.h"

namespace morvath::mq {

namespace {

using std::chrono::milliseconds;

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;  // the server's proposal is taken when smaller

timeval ToTimeval(milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// Forgets the registered socket at its end unless kept: declared after the connection
// that owns the socket, it ends first.
struct Registration {
  ReleasableSocket& socket;
  bool keep = false;
  ~Registration() {
    if (!keep) socket.Forget();
  }
};

// The TCP connection; the release's cancel of `stop` ends its wait.
Result<netx::UniqueFd> DialTcp(const Context& stop, const std::string& host, int port, milliseconds timeout) {
  auto fd = netx::Dial(stop, host, std::to_string(port),
                       netx::DialOptions{.timeout = timeout, .no_delay = true, .next_address_after_timeout = true});
  if (fd) return std::move(*fd);
  switch (fd.error().kind) {
    case netx::DialError::Kind::kCancelled:
      return Fail("amqp: connection released");
    case netx::DialError::Kind::kTimeout:
      return Failf("amqp: dial {}:{}: connection timed out", host, port);
    case netx::DialError::Kind::kResolve:
    case netx::DialError::Kind::kConnect:
      break;
  }
  return Failf("amqp: dial {}:{}: {}", host, port, fd.error().reason);
}

// The numeric address of the peer of `fd` ("" when unknown).
std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

// The login's properties: consumer_cancel_notify announced.
amqp_rpc_reply_t Login(amqp_connection_state_t conn, const RabbitTarget& target) {
  amqp_table_entry_t capability;
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property;
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  amqp_table_t properties{1, &property};
  return amqp_login_with_properties(conn, target.vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, &properties,
                                    AMQP_SASL_METHOD_PLAIN, target.user.c_str(), target.password.c_str());
}

Status SetHandshakeTimeout(amqp_connection_state_t conn, milliseconds timeout) {
  timeval handshake_timeout = ToTimeval(timeout);
  if (int rc = amqp_set_handshake_timeout(conn, &handshake_timeout); rc != AMQP_STATUS_OK) {
    return Failf("amqp: {}", amqp_error_string2(rc));
  }
  return Ok();
}

Result<RabbitLink> DialRabbitTls(const Context& stop, const RabbitTarget& target, const RabbitTimeouts& timeouts,
                                 ReleasableSocket& socket) {
  const config::TLS& t = *target.tls;
  const std::string where = fmt::format("amqps://{}:{}", target.host, target.port);
  RabbitLink link;
  link.conn.reset(amqp_new_connection());
  if (!link.conn) return Fail("amqp: cannot allocate a connection");
  amqp_connection_state_t conn = link.conn.get();
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);
  if (sock == nullptr) return Fail("amqp: cannot create a TLS socket");
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  if (int rc = amqp_ssl_socket_set_ssl_versions(sock, AMQP_TLSv1_2, AMQP_TLSvLATEST); rc != AMQP_STATUS_OK) {
    return Failf("amqp: {}: TLS: cannot require TLS 1.2: {}", where, amqp_error_string2(rc));
  }
  // The files load into rabbitmq-c's own context with tls.h's checks and texts.
  if (auto st = tls::ConfigureClientContext(ctx, {.ca_file = t.CAFile, .cert_file = t.CertFile, .key_file = t.KeyFile});
      !st) {
    return Failf("amqp: {}: TLS: {}", where, st.error().Text());
  }
  amqp_ssl_socket_set_verify_peer(sock, 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);  // OpenSSL checks the name in the handshake
  tls::HandshakeWatch watch;
  if (auto st = watch.Attach(ctx, t.ServerName.empty() ? target.host : t.ServerName); !st) {
    return Failf("amqp: {}: TLS: {}", where, st.error().Text());
  }
  // The handshake's socket, seen by the release through a descriptor of its own: the
  // release's shutdown reaches the socket, and rabbitmq-c closing its descriptor on a
  // failure never leaves the release a number that another socket may take.
  netx::UniqueFd held;
  bool refused = false;
  watch.OnHandshakeStart([&](int fd) {
    if (held) return;
    held = netx::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!held || !socket.Hold(held.get())) {
      refused = held.get() >= 0;
      ::shutdown(fd, SHUT_RDWR);  // ends the handshake
    }
  });
  Registration registration{socket};

  // Reached first with the service's own dial, which the release cancels.
  std::string address;
  {
    auto probe = DialTcp(stop, target.host, target.port, timeouts.connect);
    if (!probe) return Fail(probe.error());
    address = PeerAddress(probe->get());
  }
  if (address.empty()) address = target.host;
  timeval connect_timeout = ToTimeval(timeouts.connect);
  ERR_clear_error();
  if (int rc = amqp_socket_open_noblock(sock, address.c_str(), target.port, &connect_timeout); rc != AMQP_STATUS_OK) {
    if (refused || stop.Done()) return Fail("amqp: connection released");
    if (!watch.HandshakeStarted())
      return Failf("amqp: dial {}:{}: {}", target.host, target.port, amqp_error_string2(rc));
    std::string reason = ERR_peek_error() != 0 ? tls::TakeErrorText() : amqp_error_string2(rc);
    return Failf("amqp: connect {}: {}", where, watch.Failure(reason));
  }
  link.sockfd = amqp_get_sockfd(conn);
  if (!socket.Hold(link.sockfd)) return Fail("amqp: connection released");
  if (auto st = SetHandshakeTimeout(conn, timeouts.handshake); !st) return Fail(st.error());
  ERR_clear_error();
  amqp_rpc_reply_t reply = Login(conn, target);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    // Under TLS 1.3 a refused client certificate shows here, at the first read; OpenSSL's
    // reason is lost when the server's reset overtakes its alert.
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        (ERR_peek_error() != 0 || reply.library_error == AMQP_STATUS_SSL_ERROR)) {
      const std::string reason = ERR_peek_error() != 0 ? tls::TakeErrorText() : ReplyText(reply);
      return Failf("amqp: login at {}: {}", where, watch.Failure(reason));
    }
    return Failf("amqp: login: {}", ReplyText(reply));
  }
  link.channel_max = amqp_get_channel_max(conn);
  if (link.channel_max == 0) link.channel_max = 65535;
  link.server_cert_expires = watch.ServerExpiresAt();
  watch.Detach();  // the connection outlives the watch
  registration.keep = true;
  return link;
}

}  // namespace

Result<RabbitTarget> ParseRabbitUrl(const std::string& url) {
  std::string buf = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (int rc = amqp_parse_url(buf.data(), &info); rc != AMQP_STATUS_OK) {
    return Failf("amqp: {}", amqp_error_string2(rc));
  }
  if (info.ssl) return Fail("amqp: amqps URLs are not supported");
  RabbitTarget target;
  target.host = info.host;
  target.port = info.port;
  // rabbitmq-c decodes the percent-encoded parts; an empty path selects the default "/".
  target.vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  target.user = info.user;
  target.password = info.password;
  return target;
}

bool ReleasableSocket::Hold(int fd) {
  MutexLock lock(mu_);
  if (refused_) return false;
  fd_ = fd;
  return true;
}

void ReleasableSocket::Forget() {
  MutexLock lock(mu_);
  fd_ = -1;
}

void ReleasableSocket::Refuse() {
  MutexLock lock(mu_);
  refused_ = true;
}

void ReleasableSocket::ShutDown() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<RabbitLink> DialRabbit(const Context& stop, const RabbitTarget& target, const RabbitTimeouts& timeouts,
                              ReleasableSocket& socket) {
  if (config::TLSEnabled(target.tls)) return DialRabbitTls(stop, target, timeouts, socket);
  RabbitLink link;
  link.conn.reset(amqp_new_connection());
  if (!link.conn) return Fail("amqp: cannot allocate a connection");
  amqp_connection_state_t conn = link.conn.get();
  amqp_socket_t* tcp = amqp_tcp_socket_new(conn);
  if (tcp == nullptr) return Fail("amqp: cannot create a socket");
  auto fd = DialTcp(stop, target.host, target.port, timeouts.connect);
  if (!fd) return Fail(fd.error());
  // From here the release shuts the socket down, which ends a handshake it is waiting for.
  if (!socket.Hold(fd->get())) return Fail("amqp: connection released");
  Registration registration{socket};
  link.sockfd = fd->Release();
  amqp_tcp_socket_set_sockfd(tcp, link.sockfd);  // the connection owns the descriptor from here
  if (auto st = SetHandshakeTimeout(conn, timeouts.handshake); !st) return Fail(st.error());
  amqp_rpc_reply_t reply = Login(conn, target);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    return Failf("amqp: login: {}", ReplyText(reply));  // the reply lives in the connection's memory
  }
  link.channel_max = amqp_get_channel_max(conn);
  if (link.channel_max == 0) link.channel_max = 65535;
  registration.keep = true;
  return link;
}

}  // namespace morvath::mq
