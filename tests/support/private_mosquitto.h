// A Mosquitto broker of one test's own, configured as the stack's (anonymous access,
// max_queued_messages 0), on a free loopback port and in a directory of its own: no other
// test's messages reach its subscribers. Kill() ends it at once (SIGKILL, as a crash) and
// Start() starts it again on the same port. The destructor stops it and removes the
// directory. Not thread-safe: one test thread drives it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/free_port.h"

namespace morvath::testing {

class PrivateMosquitto {
 public:
  // `name` tells the brokers of different tests apart (directory); the pid is added.
  // `listener_options` are lines for its listener (TLS settings: cafile, certfile, keyfile,
  // require_certificate, tls_version), `more` further lines (other listeners).
  explicit PrivateMosquitto(const std::string& name, const std::string& listener_options = "",
                            const std::string& more = "") {
    port_ = FreePort();
    dir_ = std::filesystem::temp_directory_path() / ("morvath-mqtt-" + name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    Configure(listener_options, more);
    Start();
  }
  // Writes the configuration the next Start() reads (the port stays).
  void Configure(const std::string& listener_options, const std::string& more = "") {
    std::ofstream(dir_ / "mosquitto.conf")
        << "user root\nmax_queued_messages 0\nallow_anonymous true\nlog_dest file " << (dir_ / "mosquitto.log").string()
        << "\nlistener " << port_ << " 127.0.0.1\n"
        << listener_options << "\n"
        << more << "\n";
  }
  // What the broker logged.
  std::string Log() const {
    std::ifstream in(dir_ / "mosquitto.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ~PrivateMosquitto() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateMosquitto(const PrivateMosquitto&) = delete;
  PrivateMosquitto& operator=(const PrivateMosquitto&) = delete;

  int port() const { return port_; }
  bool Up() const { return pid_ > 0 && Accepts(port_); }

  // Starts the broker (again) on its port; returns once it accepts connections or after 5 s.
  bool Start() {
    if (pid_ > 0) return Up();
    pid_ = fork();
    if (pid_ == 0) {
      std::string conf = (dir_ / "mosquitto.conf").string();
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return Up();
  }
  // Ends the broker at once, without a word to its clients; true once it has exited.
  bool Kill() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGKILL);
    const bool ended = waitpid(pid_, nullptr, 0) == pid_;
    pid_ = -1;
    return ended;
  }

 private:
  static int FreePort() { return PickFreePort(); }
  static bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  int port_ = -1;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace morvath::testing
