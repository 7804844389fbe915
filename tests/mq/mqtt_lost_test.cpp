// A lost MQTT connection ends the process through Fatalf; up to then the listener,
// Subscribed() and broker_connected follow the loss. The broker here is a private
// Mosquitto of this test (the shared one stays up), stopped while the client is connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/init/mq/mq.h"
#include "service/metrics/metrics.h"

namespace morvath::mq {
namespace {

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class PrivateBroker {
 public:
  PrivateBroker() {
    port_ = FreePort();
    dir_ = std::filesystem::temp_directory_path() / ("morvath-mqtt-lost-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "mosquitto.conf") << "user root\nlistener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                           << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n";
    pid_ = fork();
    if (pid_ == 0) {
      std::string conf = (dir_ / "mosquitto.conf").string();
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~PrivateBroker() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  bool Up() const { return pid_ > 0 && Accepts(port_); }

 private:
  int port_ = -1;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

TEST(MqttLostDeathTest, LostConnectionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PrivateBroker broker;
  ASSERT_TRUE(broker.Up()) << "mosquitto could not be started";
  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker.port();
  EXPECT_EXIT(
      {
        auto metrics = std::make_shared<metrics::Metrics>();
        auto built = NewMQ(config::MQ{}, cfg, config::RabbitMQ{}, metrics);
        if (!built) _exit(3);
        MQ& mq = *built->component;
        if (!mq.Consume(Context(), {"lost", "#"}, 3, [](auto&&...) {})) _exit(5);
        // Up to the end, the state follows the loss: the listener (called on the network
        // thread before the process ends) reports what it was told and what it reads.
        mq.SetStateListener([&](const StateChange& change) {
          fprintf(stderr, "told consuming=%d reason=[%s] subscribed=[%s] gauge=%lld\n", change.consuming,
                  change.reason.c_str(), mq.Subscribed() ? "ok" : mq.Subscribed().error().Text().c_str(),
                  static_cast<long long>(metrics->broker_connected.Value()));
        });
        kill(broker.pid(), SIGTERM);
        // This process ends without destructors: remove its broker's files now.
        std::error_code ec;
        std::filesystem::remove_all(broker.dir(), ec);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(4);
      },
      ::testing::ExitedWithCode(1),
      "told consuming=0 reason=\\[not connected: [^]]+\\] subscribed=\\[not connected: [^]]+\\] gauge=0(.|\n)*MQTT "
      "Lost");
}

}  // namespace
}  // namespace morvath::mq
