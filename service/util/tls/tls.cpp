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

std::string TakeErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no reason given";
  if (ERR_SYSTEM_ERROR(e)) return std::strerror(ERR_GET_REASON(e));
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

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
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<CtxPtr> NewClientContext(const ClientFiles& files) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Failf("cannot make a TLS context: {}", TakeErrorText());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Failf("cannot require TLS 1.2: {}", TakeErrorText());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Writes may end part-way on a non-blocking socket and be taken up again from a buffer
  // that has moved (the caller drops what was written before it retries).
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);

  if (files.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Failf("cannot load the system's trust store: {}", TakeErrorText());
    }
  } else if (SSL_CTX_load_verify_locations(ctx.get(), files.ca_file.c_str(), nullptr) != 1) {
    return Failf("cannot load CA file {}: {}", files.ca_file, TakeErrorText());
  }

  if (files.cert_file.empty()) {
    if (!files.key_file.empty()) return Failf("client key {} given without a client certificate", files.key_file);
    return ctx;
  }
  auto expires = CertificateExpiresAt(files.cert_file);
  if (!expires) return Fail(expires.error());
  if (*expires <= std::chrono::system_clock::now()) {
    return Failf("client certificate {} expired at {}", files.cert_file, FormatUTC(*expires));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert_file.c_str()) != 1) {
    return Failf("cannot load client certificate {}: {}", files.cert_file, TakeErrorText());
  }
  const std::string& key_file = files.key_file.empty() ? files.cert_file : files.key_file;
  const auto mismatch = [&] {
    ERR_clear_error();
    return Failf("client key {} does not belong to client certificate {}", key_file, files.cert_file);
  };
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) return mismatch();
    return Failf("cannot load client key {}: {}", key_file, TakeErrorText());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return mismatch();
  return ctx;
}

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
  const int sys_errno = errno;
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return "the server closed the connection";
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return TakeErrorText();
      return sys_errno != 0 ? std::strerror(sys_errno) : "unexpected end of file";
    case SSL_ERROR_SSL: {
      std::string text = TakeErrorText();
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

}  // namespace morvath::tls
