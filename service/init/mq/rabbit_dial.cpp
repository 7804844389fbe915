#include "service/init/mq/rabbit_dial.h"

#include <amqp_tcp_socket.h>
#include <sys/socket.h>

#include <string>

#include "service/util/netx/dial.h"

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
  timeval handshake_timeout = ToTimeval(timeouts.handshake);
  if (int rc = amqp_set_handshake_timeout(conn, &handshake_timeout); rc != AMQP_STATUS_OK) {
    return Failf("amqp: {}", amqp_error_string2(rc));
  }
  amqp_table_entry_t capability;
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property;
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  amqp_table_t properties{1, &property};
  amqp_rpc_reply_t reply =
      amqp_login_with_properties(conn, target.vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, &properties,
                                 AMQP_SASL_METHOD_PLAIN, target.user.c_str(), target.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    return Failf("amqp: login: {}", ReplyText(reply));  // the reply lives in the connection's memory
  }
  link.channel_max = amqp_get_channel_max(conn);
  if (link.channel_max == 0) link.channel_max = 65535;
  registration.keep = true;
  return link;
}

}  // namespace morvath::mq
