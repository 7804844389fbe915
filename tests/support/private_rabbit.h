// A RabbitMQ node of one test's own: its own AMQP, distribution and epmd ports, node name
// and state directory, started and stopped through scripts/servers/rabbitmq.sh with the
// stack variables pointed at it (only guest, no test users). The shared node of
// scripts/stack is never touched. The destructor stops the node and its epmd and removes
// the directory.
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
#include <string>
#include <thread>

#include "tests/support/free_port.h"

namespace morvath::testing {

class PrivateRabbit {
 public:
  // `name` tells nodes of different tests apart (node name and directory); the pid is added.
  explicit PrivateRabbit(const std::string& name)
      : name_(fmt::format("morvath-{}-{}", name, ::getpid())),
        dir_(std::filesystem::temp_directory_path() / name_),
        port_(FreePort()),
        dist_port_(FreePort()),
        epmd_port_(FreePort()) {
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
    }
    return false;
  }
  // Stops the node cleanly: it closes its clients' connections first.
  bool Down() { return Script("down"); }
  // Stops the node the hard way: no connection.close reaches the clients.
  void Kill() {
    std::ifstream in(dir_ / "rabbitmq" / "rabbit.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int port() const { return port_; }
  std::string Url() const { return fmt::format("amqp://guest:guest@127.0.0.1:{}/", port_); }
  // What the script wrote (for a failure message).
  std::string ScriptLog() const {
    std::ifstream in(dir_ / "script.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static int FreePort() { return PickFreePort(); }

  bool Script(const char* action) {
    const std::string cmd = fmt::format(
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
  bool started_ = false;  // a start succeeded: later starts keep the ports
};

}  // namespace morvath::testing
