// The AMQP transport across RabbitMQ restarts. The node here is a private one of this test
// (its own ports, node name, epmd and directory), started and stopped through
// scripts/servers/rabbitmq.sh with the stack variables pointed at it; the shared node of
// scripts/stack is never touched.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/init/mq/mq.h"
#include "service/init/mq/transports.h"
#include "service/metrics/metrics.h"
#include "tests/mq/collector.h"
#include "tests/mq/state_log.h"

namespace morvath::mq {
namespace {

using testing::CapturedLog;
using testing::Collector;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::StateLog;

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

class PrivateRabbit {
 public:
  PrivateRabbit()
      : dir_(std::filesystem::temp_directory_path() / ("morvath-rabbit-recovery-" + std::to_string(getpid()))),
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
  bool Up() { return Script("up"); }
  // Stops the node the hard way: no connection.close reaches the clients.
  void Kill() {
    std::ifstream in(dir_ / "rabbitmq" / "rabbit.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    kill(pid, SIGKILL);
    while (kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the node cleanly (it closes the clients' connections first).
  bool Down() { return Script("down"); }
  int port() const { return port_; }
  std::string Url() const { return fmt::format("amqp://guest:guest@127.0.0.1:{}/", port_); }

 private:
  bool Script(const char* action) {
    std::string cmd = fmt::format(
        "MORVATH_STACK_DIR={} MORVATH_RABBIT_PORT={} MORVATH_RABBIT_DIST_PORT={} MORVATH_RABBIT_EPMD_PORT={} "
        "MORVATH_RABBIT_NODE=morvath-recovery-{}@localhost MORVATH_RABBIT_USERS=0 {}/scripts/servers/rabbitmq.sh {} "
        ">>{}/script.log 2>&1",
        dir_.string(), port_, dist_port_, epmd_port_, getpid(), MORVATH_SOURCE_DIR, action, dir_.string());
    return std::system(cmd.c_str()) == 0;
  }

  std::filesystem::path dir_;
  int port_;
  int dist_port_;
  int epmd_port_;
};

// Listens on the port of the stopped node, accepts and never answers: a connection
// attempt there waits in the AMQP handshake.
class SilentServer {
 public:
  explicit SilentServer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
  }
  ~SilentServer() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  bool listening() const { return listening_; }
  // Waits (within a generous safety limit) for one client and returns the first 8 bytes
  // it sent: an AMQP client then waits for the server's answer in its handshake.
  std::string AcceptOne() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return "";
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return "";
    accepted_.push_back(c);
    std::string got;
    char buf[8];
    while (got.size() < sizeof buf) {
      pollfd in{c, POLLIN, 0};
      if (poll(&in, 1, 60000) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf - got.size());
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::vector<int> accepted_;
};

Context Ctx(const std::string& name) {
  return Context().WithValue("exchange", std::string("recovery-ex")).WithValue("queue", "recovery-" + name);
}

struct Client {
  Built<std::shared_ptr<MQ>> built;
  std::shared_ptr<StateLog> told;
  Collector got;
};

TEST(RabbitRecovery, NodeRestartIsLoggedToldAndConsumptionResumes) {
  PrivateRabbit node;
  ASSERT_TRUE(node.Up()) << "the private RabbitMQ node did not start";
  CapturedLog log;
  auto metrics = std::make_shared<metrics::Metrics>();

  // `main`: the service's settings, but back-off waits of at most 2 s so that the test
  // does not wait out a long step. `waiting`: its back-off is an hour, so only the release
  // can end its wait. `dialling`: its handshake may take an hour, so only the release can
  // end a connection attempt that the server never answers.
  Client main, waiting, dialling;
  using std::chrono::hours;
  using std::chrono::seconds;
  auto built = NewRabbit(node.Url(), RabbitOptions{.metrics = metrics, .retry_max = seconds(2)});
  ASSERT_TRUE(built) << built.error().Text();
  main.built = *built;
  built = NewRabbit(node.Url(), RabbitOptions{.metrics = nullptr, .retry_initial = hours(1)});
  ASSERT_TRUE(built) << built.error().Text();
  waiting.built = *built;
  built =
      NewRabbit(node.Url(), RabbitOptions{.metrics = nullptr, .retry_max = seconds(2), .handshake_timeout = hours(1)});
  ASSERT_TRUE(built) << built.error().Text();
  dialling.built = *built;
  for (auto [name, c] : {std::pair{"main", &main}, {"waiting", &waiting}, {"dialling", &dialling}}) {
    c->told = std::make_shared<StateLog>(log.sink());
    c->built.component->SetStateListener(c->told->Listener());
    auto st = c->built.component->Consume(Ctx(name), {"live", "#"}, 3, c->got.AsHandler());
    ASSERT_TRUE(st) << name << ": " << st.error().Text();
  }
  // `fleet`: a shared queue, acknowledged by its handler; its loss listener hears of every
  // subscription that finds the broker's transient marker gone (the first one, and the one
  // after the restart).
  Client fleet;
  built = NewRabbit(node.Url(), RabbitOptions{.metrics = nullptr, .retry_max = seconds(2)});
  ASSERT_TRUE(built) << built.error().Text();
  fleet.built = *built;
  std::atomic<int> losses{0};
  fleet.built.component->SetLossListener([&losses](const std::string& why) {
    EXPECT_THAT(why, HasSubstr("recovery-fleet.restart-marker is missing: the broker restarted"));
    losses.fetch_add(1);
  });
  Handler collect = fleet.got.AsHandler();
  ASSERT_TRUE(fleet.built.component->ConsumeAcked(
      Ctx("fleet"), {"live", "#"}, 3, 10,
      [collect](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload, Ack ack) {
        collect(topic, parts, payload);
        ack();
      }));
  EXPECT_EQ(losses.load(), 1) << "no marker before the first subscription";

  MQ& mq = *main.built.component;
  ASSERT_TRUE(mq.Publish(Ctx("main"), {"live", "a"}, "before"));
  ASSERT_TRUE(main.got.WaitForPayload("before"));
  ASSERT_TRUE(fleet.got.WaitForPayload("before"));
  EXPECT_EQ(metrics->broker_connected.Value(), 1);

  // The node dies: the loss is logged at once, with its reason, and then told.
  node.Kill();
  auto changes = main.told->WaitFor(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].change.consuming);
  EXPECT_THAT(changes[0].change.reason, StartsWith("not connected: "));
  EXPECT_THAT(changes[0].log_so_far, HasSubstr("rabbitmq connection lost: "));
  EXPECT_THAT(changes[0].log_so_far, HasSubstr("level=error"));
  ASSERT_FALSE(mq.Subscribed());
  EXPECT_THAT(mq.Subscribed().error().Text(), StartsWith("not connected: "));
  EXPECT_EQ(metrics->broker_connected.Value(), 0);
  auto refused = mq.Publish(Ctx("main"), {"live", "a"}, "lost");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("amqp: connection closed: "));

  // The release cuts a back-off wait short (an hour here; a hang fails the test by its
  // timeout).
  ASSERT_EQ(waiting.told->WaitFor(1).size(), 1u);
  waiting.built.release();
  EXPECT_THAT(waiting.built.component->Subscribed().error().Text(), "not connected: connection released");

  // The node is back: everything is set up again and consumption resumes.
  ASSERT_TRUE(node.Up()) << "the private RabbitMQ node did not start again";
  changes = main.told->WaitFor(2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].change.consuming);
  EXPECT_EQ(changes[1].change.reason, "");
  EXPECT_GT(changes[1].change.outage.count(), 0);
  EXPECT_TRUE(mq.Subscribed());
  EXPECT_EQ(metrics->broker_connected.Value(), 1);
  ASSERT_TRUE(mq.Publish(Ctx("main"), {"live", "b"}, "after"));
  EXPECT_TRUE(main.got.WaitForPayload("after"));
  // The node was down for seconds: failed attempts were logged, and so was the recovery.
  EXPECT_THAT(log.Text(), HasSubstr("rabbitmq reconnect failed (next attempt in "));
  EXPECT_THAT(log.Text(), HasSubstr("rabbitmq consuming again after "));
  // The fleet's durable queue survived the restart; its transient marker did not.
  EXPECT_TRUE(fleet.got.WaitForPayload("after"));
  EXPECT_EQ(losses.load(), 2);
  fleet.built.release();
  main.built.release();
  EXPECT_EQ(metrics->broker_connected.Value(), 0);

  // The release also cuts short a connection attempt that the server never answers.
  ASSERT_EQ(dialling.told->WaitFor(2).size(), 2u);  // it came back too
  ASSERT_TRUE(node.Down());
  ASSERT_EQ(dialling.told->WaitFor(3).size(), 3u);
  EXPECT_THAT(dialling.told->Snapshot()[2].change.reason, HasSubstr("CONNECTION_FORCED"));
  SilentServer silent(node.port());
  ASSERT_TRUE(silent.listening());
  ASSERT_EQ(silent.AcceptOne(), std::string("AMQP\0\0\x09\x01", 8));
  const std::size_t told_before = dialling.told->Snapshot().size();
  dialling.built.release();
  EXPECT_EQ(dialling.told->Snapshot().size(), told_before);  // the release is not told
}

}  // namespace
}  // namespace morvath::mq
