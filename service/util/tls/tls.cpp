/*
 * Configures OpenSSL clients to require TLS 1.2 or later and verify the server, and turns OpenSSL
 * failures into readable text. That text comes from the calling thread's error queue, so the setup
 * functions clear the queue before their OpenSSL calls and read it right after a failure.
 * ExpectPeer ties one connection to a server name, while HandshakeWatch does so for a whole
 * context. The watch also records handshake progress through callbacks, which find it in a slot of
 * the context; its mutex guards what they record for the accessors.
 */
#include "service/util/tls/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace morvath::tls {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Refuses to decrypt a key: without this, OpenSSL would ask for a pass phrase on the
// terminal and block start-up.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

// Takes the oldest entry of this thread's error queue and drops the rest, so a second call for the
// same failure finds "no reason given". Call it once per failure.
std::string TakeErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no reason given";
  // For a system error the reason field holds an errno value, which OpenSSL's own reason table
  // does not cover.
  if (ERR_SYSTEM_ERROR(e)) return std::strerror(ERR_GET_REASON(e));
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Whole seconds only; time 0 gives "1970-01-01T00:00:00Z".
std::string FormatUTC(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads just the first certificate in the PEM file; later ones, such as a chain's intermediates,
// are not looked at.
Result<std::chrono::system_clock::time_point> CertificateExpiresAt(const std::string& cert_file) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(cert_file.c_str(), "r"));
  if (!bio) return Failf("cannot read certificate {}: {}", cert_file, TakeErrorText());
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!cert) return Failf("no certificate in {}: {}", cert_file, TakeErrorText());
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return Failf("certificate {}: unreadable end of validity: {}", cert_file, TakeErrorText());
  }
  // ASN1_TIME_to_tm fills the fields in GMT, so they need timegm; mktime would shift the result by
  // the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<CtxPtr> NewClientContext(const ClientFiles& files) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Failf("cannot make a TLS context: {}", TakeErrorText());
  if (auto st = ConfigureClientContext(ctx.get(), files); !st) return Fail(st.error());
  return ctx;
}

// The settings go onto the context, and connections inherit them when they are created, so this
// must run before SSL_new. On failure the context keeps whatever was set up to that point.
Status ConfigureClientContext(SSL_CTX* ctx, const ClientFiles& files) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Failf("cannot require TLS 1.2: {}", TakeErrorText());
  }
  // Without this a client completes the handshake even when the server's certificate fails
  // verification.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Writes may end part-way on a non-blocking socket and be taken up again from a buffer
  // that has moved (the caller drops what was written before it retries).
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);

  if (files.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Failf("cannot load the system's trust store: {}", TakeErrorText());
    }
  } else if (SSL_CTX_load_verify_locations(ctx, files.ca_file.c_str(), nullptr) != 1) {
    return Failf("cannot load CA file {}: {}", files.ca_file, TakeErrorText());
  }

  if (files.cert_file.empty()) {
    if (!files.key_file.empty()) return Failf("client key {} given without a client certificate", files.key_file);
    return Ok();
  }
  auto expires = CertificateExpiresAt(files.cert_file);
  if (!expires) return Fail(expires.error());
  // Loading a certificate does not check its dates, so an expired one is refused here, with its
  // date, rather than later by the server. An end equal to the current time counts as expired.
  if (*expires <= std::chrono::system_clock::now()) {
    return Failf("client certificate {} expired at {}", files.cert_file, FormatUTC(*expires));
  }
  // The file must hold the client's own certificate first and the intermediates after it, which is
  // also the one whose expiry was read above.
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
    return Failf("cannot load client certificate {}: {}", files.cert_file, TakeErrorText());
  }
  // Without a separate key file, the certificate file is expected to hold the private key as well.
  const std::string& key_file = files.key_file.empty() ? files.cert_file : files.key_file;
  const auto mismatch = [&] {
    ERR_clear_error();
    return Failf("client key {} does not belong to client certificate {}", key_file, files.cert_file);
  };
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The certificate is already loaded, so OpenSSL compares the key with it while loading and may
    // report the mismatch here. Peeking leaves the entry in the queue for TakeErrorText when the
    // cause is something else.
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) return mismatch();
    return Failf("cannot load client key {}: {}", key_file, TakeErrorText());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return mismatch();
  return Ok();
}

// Sets the name or address the certificate must carry; call it before the handshake. Brackets
// around an IPv6 literal are removed, so "[::1]" is checked as the address ::1. Addresses return
// early because SNI carries host names only.
Status ExpectPeer(SSL* ssl, const std::string& name) {
  std::string host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ERR_clear_error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char ip[16];
  if (::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Failf("cannot verify IP address {}: {}", host, TakeErrorText());
    }
    return Ok();
  }
  // A wildcard must fill its whole label: "*.example.com" may match, "w*.example.com" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return Failf("cannot verify host name {}: {}", host, TakeErrorText());
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Failf("cannot send server name {}: {}", host, TakeErrorText());
  }
  return Ok();
}

std::string FailureText(SSL* ssl, int ssl_error) {
  // Saved first, since the calls below may change errno.
  const int sys_errno = errno;
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return "the server closed the connection";
    case SSL_ERROR_SYSCALL:
      // The OpenSSL queue is the most specific source, then errno; with both empty, the peer ended
      // the stream without a TLS close.
      if (ERR_peek_error() != 0) return TakeErrorText();
      return sys_errno != 0 ? std::strerror(sys_errno) : "unexpected end of file";
    case SSL_ERROR_SSL: {
      std::string text = TakeErrorText();
      // The queue only says that verification failed; the verify result adds why, for example an
      // expired certificate.
      if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
      }
      return text;
    }
    default:
      ERR_clear_error();
      return fmt::format("TLS failure {}", ssl_error);
  }
}

