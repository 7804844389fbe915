// TLS client contexts on OpenSSL for connectors that run TLS over a socket of their own.
//
// Written here because the connectors' C libraries do not all bring TLS: Debian 12's
// hiredis 0.14 has none, so the Redis connector drives OpenSSL itself over its socket. What
// any such connector needs is kept in one place so that the brokers' links can share it:
// one verifying client context per client, the peer name of each connection, the expiry of
// a certificate file, and error texts built from OpenSSL's reasons.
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
#include <memory>
#include <string>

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
