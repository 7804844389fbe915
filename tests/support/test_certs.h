// Certificates of one test's own, made with the openssl tool at run time in a temporary
// folder that goes away with the object: an authority, a server certificate for
// localhost and 127.0.0.1, client certificates (valid, long expired, and one from a second
// authority that nothing trusts). Keys are unencrypted P-256 keys (quick to make).
// Needs openssl on PATH. Not thread-safe; make it once per test program (SetUpTestSuite).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/child.h"

namespace morvath::testing {

class TestCerts {
 public:
  TestCerts() {
    char tmpl[] = "/tmp/morvath-certs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    ok_ = Make();
  }
  ~TestCerts() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  // False when a certificate could not be made; error() says which command failed and why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The authority that signs the server's and the clients' certificates.
  std::string ca() const { return Path("ca.crt"); }
  // A second authority: it signed nothing the servers present.
  std::string other_ca() const { return Path("other-ca.crt"); }
  // CN localhost, subjectAltName DNS:localhost and IP:127.0.0.1; signed by ca().
  std::string server_cert() const { return Path("server.crt"); }
  std::string server_key() const { return Path("server.key"); }
  // Signed by other_ca(), for the same names: a server that clients trusting ca() refuse.
  std::string stranger_server_cert() const { return Path("stranger-server.crt"); }
  std::string stranger_server_key() const { return Path("stranger-server.key"); }
  // Client certificates: valid and signed by ca(); valid but signed by other_ca(); signed
  // by ca() but valid only on 2020-01-01 (UTC).
  std::string client_cert() const { return Path("client.crt"); }
  std::string client_key() const { return Path("client.key"); }
  std::string stranger_cert() const { return Path("stranger.crt"); }
  std::string stranger_key() const { return Path("stranger.key"); }
  std::string expired_cert() const { return Path("expired.crt"); }
  std::string expired_key() const { return Path("expired.key"); }
  // The server's names, signed by ca(), valid only on 2020-01-01 (UTC).
  std::string expired_server_cert() const { return Path("expired-server.crt"); }
  std::string expired_server_key() const { return Path("expired-server.key"); }

 private:
  bool Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "openssl"});
    Child child(argv);
    if (!child.Started()) {
      error_ = "cannot start openssl";
      return false;
    }
    if (child.ExitCode() != 0) {
      error_ = "openssl " + argv[2] + " failed: " + child.Stderr();
      return false;
    }
    return true;
  }
  bool Write(const std::string& name, const std::string& text) {
    std::ofstream out(Path(name));
    out << text;
    return static_cast<bool>(out);
  }
  // A self-signed authority.
  bool Authority(const std::string& name, const std::string& cn) {
    return Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                Path(name + ".key"), "-out", Path(name + ".crt"), "-days", "30", "-subj", "/CN=" + cn, "-addext",
                "basicConstraints=critical,CA:TRUE"});
  }
  // A key and a certificate request.
  bool Request(const std::string& name, const std::string& cn) {
    return Run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", "/CN=" + cn});
  }
  bool Sign(const std::string& name, const std::string& ca, const std::string& extfile) {
    std::vector<std::string> argv = {"x509",
                                     "-req",
                                     "-in",
                                     Path(name + ".csr"),
                                     "-CA",
                                     Path(ca + ".crt"),
                                     "-CAkey",
                                     Path(ca + ".key"),
                                     "-CAcreateserial",
                                     "-out",
                                     Path(name + ".crt"),
                                     "-days",
                                     "30"};
    if (!extfile.empty()) {
      argv.push_back("-extfile");
      argv.push_back(Path(extfile));
    }
    return Run(argv);
  }
  // Signed by ca() for one day long past: `openssl ca` is the tool's only way to set the
  // validity.
  bool SignPast(const std::string& name, const std::string& extfile) {
    std::vector<std::string> argv = {"ca",
                                     "-batch",
                                     "-config",
                                     Path("expired.cnf"),
                                     "-cert",
                                     Path("ca.crt"),
                                     "-keyfile",
                                     Path("ca.key"),
                                     "-in",
                                     Path(name + ".csr"),
                                     "-out",
                                     Path(name + ".crt"),
                                     "-notext",
                                     "-startdate",
                                     "20200101000000Z",
                                     "-enddate",
                                     "20200102000000Z"};
    if (!extfile.empty()) {
      argv.push_back("-extfile");
      argv.push_back(Path(extfile));
    }
    return Run(argv);
  }
  bool Make() {
    // The server certificate has no extended key usage: a cluster node presents it as a
    // client too (on the cluster bus).
    if (!Write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")) return false;
    if (!Write("expired.cnf",
               "[ca]\ndefault_ca = expired\n[expired]\ndatabase = " + Path("index.txt") + "\nnew_certs_dir = " + dir_ +
                   "\nserial = " + Path("serial") +
                   "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n") ||
        !Write("index.txt", "") || !Write("serial", "01\n")) {
      error_ = "cannot write the openssl settings";
      return false;
    }
    return Authority("ca", "morvath test ca") && Authority("other-ca", "morvath other ca") &&
           Request("server", "localhost") && Sign("server", "ca", "server.ext") &&
           Request("stranger-server", "localhost") && Sign("stranger-server", "other-ca", "server.ext") &&
           Request("client", "morvath client") && Sign("client", "ca", "") && Request("stranger", "morvath stranger") &&
           Sign("stranger", "other-ca", "") && Request("expired", "morvath expired") && SignPast("expired", "") &&
           Request("expired-server", "localhost") && SignPast("expired-server", "server.ext");
  }

  std::string dir_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace morvath::testing