namespace {

bool IsAddress(const std::string& host) {
  unsigned char ip[16];
  return ::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1;
}

// The context's slot that holds its watch.
int WatchIndex() {
  // Allocated once for the process, so Attach, Detach and the callbacks all use the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

HandshakeWatch::~HandshakeWatch() { Detach(); }

// Applies to connections created from the context afterwards, as they copy its verify settings.
// Brackets are stripped as in ExpectPeer.
Status HandshakeWatch::Attach(SSL_CTX* ctx, const std::string& peer_name) {
  std::string host = peer_name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ERR_clear_error();
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (IsAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Failf("cannot verify IP address {}: {}", host, TakeErrorText());
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return Failf("cannot verify host name {}: {}", host, TakeErrorText());
    }
    // Stays unset for an address, so Info then sends no name. Info reads it without the lock, so
    // Attach must finish before handshakes begin.
    sni_ = host;
  }
  if (SSL_CTX_set_ex_data(ctx, WatchIndex(), this) != 1)
    return Failf("cannot watch the TLS context: {}", TakeErrorText());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &HandshakeWatch::Verify);
  SSL_CTX_set_info_callback(ctx, &HandshakeWatch::Info);
  // Set last, so after a failed Attach there is nothing for Detach to undo.
  ctx_ = ctx;
  return Ok();
}

// The context must still be alive here. Verify stays installed on it, but with the slot cleared it
// finds no watch and passes OpenSSL's verdict through.
void HandshakeWatch::Detach() {
  if (ctx_ == nullptr) return;
  SSL_CTX_set_info_callback(ctx_, nullptr);
  SSL_CTX_set_ex_data(ctx_, WatchIndex(), nullptr);
  ctx_ = nullptr;
}

void HandshakeWatch::OnHandshakeStart(std::function<void(int fd)> f) {
  MutexLock lock(mu_);
  on_start_ = std::move(f);
}

// Clears what one handshake recorded, but keeps the start callback and the attachment. Without it
// an earlier verify failure would remain, since Verify keeps the first.
void HandshakeWatch::Reset() {
  MutexLock lock(mu_);
  started_ = false;
  done_ = false;
  verify_failure_.clear();
  server_expires_.reset();
}

bool HandshakeWatch::HandshakeStarted() const {
  MutexLock lock(mu_);
  return started_;
}

bool HandshakeWatch::HandshakeDone() const {
  MutexLock lock(mu_);
  return done_;
}

std::string HandshakeWatch::VerifyFailure() const {
  MutexLock lock(mu_);
  return verify_failure_;
}

std::optional<std::chrono::system_clock::time_point> HandshakeWatch::ServerExpiresAt() const {
  MutexLock lock(mu_);
  return server_expires_;
}

// Before completion, "handshake failure" with a recorded "certificate has expired" gives "TLS
// handshake: handshake failure: certificate has expired". A cause already within the reason is not
// repeated.
std::string HandshakeWatch::Failure(const std::string& reason) const {
  MutexLock lock(mu_);
  if (done_) return "TLS: " + reason;
  std::string text = "TLS handshake: " + reason;
  if (!verify_failure_.empty() && reason.find(verify_failure_) == std::string::npos) text += ": " + verify_failure_;
  return text;
}

HandshakeWatch* HandshakeWatch::Of(const SSL* ssl) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  return ctx == nullptr ? nullptr : static_cast<HandshakeWatch*>(SSL_CTX_get_ex_data(ctx, WatchIndex()));
}

// OpenSSL calls this as it checks the chain. It only records and returns `ok` unchanged, so it
// never alters the verdict.
int HandshakeWatch::Verify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeWatch* watch = ssl == nullptr ? nullptr : Of(ssl);
  if (watch == nullptr) return ok;
  MutexLock lock(watch->mu_);
  // Depth 0 is the server's own certificate; higher depths are its issuers, whose expiry is not
  // kept.
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      std::tm tm{};
      if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
        watch->server_expires_ = std::chrono::system_clock::from_time_t(timegm(&tm));
      }
    }
  }
  if (!ok && watch->verify_failure_.empty()) {
    watch->verify_failure_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

void HandshakeWatch::Info(const SSL* ssl, int where, int) {
  HandshakeWatch* watch = Of(ssl);
  if (watch == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    // Before the first message is written: the name the certificate must carry goes out
    // as SNI whatever the library sent.
    if (!watch->sni_.empty()) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), watch->sni_.c_str());
    std::function<void(int)> on_start;
    {
      MutexLock lock(watch->mu_);
      watch->started_ = true;
      // Copied so that it runs without mu_ held and may itself call the watch's methods.
      on_start = watch->on_start_;
    }
    // Negative when the connection has no socket descriptor; the callback is then skipped.
    const int fd = SSL_get_fd(ssl);
    if (on_start && fd >= 0) on_start(fd);
  }
  if (where & SSL_CB_HANDSHAKE_DONE) {
    MutexLock lock(watch->mu_);
    watch->done_ = true;
  }
}

std::string ReasonOfErrorLine(const std::string& line) {
  // "...error:<code>:<library>:<function>:<reason>"
  const auto at = line.find("error:");
  if (at == std::string::npos || line.find("OpenSSL") == std::string::npos) return "";
  std::size_t pos = at;
  // The four colons end "error", the code, the library and the function. An empty function still
  // counts: "OpenSSL error:1:lib::bad cert" gives "bad cert". Colons inside the reason are kept.
  for (int i = 0; i < 4; ++i) {
    pos = line.find(':', pos + 1);
    if (pos == std::string::npos) return "";
  }
  return line.substr(pos + 1);
}

}  // namespace morvath::tls
