// The AMQP transport's connection: where it goes (the URL's parts), the TCP dial and the
// login, and the socket the release shuts down.
//
// Connection: PLAIN login, heartbeat 10 s (the server's value where smaller and not 0),
// channel maximum and frame size from the server, the connect and the handshake each
// bounded by their time-out; the client announces consumer_cancel_notify, so that the
// server reports a consumer it ends (its queue deleted) with basic.cancel. The TCP dial is
// netx::Dial's. A TLS link (RabbitTarget::tls) is dialled by rabbitmq-c's TLS socket, which
// opens a socket of its own: netx::Dial first reaches the broker (so that the release can
// cut a connect short), then rabbitmq-c connects to the address that answered and runs the
// handshake within the connect time-out, its socket open to the release's shutdown from
// the handshake's start. The context is tls.h's (TLS 1.2 at least, the CA file or the
// system's store, the client certificate when given); OpenSSL verifies the server's
// certificate against `servername`, or the host, during the handshake (rabbitmq-c's own
// name check knows no IP addresses and no other name: it is left off).
//
// Thread-safety: DialRabbit runs on the transport's owner thread (or in Connect before it
// starts); a ReleasableSocket is shared by that thread and the releasing one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "service/config/config.h"
#include "service/init/mq/rabbit_amqp.h"
#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/result.h"

namespace morvath::mq {

// The parts of an amqp:// URL (percent-encoded parts decoded; an empty path is "/").
struct RabbitTarget {
  std::string host;
  int port = 0;
  std::string vhost;
  std::string user;
  std::string password;
  std::optional<config::TLS> tls;  // enabled: the link runs TLS
};

// Fails with "amqp: <why>" for a URL rabbitmq-c does not read, and for amqps URLs.
Result<RabbitTarget> ParseRabbitUrl(const std::string& url);

// The socket of the connection being set up or standing, which the release shuts down to
// end any wait on the broker (a handshake, a read, a close). It does not own the socket.
// Thread-safe.
class ReleasableSocket {
 public:
  // Registers `fd`; false once the release has come (the caller then gives the socket up).
  bool Hold(int fd);
  // Forgets the socket; called before it is closed.
  void Forget();
  // The release has come: no socket is registered from here on.
  void Refuse();
  // Shuts the registered socket down both ways (its owner still closes it).
  void ShutDown();

 private:
  Mutex mu_;
  int fd_ ABSL_GUARDED_BY(mu_) = -1;
  bool refused_ ABSL_GUARDED_BY(mu_) = false;
};

// A connection that stands, logged in; `conn` owns the socket `sockfd`.
struct RabbitLink {
  AmqpConnPtr conn;
  int sockfd = -1;
  int channel_max = 0;  // the negotiated maximum (65535 when the server sets none)
  // TLS links: when the certificate the server showed ends.
  std::optional<std::chrono::system_clock::time_point> server_cert_expires;
};

struct RabbitTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds handshake;
};

// Dials `target` and logs in; the socket is registered with `socket` from the end of the
// TCP connect (a failure forgets it before it is closed). A cancel of `stop` ends the
// connect at once ("amqp: connection released"), as does a refused registration. A TLS
// link refused in TLS fails with "amqp: connect amqps://host:port: TLS handshake: <reason>"
// (or "amqp: login at amqps://host:port: TLS: <reason>" when the server refuses the client
// after the handshake, as TLS 1.3 lets it).
Result<RabbitLink> DialRabbit(const Context& stop, const RabbitTarget& target, const RabbitTimeouts& timeouts,
                              ReleasableSocket& socket);

}  // namespace morvath::mq
