// TLS client contexts on OpenSSL for the service's client links.
//
// Written here because the connectors' C libraries do not all bring TLS: Debian 12's
// hiredis 0.14 has none, so the Redis connector drives OpenSSL itself over its socket. The
// brokers' libraries run TLS themselves (libmosquitto over a context made here, rabbitmq-c
// over its own context set up here) and report a failed handshake without its reason:
// HandshakeWatch records it. What every link needs is kept in one place: one verifying
// client context per client, the peer name of each connection, the expiry of a certificate
// file, and error texts built from OpenSSL's reasons.
//
// Texts name files and reasons, never what a key file holds. An encrypted key file is
// refused (no pass phrase is ever asked for on the terminal).
//
// Thread-safety: a context, once built, may be shared by every connection of a client and
// used from any thread (SSL_new only reads it). An SSL belongs to one connection. OpenSSL's
// error queue is per thread: each function here reads what the failed call left and
// empties it, and callers empty it (ERR_clear_error) before each SSL call they judge.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/util/mutex.h"
#include "service/util/result.h"

namespace morvath::tls {

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct ClientFiles {
  std::string ca_file;    // PEM authorities for the server's certificate; "": the system's store
  std::string cert_file;  // PEM client certificate (chain); "": none is sent
  std::string key_file;   // PEM unencrypted private key; "": the key is in cert_file
};

// A client context: TLS 1.2 at least, the server's certificate verified against
// `files.ca_file` (or the system's trust store), and the client certificate with its key
// when given (the key checked to belong to the certificate). Fails with a text naming the
// file and the reason when a file cannot be used, and when the client certificate has
// expired ("client certificate <file> expired at <UTC time>"): a server would refuse it.
Result<CtxPtr> NewClientContext(const ClientFiles& files);

// Sets up `ctx`, made by a library that runs the connections itself, as NewClientContext
// sets up its own, with the same failures.
Status ConfigureClientContext(SSL_CTX* ctx, const ClientFiles& files);

// What the connections of one client context go through, for libraries that run the
// handshake themselves (libmosquitto, rabbitmq-c) and report only that it failed.
//
// Attached to a context, it has every connection made from it verify the peer's name as
// ExpectPeer does (the name is also sent as SNI when it is a host name), and it records
// what the handshake saw: the verification's first refusal, the end of validity of the
// server's certificate, and whether the handshake completed. It may tell a caller the
// socket a handshake begins on, so that a release can shut it down.
//
// Thread-safety: the callbacks run on the thread of the connection; the readers may run on
// any thread. The watch must outlive every connection of the context, or be detached
// (Detach) first.
class HandshakeWatch {
 public:
  HandshakeWatch() = default;
  ~HandshakeWatch();
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

  // Verification against `peer_name` (a host name, or an IP address), with this watch
  // recording, for the connections of `ctx` from here on.
  Status Attach(SSL_CTX* ctx, const std::string& peer_name);
  // The context's connections are no longer watched (callbacks of later ones do nothing).
  void Detach();
  // Called on the connection's thread with its socket when a handshake begins.
  void OnHandshakeStart(std::function<void(int fd)> f);
  // Forgets what an earlier connection left; called before each new one.
  void Reset();

  // A handshake began (the TCP connection stood) / completed, since the last Reset.
  bool HandshakeStarted() const;
  bool HandshakeDone() const;
  // The verification's first refusal ("hostname mismatch"), or "".
  std::string VerifyFailure() const;
  // When the server's certificate, as shown in the last handshake, ends.
  std::optional<std::chrono::system_clock::time_point> ServerExpiresAt() const;
  // The text of a failed connection: "TLS handshake: <reason>[: <refusal>]" before the
  // handshake completed, "TLS: <reason>" after it; `reason` is what the library reported
  // (OpenSSL's reason, or its own text when it reported none).
  std::string Failure(const std::string& reason) const;

 private:
  static int Verify(int ok, X509_STORE_CTX* store);
  static void Info(const SSL* ssl, int where, int ret);
  static HandshakeWatch* Of(const SSL* ssl);

  SSL_CTX* ctx_ = nullptr;
  std::string sni_;  // "" for an IP address
  mutable Mutex mu_;
  std::function<void(int fd)> on_start_ ABSL_GUARDED_BY(mu_);
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
  std::string verify_failure_ ABSL_GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> server_expires_ ABSL_GUARDED_BY(mu_);
};

// The reason in one of OpenSSL's error lines as libraries log them ("OpenSSL Error[0]:
// error:0A000086:SSL routines::certificate verify failed" gives "certificate verify
// failed"); "" when `line` is not one.
std::string ReasonOfErrorLine(const std::string& line);

// The end of validity (notAfter) of the first certificate in the PEM file `cert_file`.
Result<std::chrono::system_clock::time_point> CertificateExpiresAt(const std::string& cert_file);

// `t` as "2006-01-02T15:04:05Z" (UTC).
std::string FormatUTC(std::chrono::system_clock::time_point t);

// Names the peer a new connection's `ssl` must reach. An IP address (v4, or v6 with or
// without brackets) must appear among the certificate's IP entries; a host name among its
// DNS names (or its common name when it has none), and it is sent as SNI. Fails only when
// OpenSSL cannot take the name.
Status ExpectPeer(SSL* ssl, const std::string& name);

// Why an SSL call on `ssl` failed: `ssl_error` is SSL_get_error's verdict on the call.
// OpenSSL's reason ("certificate verify failed"), followed by the verification result
// when the server's certificate was refused ("certificate verify failed: hostname
// mismatch"); the system's error text for a failed socket call; "unexpected end of file"
// when the server closed the connection mid-record, "the server closed the connection"
// after its close_notify. Empties the thread's error queue.
std::string FailureText(SSL* ssl, int ssl_error);

// The reason of the oldest error in the thread's queue ("no reason given" when it is
// empty); empties the queue.
std::string TakeErrorText();

}  // namespace morvath::tls
