// A RabbitMQ node of one test's own: its own AMQP, distribution and epmd ports, node name
// and state directory, started and stopped through scripts/servers/rabbitmq.sh with the
// stack variables pointed at it (only guest, no test users). The shared node of
// scripts/stack is never touched. The destructor stops the node and its epmd and removes
// the directory.
//
// With a TLS listener (RabbitTls), the node also accepts TLS on tls_port() (127.0.0.1),
// with the given certificate, verifying clients against `ca` and requiring a client
// certificate; its settings go in a rabbitmq.conf of its own (RABBITMQ_CONFIG_FILE).
//
// Needs MORVATH_SOURCE_DIR (the source tree, where the script lives) defined by the test's
// CMakeLists. Not thread-safe: one test thread drives it.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/free_port.h"

namespace morvath::testing {

struct RabbitTls {
  std::string ca;    // the authority client certificates must come from
  std::string cert;  // the node's certificate and key
  std::string key;
};

class PrivateRabbit {
 public:
  // `name` tells nodes of different tests apart (node name and directory); the pid is added.
  explicit PrivateRabbit(const std::string& name, std::optional<RabbitTls> tls = std::nullopt)
      : name_(fmt::format("morvath-{}-{}", name, ::getpid())),
        dir_(std::filesystem::temp_directory_path() / name_),
        port_(FreePort()),
        dist_port_(FreePort()),
        epmd_port_(FreePort()),
        tls_(std::move(tls)),
        tls_port_(tls_ ? FreePort() : -1) {
    std::filesystem::create_directories(dir_);
  }
  ~PrivateRabbit() {
    Script("down");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRabbit(const PrivateRabbit&) = delete;
  PrivateRabbit& operator=(const PrivateRabbit&) = delete;

  // Starts the node (and its epmd); true once it accepts connections. The ports were free
  // when they were picked, but another test's server may take one before the node binds
  // it: a first start that fails is tried again on fresh ports (at most three times). A
  // restart keeps its ports, which the clients know.
  bool Up() {
    if (started_) return Script("up");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Script("up")) return started_ = true;
      Script("down");
      port_ = FreePort();
      dist_port_ = FreePort();
      epmd_port_ = FreePort();
      if (tls_) tls_port_ = FreePort();
    }
    return false;
  }
  // Stops the node cleanly: it closes its clients' connections first.
  bool Down() { return Script("down"); }
  // Stops (SIGSTOP) and resumes (SIGCONT) the node: its connections and its listeners stay
  // open and unanswered meanwhile (the kernel still completes TCP connects).
  void Pause() { Signal(SIGSTOP); }
  void Resume() { Signal(SIGCONT); }
  // Stops the node the hard way: no connection.close reaches the clients.
  void Kill() {
    std::ifstream in(dir_ / "rabbitmq" / "rabbit.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  // The TLS listener's files from the next start on (a node started with a TLS listener).
  void SetTls(RabbitTls tls) { tls_ = std::move(tls); }
  // Closes every client connection from the node's side (rabbitmqctl close_all_connections).
  bool CloseConnections() { return Script("ctl close_all_connections closed-by-test"); }
  std::string Url() const { return fmt::format("amqp://guest:guest@127.0.0.1:{}/", port_); }
  // What the script wrote (for a failure message).
  std::string ScriptLog() const {
    std::ifstream in(dir_ / "script.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static int FreePort() { return PickFreePort(); }

  void Signal(int sig) {
    std::ifstream in(dir_ / "rabbitmq" / "rabbit.pid");
    pid_t pid = 0;
    if ((in >> pid) && pid > 0) ::kill(pid, sig);
  }

  bool Script(const char* action) {
    std::string config;
    if (tls_) {
      const auto conf = dir_ / "rabbitmq.conf";
      std::ofstream(conf) << fmt::format(
          "listeners.ssl.default = 127.0.0.1:{}\nssl_options.cacertfile = {}\nssl_options.certfile = {}\n"
          "ssl_options.keyfile = {}\nssl_options.verify = verify_peer\nssl_options.fail_if_no_peer_cert = true\n",
          tls_port_, tls_->ca, tls_->cert, tls_->key);
      config = "RABBITMQ_CONFIG_FILE=" + conf.string() + " ";
    }
    const std::string cmd =
        config + fmt::format(
                     "MORVATH_STACK_DIR={dir} MORVATH_RABBIT_PORT={port} MORVATH_RABBIT_DIST_PORT={dist} "
                     "MORVATH_RABBIT_EPMD_PORT={epmd} MORVATH_RABBIT_NODE={name}@localhost MORVATH_RABBIT_USERS=0 "
                     "{src}/scripts/servers/rabbitmq.sh {action} >>{dir}/script.log 2>&1",
                     fmt::arg("dir", dir_.string()), fmt::arg("port", port_), fmt::arg("dist", dist_port_),
                     fmt::arg("epmd", epmd_port_), fmt::arg("name", name_), fmt::arg("src", MORVATH_SOURCE_DIR),
                     fmt::arg("action", action));
    return std::system(cmd.c_str()) == 0;
  }

  std::string name_;
  std::filesystem::path dir_;
  int port_;
  int dist_port_;
  int epmd_port_;
  std::optional<RabbitTls> tls_;
  int tls_port_;
  bool started_ = false;  // a start succeeded: later starts keep the ports
};

}  // namespace morvath::testing
