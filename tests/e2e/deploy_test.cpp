// What a service manager and an operator see of the real binary: `--check` against the
// local stack and against a closed port, the readiness notifications over a datagram
// socket of the test's own (NOTIFY_SOCKET), and log.tracejobs.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/service_fixture.h"
#include "tests/support/notify_socket.h"

namespace morvath::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A port on loopback that nothing listens on (bound once by the kernel's choice, then let go).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Replaces the first `from` in the file at `path` by `to`.
void Edit(const std::string& path, const std::string& from, const std::string& to) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pos = text.find(from);
  ASSERT_NE(pos, std::string::npos) << from;
  text.replace(pos, from.size(), to);
  std::ofstream(path) << text;
}

class CheckTest : public ServiceTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { SetUpProject(fmt::format("check{}{}", GetParam().name, ::getpid())); }
};

// Every server of the stack answers: one "ok" line each, the ignored key is named with the
// file, exit 0. Nothing is subscribed or activated.
TEST_P(CheckTest, EveryServerOfTheStackIsOk) {
  const std::string path = WriteConfig(ServiceConfig{.mq_type = GetParam().mq_type});
  Edit(path, "redis:\n", "reddis:\n  addrs: [\"x:1\"]\nredis:\n");
  testing::Child check({MORVATH_BIN, "--conf", path, "--check"});
  ASSERT_EQ(check.ExitCode(), 0) << check.Stdout() << check.Stderr();
  const std::string out = check.Stdout();
  const std::string broker = GetParam().mq_type == "rabbit" ? "rabbitmq (rabbitmq.host=127.0.0.1:" : "mqtt (mqtt.host=";
  const std::vector<std::string> labels = {"mongodb (mongo.addr=", "redis (redis.addrs=", broker,
                                           "zeebe (zeebe.gatewayaddress=", "core service (api.host="};
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 2 + labels.size()) << out;
  EXPECT_EQ(lines[0], "configuration " + path + ": loaded");
  EXPECT_EQ(lines[1],
            "warning: configuration file " + path + ": keys ignored, the service does not use them: reddis.addrs");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_THAT(lines[2 + i], ::testing::StartsWith(labels[i])) << out;
    EXPECT_THAT(lines[2 + i], ::testing::EndsWith("): ok")) << out;
  }
  EXPECT_THAT(out, Not(HasSubstr("JobHandler:")));
  EXPECT_EQ(gateway_.Completions().size() + gateway_.Failures().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, CheckTest,
                         ::testing::Values(Transport{"mqtt", "mqtt"}, Transport{"rabbit", "rabbit"}),
                         [](const auto& info) { return info.param.name; });

class DeployTest : public ServiceTest {
 protected:
  void SetUp() override { SetUpProject(fmt::format("deploy{}", ::getpid())); }
};

// Servers on a closed port each get their reason; the password in the MongoDB address is
// masked; the others stay ok; exit 1 within the 5 s each step is given (plus start-up).
TEST_F(DeployTest, CheckNamesEveryServerThatDoesNotAnswer) {
  const int closed = ClosedPort();
  const std::string path = WriteConfig(ServiceConfig{
      .redis_addr = fmt::format("127.0.0.1:{}", closed),
      .mongo_uri = fmt::format("mongodb://admin:s3cret-pw@127.0.0.1:{}/?serverSelectionTimeoutMS=1000", closed),
      .mqtt_port = closed});
  Edit(path, "api:\n  host: " + core_.Addr(), fmt::format("api:\n  host: 127.0.0.1:{}", closed));
  testing::Child check({MORVATH_BIN, "-c", path, "--check"});
  ASSERT_EQ(check.ExitCode(), 1) << check.Stdout() << check.Stderr();
  const std::string out = check.Stdout();
  EXPECT_THAT(out + check.Stderr(), Not(HasSubstr("s3cret-pw")));
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_THAT(lines[1], ::testing::StartsWith("mongodb (mongo.addr=mongodb://admin:******@127.0.0.1:"));
  EXPECT_THAT(lines[2], ::testing::StartsWith(fmt::format("redis (redis.addrs=127.0.0.1:{}): ", closed)));
  EXPECT_THAT(lines[3], ::testing::StartsWith(fmt::format("mqtt (mqtt.host=127.0.0.1:{}): ", closed)));
  EXPECT_THAT(lines[4], ::testing::EndsWith("): ok")) << "the gateway double answers";
  EXPECT_EQ(lines[5],
            fmt::format("core service (api.host=127.0.0.1:{0}): connect 127.0.0.1:{0}: Connection refused", closed));
  for (int i : {1, 2, 3}) EXPECT_THAT(lines[i], Not(::testing::EndsWith(": ok"))) << lines[i];
}

TEST(CheckCommandLine, UsageErrorsExitTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check"}, std::vector<std::string>{"--check=perhaps", "-c", "/tmp/x.yaml"}}) {
    std::vector<std::string> argv = {MORVATH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Child child(argv);
    EXPECT_EQ(child.ExitCode(), 2) << ::testing::PrintToString(args);
  }
}

// STATUS= on the way, READY=1 once the job worker is open (after "JobHandler:"), STOPPING=1
// at the stop signal; the stop itself is unchanged (exit 0, the exit line).
TEST_F(DeployTest, NotifiesReadinessAndStopOverTheNotifySocket) {
  testing::NotifySocket notify;
  ASSERT_TRUE(notify.Ok()) << notify.Path();
  testing::Child service({MORVATH_BIN, "-c", WriteConfig(ServiceConfig{})}, {{"NOTIFY_SOCKET", notify.Path()}});
  std::vector<std::string> start = notify.Until("READY=1");
  ASSERT_FALSE(start.empty());
  EXPECT_THAT(start.back(), HasSubstr("READY=1\nSTATUS=running"));
  // Written (and flushed) before READY=1; the pipe's reader may still be behind.
  EXPECT_TRUE(service.WaitForStdout("JobHandler:", 5s)) << "READY=1 without the job worker opened";
  ASSERT_GE(start.size(), 2u) << "no STATUS= before READY=1";
  for (std::size_t i = 0; i + 1 < start.size(); ++i) {
    EXPECT_THAT(start[i], ::testing::StartsWith("STATUS=")) << start[i];
    EXPECT_THAT(start[i], Not(HasSubstr("READY=1")));
  }
  service.Signal(SIGTERM);
  std::vector<std::string> stop = notify.Until("STOPPING=1");
  ASSERT_FALSE(stop.empty());
  EXPECT_THAT(stop.back(), ::testing::StartsWith("STOPPING=1\nSTATUS=stopping"));
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_THAT(service.Stderr(), HasSubstr("服务退出"));
}

// log.tracejobs false: jobs are answered and neither trace line is written.
TEST_F(DeployTest, TraceLinesCanBeTurnedOff) {
  const std::string path = WriteConfig(ServiceConfig{});
  Edit(path, "log:\n", "log:\n  tracejobs: false\n");
  testing::Child service({MORVATH_BIN, "-c", path});
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  Value vars = RunJob(
      R"({"tags":[{"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}}],"preType":["first","second","third"]})");
  EXPECT_EQ(vars["Task_1"]["a1"]["t1"]["first"], 30.0) << vars.dump();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(), 0);
  const std::string err = service.Stderr();
  EXPECT_THAT(err, Not(HasSubstr("handleJob: ")));
  EXPECT_THAT(err, Not(HasSubstr("job: {")));
  EXPECT_THAT(err, Not(HasSubstr("keys ignored"))) << "tracejobs is a known key";
}

}  // namespace
}  // namespace morvath::e2e
