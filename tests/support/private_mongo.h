// A MongoDB test server (tests/fakes/mongo) of one test's own, on a free loopback port, for
// tests that stop it: Pause() stops the process (SIGSTOP: its connections stay open and
// unanswered, a hang), Resume() lets it go on; Unanswered() shows requests waiting for it.
// The destructor resumes and stops it. Needs node on PATH and MORVATH_SOURCE_DIR defined
// by the test's build. Not thread-safe: one test thread drives it.
//
// Over TLS (Transport::kTls) the server speaks TLS only, with a certificate for 127.0.0.1
// and localhost that openssl makes for it in a directory of its own (removed with it);
// UriWith names that certificate as the client's CA.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/pausable_server.h"

namespace morvath::testing {

class PrivateMongo : public PausableServer {
 public:
  enum class Transport { kPlain, kTls };

  explicit PrivateMongo(Transport transport = Transport::kPlain)
      : PrivateMongo(PickFreePort(), transport == Transport::kTls ? MakeCertificate() : std::string()) {}
  ~PrivateMongo() {
    std::error_code ignored;
    if (!cert_dir_.empty()) std::filesystem::remove_all(cert_dir_, ignored);
  }

  int port() const { return port_; }
  std::string Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  // The server's URI with the query `options` ("a=1&b=2"), plus over TLS what the client
  // needs to trust the server.
  std::string UriWith(const std::string& options) const {
    std::string uri = Uri() + "/?" + options;
    if (!cert_dir_.empty()) uri += "&tls=true&tlsCAFile=" + cert_dir_ + "/cert.pem";
    return uri;
  }
  // The server's connections holding bytes it has not read yet (a request waiting for a
  // stopped server), open or closed by the client since (established or close-wait), from
  // the kernel's table of IPv4 TCP sockets.
  int Unanswered() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    int count = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const auto colon = local.find(':');
      const auto queue_colon = queues.find(':');
      if (colon == std::string::npos || queue_colon == std::string::npos || (state != "01" && state != "08")) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port_) continue;
      if (std::stoul(queues.substr(queue_colon + 1), nullptr, 16) > 0) ++count;
    }
    return count;
  }

 private:
  PrivateMongo(int port, std::string cert_dir)
      : PausableServer(Argv(port, cert_dir), "listening on"), port_(port), cert_dir_(std::move(cert_dir)) {}

  static std::vector<std::string> Argv(int port, const std::string& cert_dir) {
    std::vector<std::string> argv{"node",   MORVATH_SOURCE_DIR "/tests/fakes/mongo/server.mjs",
                                  "--host", "127.0.0.1",
                                  "--port", std::to_string(port)};
    if (!cert_dir.empty()) {
      for (const char* arg : {"--tls-cert", "cert.pem", "--tls-key", "key.pem"}) {
        argv.push_back(arg[0] == '-' ? std::string(arg) : cert_dir + "/" + arg);
      }
    }
    return argv;
  }

  // A fresh directory holding a self-signed certificate (cert.pem, its own CA) and its key
  // (key.pem) for 127.0.0.1 and localhost. When openssl fails the files are missing: the
  // server does not start, and ready() says so.
  static std::string MakeCertificate() {
    std::string dir = (std::filesystem::temp_directory_path() / "morvath-mongo-tls-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return "/nonexistent";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    return dir;
  }

  const int port_;
  const std::string cert_dir_;  // "" over plain TCP
};

}  // namespace morvath::testing
