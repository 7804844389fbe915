// The real binary over encrypted links: a Mosquitto of the test's own whose listener
// speaks only TLS and requires a client certificate (mqtt.tls), and a core double serving
// https with a certificate of the test's authority (api.schema https, api.cafile). What
// --check reports for such links, the refusals at --check and at start-up, and a job
// answered from the https core service and from live data that came over TLS.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/util/tls/tls.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/pausable_server.h"
#include "tests/support/private_mosquitto.h"
#include "tests/support/private_rabbit.h"
#include "tests/support/test_certs.h"

namespace morvath::e2e {
namespace {

using ::morvath::testing::PrivateMosquitto;
using ::morvath::testing::TestCerts;
using ::testing::HasSubstr;
using ::testing::Not;

// Cuts the text at newlines. getline yields no extra entry for a final newline, so "a\nb\n" gives
// two lines and an empty text gives none; the line counts checked below rely on that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Replaces the first `from` in the file at `path` by `to`.
void Edit(const std::string& path, const std::string& from, const std::string& to) {
  // The whole file is read into memory before it is opened for writing, because opening an
  // ofstream empties it.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text must occur exactly as WriteConfig wrote it, blanks included. If it does not, the
  // assertion marks the test as failed but returns only from Edit: the caller goes on with the
  // unchanged file.
  auto pos = text.find(from);
  ASSERT_NE(pos, std::string::npos) << from;
  text.replace(pos, from.size(), to);
  // The temporary stream is flushed and closed at the end of this statement, so a child process
  // started afterwards reads the complete file.
  std::ofstream(path) << text;
}

// Holds what the MQTT and Redis tests share: one set of certificates for the suite, and for each
// test a new TLS broker and a new https core double. The base fixture's plain double core_ stays
// in place, so a test can show that it was not asked.
class TlsService : public ServiceTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so the certificates hang on a static
  // pointer to outlive them.
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // The certificates are checked here and not where they are made, so each test reports the
    // reason itself. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    // The process id in the project name keeps two runs of this binary at the same time apart.
    SetUpProject(fmt::format("tls{}", ::getpid()));
    broker_ = std::make_unique<PrivateMosquitto>(
        "e2e-tls", fmt::format("cafile {}\ncertfile {}\nkeyfile {}\nrequire_certificate true\n", certs().ca(),
                               certs().server_cert(), certs().server_key()));
    ASSERT_TRUE(broker_->Up()) << broker_->Log();
    // Only the history query gets data and other paths get a 404. The responder is in place before
    // the server starts, so no request can arrive without it.
    secure_.SetResponder([](const fakes::core::RecordedRequest& r) {
      return r.path == "/core/data/query" ? fakes::core::Reply{.body = kHistory}
                                          : fakes::core::Reply{.status = 404, .body = "not found"};
    });
    ASSERT_TRUE(secure_.StartTls(certs().server_cert(), certs().server_key()));
  }
  void TearDown() override {
    // GoogleTest calls this even when SetUp stopped half-way. Both steps allow for that: Stop
    // returns at once without a server, and resetting an empty pointer does nothing.
    secure_.Stop();
    broker_.reset();
    ServiceTest::TearDown();
  }
  static const TestCerts& certs() { return *certs_; }

  // The instance's file with mqtt.tls (the test authority's client certificate, `mqtt_ca`
  // as its authority) and the core service over https with `api_ca` as api.cafile.
  std::string TlsConfig(const std::string& mqtt_ca, const std::string& api_ca) {
    const std::string path = WriteConfig(ServiceConfig{.mqtt_port = broker_->port()});
    // The searched text spans the section name, host and port, so it hits the mqtt section and no
    // other with the same keys. The client certificate and key do not depend on the arguments:
    // another `mqtt_ca` changes only whom the service trusts, not how it identifies itself.
    Edit(path, fmt::format("mqtt:\n  host: 127.0.0.1\n  port: {}\n", broker_->port()),
         fmt::format("mqtt:\n  host: 127.0.0.1\n  port: {}\n  tls:\n    enable: true\n    cafile: {}\n    certfile: "
                     "{}\n    keyfile: {}\n",
                     broker_->port(), mqtt_ca, certs().client_cert(), certs().client_key()));
    // The searched text stops right after the address, so whatever follows it in the file stays as
    // it was. The address changes from the plain double's to the https double's.
    Edit(path, "api:\n  host: " + core_.Addr(),
         fmt::format("api:\n  schema: https\n  cafile: \"{}\"\n  host: {}", api_ca, secure_.Addr()));
    return path;
  }

  static TestCerts* certs_;
  std::unique_ptr<PrivateMosquitto> broker_;
  // Stands beside core_, and both record their requests, which shows over which of the two links
  // the service asked.
  fakes::core::CoreDouble secure_;
};
TestCerts* TlsService::certs_ = nullptr;

// The report is read by position: index 1 is MongoDB, 2 Redis, 3 the broker and 5 the core
// service. A change in the order or number of the checks must be followed here and in the two
// tests below.
TEST_F(TlsService, CheckSaysWhichLinksAreEncryptedAndWhenTheirCertificatesEnd) {
  const std::string path = TlsConfig(certs().ca(), certs().ca());
  testing::Child check({MORVATH_BIN, "--conf", path, "--check"});
  ASSERT_EQ(check.ExitCode(), 0) << check.Stdout() << check.Stderr();
  // The expected dates are read from the certificate files in use, so the test holds no fixed date
  // that would go stale.
  const auto client_ends = tls::CertificateExpiresAt(certs().client_cert());
  const auto server_ends = tls::CertificateExpiresAt(certs().server_cert());
  ASSERT_TRUE(client_ends && server_ends);
  const std::vector<std::string> lines = Lines(check.Stdout());
  // Fatal on purpose, since the indexes up to 5 below would read past the end of a shorter list.
  ASSERT_EQ(lines.size(), 6u) << check.Stdout();
  EXPECT_THAT(lines[1], ::testing::EndsWith("): ok")) << "MongoDB stays plain";
  EXPECT_THAT(lines[2], ::testing::EndsWith("): ok")) << "Redis stays plain";
  // The broker and the https double present the same server certificate, so the same end date is
  // expected here and in the core service's line.
  EXPECT_EQ(lines[3], fmt::format("mqtt (mqtt.host=127.0.0.1:{}): ok (TLS, client certificate expires {}, server "
                                  "certificate expires {})",
                                  broker_->port(), tls::FormatUTC(*client_ends), tls::FormatUTC(*server_ends)));
  EXPECT_THAT(lines[4], ::testing::EndsWith("): ok"));
  // No client certificate is named here, because the api section is given only a cafile.
  EXPECT_EQ(lines[5], fmt::format("core service (api.host={}): ok (TLS, server certificate expires {})", secure_.Addr(),
                                  tls::FormatUTC(*server_ends)));
  // The header line of a PEM key file contains these words, so finding them would mean that key
  // material had reached the output.
  EXPECT_THAT(check.Stdout() + check.Stderr(), Not(HasSubstr("PRIVATE KEY")));
}

// Port 0 turns off the plain listener of Redis, so an ok in the report can only have come over
// TLS. The broker and the core service stay encrypted as in the other tests.
TEST_F(TlsService, CheckNamesTheClientCertificateOfRedisOverTls) {
  // A redis-server of the test's own that speaks only TLS and requires client certificates.
  const int port = ::morvath::testing::PickFreePort();
  ::morvath::testing::PausableServer redis({"redis-server",
                                            "--port",
                                            "0",
                                            "--tls-port",
                                            std::to_string(port),
                                            "--bind",
                                            "127.0.0.1",
                                            "--tls-cert-file",
                                            certs().server_cert(),
                                            "--tls-key-file",
                                            certs().server_key(),
                                            "--tls-ca-cert-file",
                                            certs().ca(),
                                            "--tls-auth-clients",
                                            "yes",
                                            "--save",
                                            "",
                                            "--appendonly",
                                            "no",
                                            "--dir",
                                            certs().dir()},
                                           "Ready to accept connections");
  ASSERT_TRUE(redis.ready()) << redis.Output();
  const std::string path = TlsConfig(certs().ca(), certs().ca());
  // Moves the service from the shared Redis at kRedisAddr to the private one and adds the tls
  // block under the same section.
  Edit(path, fmt::format("redis:\n  addrs: [\"{}\"]\n", kRedisAddr),
       fmt::format("redis:\n  addrs: [\"127.0.0.1:{}\"]\n  tls:\n    enable: true\n    cafile: {}\n    certfile: "
                   "{}\n    keyfile: {}\n",
                   port, certs().ca(), certs().client_cert(), certs().client_key()));
  testing::Child check({MORVATH_BIN, "--conf", path, "--check"});
  ASSERT_EQ(check.ExitCode(), 0) << check.Stdout() << check.Stderr();
  const auto client_ends = tls::CertificateExpiresAt(certs().client_cert());
  ASSERT_TRUE(client_ends);
  const std::vector<std::string> lines = Lines(check.Stdout());
  ASSERT_EQ(lines.size(), 6u) << check.Stdout();
  // The Redis line is expected to give only the client certificate's end, unlike the mqtt line,
  // which gives the server's as well.
  EXPECT_EQ(lines[2], fmt::format("redis (redis.addrs=127.0.0.1:{}): ok (TLS, client certificate expires {})", port,
                                  tls::FormatUTC(*client_ends)));
}

TEST_F(TlsService, RefusedLinksEndCheckAndStartUpWithTheirReason) {
  // The broker's and the core service's certificates are checked against an authority
  // that signed neither.
  const std::string path = TlsConfig(certs().other_ca(), certs().other_ca());
  // One text serves for both runs: it must be a whole line of the report on stdout and must appear
  // in the error on stderr at start-up. The port occurs twice in it, hence the numbered
  // placeholders.
  const std::string mqtt_line = fmt::format(
      "mqtt (mqtt.host=127.0.0.1:{0}): mqtt: connect ssl://127.0.0.1:{0}: TLS handshake: certificate "
      "verify failed: self-signed certificate in certificate chain",
      broker_->port());
  {
    // The block ends the life of this child before the service is started with the same file.
    testing::Child check({MORVATH_BIN, "--conf", path, "--check"});
    ASSERT_EQ(check.ExitCode(), 1) << check.Stdout() << check.Stderr();
    const std::vector<std::string> lines = Lines(check.Stdout());
    // The report still has all six lines: a refused broker does not keep the core service from
    // being checked.
    ASSERT_EQ(lines.size(), 6u) << check.Stdout();
    EXPECT_EQ(lines[3], mqtt_line);
    // OpenSSL words the two refusals differently. The broker's chain came with a self-signed root
    // that the given cafile does not hold, while for the core double's certificate no issuer was
    // found at all.
    EXPECT_EQ(lines[5], fmt::format("core service (api.host={0}): connect {0}: TLS handshake: certificate verify "
                                    "failed: unable to get local issuer certificate",
                                    secure_.Addr()));
  }
  // Start-up ends with one error naming the broker, its address and the reason.
  testing::Child service({MORVATH_BIN, "-c", path});
  // No signal is sent, so the service has to end by itself within the 30 seconds.
  ASSERT_TRUE(WaitExit(service, std::chrono::seconds(30))) << service.Stderr();
  EXPECT_EQ(service.ExitCode(), 1);
  // Exactly one mention is allowed. A retry that logs again, or a second refusal from the core
  // service, which is given the same wrong authority, would raise the count.
  EXPECT_EQ(Count(service.Stderr(), "TLS handshake"), 1u) << service.Stderr();
  EXPECT_THAT(service.Stderr(), HasSubstr(mqtt_line)) << service.Stderr();
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(TlsService, JobIsAnsweredFromTheHttpsCoreServiceThenFromLiveDataOverTls) {
  testing::Child service({MORVATH_BIN, "-c", TlsConfig(certs().ca(), certs().ca())});
  ASSERT_TRUE(service.Started());
  // The service must have printed this line before the first job is sent; it is taken as the sign
  // that jobs are being handled.
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  // The ids come back as keys of the result: node a1, then tag t1, then one entry for each name in
  // preType.
  constexpr const char* kSettings =
      R"({"tags":[{"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}}],"preType":["first","second","third"]})";

  // Nothing has been published yet, so the three values can only be those of kHistory. "first" is
  // the newest: it is 30 here and turns to 40 once that value has been published.
  Value vars = RunJob(kSettings);
  EXPECT_EQ(vars["Task_1"]["a1"]["t1"], (Value{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}})) << vars.dump();
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(secure_.Requests().size(), 1u) << "the history came from the https core double";
  EXPECT_EQ(secure_.Requests()[0].path, "/core/data/query");
  EXPECT_TRUE(core_.Requests().empty());

  // A publisher on the TLS listener, with the same client certificate.
  config::MQTT publisher_cfg = MqttSettings(broker_->port());
  publisher_cfg.TLS = config::TLS{.Enable = true,
                                  .CAFile = certs().ca(),
                                  .CertFile = certs().client_cert(),
                                  .KeyFile = certs().client_key(),
                                  .ServerName = ""};
  // The publisher goes through the project's own queue code, with the settings of the unused
  // RabbitMQ left at their defaults.
  auto publisher = mq::NewMQ(MQSettings("mqtt"), publisher_cfg, config::RabbitMQ{}, nullptr);
  ASSERT_TRUE(publisher) << publisher.error().Text();
  Value tag;
  // Delivery is asynchronous, so a job may run before the service has taken in the value. Each
  // round publishes again and asks again, up to 50 times with pauses of 100 ms, which makes about
  // five seconds besides the time the jobs take.
  for (int i = 0; i < 50; ++i) {
    PublishT1(*publisher->component, 40);
    tag = RunJob(kSettings)["Task_1"]["a1"]["t1"];
    if (tag.contains("first") && tag["first"] == 40.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(tag["first"], 40.0) << tag.dump() << service.Stderr();
  // Still the one request from the first job: none of the jobs in the loop asked for the history
  // again.
  EXPECT_EQ(secure_.Requests().size(), 1u);
  publisher->release();

  // The broker and the double are still running, so the exit code is that of an orderly stop and
  // not of a lost link.
  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("PRIVATE KEY")));
}

// The same job over RabbitMQ: one private node of the suite with a TLS listener that
// requires client certificates (rabbitmq.tls), and the core service over https.
class TlsRabbitService : public ServiceTest {
 protected:
  // The broker node is started once and shared by the suite. Without usable certificates it is not
  // created at all, and node_ stays null.
  static void SetUpTestSuite() {
    certs_ = new TestCerts();
    if (!certs_->ok()) return;
    node_ = new ::morvath::testing::PrivateRabbit(
        "e2e-tls",
        ::morvath::testing::RabbitTls{.ca = certs_->ca(), .cert = certs_->server_cert(), .key = certs_->server_key()});
    // The result is kept and not asserted, so that SetUp can report it together with the node's
    // log.
    node_up_ = node_->Up();
  }
  static void TearDownTestSuite() {
    // The node goes before the certificates it was started with, the reverse of the order in which
    // they were made.
    delete node_;
    node_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // This check has to come first: with bad certificates node_ is null, and the message of the
    // next assertion would dereference it.
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    ASSERT_TRUE(node_up_) << node_->ScriptLog();
    SetUpProject(fmt::format("tlsrabbit{}", ::getpid()));
    secure_.SetResponder([](const fakes::core::RecordedRequest& r) {
      return r.path == "/core/data/query" ? fakes::core::Reply{.body = kHistory}
                                          : fakes::core::Reply{.status = 404, .body = "not found"};
    });
    ASSERT_TRUE(secure_.StartTls(certs_->server_cert(), certs_->server_key()));
  }
  void TearDown() override {
    secure_.Stop();
    ServiceTest::TearDown();
  }

  config::TLS ClientTls() const {
    return config::TLS{.Enable = true,
                       .CAFile = certs_->ca(),
                       .CertFile = certs_->client_cert(),
                       .KeyFile = certs_->client_key(),
                       .ServerName = "localhost"};
  }

  static TestCerts* certs_;
  static ::morvath::testing::PrivateRabbit* node_;
  static bool node_up_;
  fakes::core::CoreDouble secure_;
};
TestCerts* TlsRabbitService::certs_ = nullptr;
::morvath::testing::PrivateRabbit* TlsRabbitService::node_ = nullptr;
bool TlsRabbitService::node_up_ = false;

TEST_F(TlsRabbitService, JobIsAnsweredFromLiveDataThatCameOverTls) {
  // The TLS port is passed as the ordinary RabbitMQ port, so the text that Edit looks for already
  // contains it and only the tls block has to be added.
  const int port = node_->tls_port();
  const std::string path = WriteConfig(ServiceConfig{.mq_type = "rabbit", .rabbit_port = port});
  Edit(path, fmt::format("rabbitMQ:\n  host: 127.0.0.1\n  port: {}\n", port),
       fmt::format("rabbitMQ:\n  host: 127.0.0.1\n  port: {}\n  tls:\n    enable: true\n    cafile: {}\n    "
                   "certfile: {}\n    keyfile: {}\n    servername: localhost\n",
                   port, certs_->ca(), certs_->client_cert(), certs_->client_key()));
  Edit(path, "api:\n  host: " + core_.Addr(),
       fmt::format("api:\n  schema: https\n  cafile: \"{}\"\n  host: {}", certs_->ca(), secure_.Addr()));

  {
    testing::Child check({MORVATH_BIN, "--conf", path, "--check"});
    ASSERT_EQ(check.ExitCode(), 0) << check.Stdout() << check.Stderr();
    const auto client_ends = tls::CertificateExpiresAt(certs_->client_cert());
    const auto server_ends = tls::CertificateExpiresAt(certs_->server_cert());
    ASSERT_TRUE(client_ends && server_ends);
    // The searched text includes the final newline, so nothing may follow the closing bracket on
    // that line.
    EXPECT_THAT(check.Stdout(),
                HasSubstr(fmt::format("rabbitmq (rabbitmq.host=127.0.0.1:{}): ok (TLS, client "
                                      "certificate expires {}, server certificate expires {})\n",
                                      port, tls::FormatUTC(*client_ends), tls::FormatUTC(*server_ends))));
  }

  testing::Child service({MORVATH_BIN, "-c", path});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(service.WaitForStdout("JobHandler:")) << service.Stderr();
  constexpr const char* kSettings =
      R"({"tags":[{"id":"t1","name":"flow","node":{"id":"a1","name":"pump"}}],"preType":["first","second","third"]})";
  Value vars = RunJob(kSettings);
  EXPECT_EQ(vars["Task_1"]["a1"]["t1"], (Value{{"first", 30.0}, {"second", 20.0}, {"third", 10.0}})) << vars.dump();
  // Together with the values above this shows that the first job was answered by a single history
  // query over https.
  EXPECT_EQ(secure_.Requests().size(), 1u);

  config::RabbitMQ publisher_cfg = RabbitSettings(port);
  publisher_cfg.TLS = ClientTls();
  auto publisher = mq::NewMQ(MQSettings("rabbit"), config::MQTT{}, publisher_cfg, nullptr);
  ASSERT_TRUE(publisher) << publisher.error().Text();
  Value tag;
  // Waits for the value as the MQTT test does: publish 40, run the job, and repeat until "first"
  // is no longer the 30 of the history.
  for (int i = 0; i < 50; ++i) {
    PublishT1(*publisher->component, 40);
    tag = RunJob(kSettings)["Task_1"]["a1"]["t1"];
    if (tag.contains("first") && tag["first"] == 40.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(tag["first"], 40.0) << tag.dump() << service.Stderr();
  publisher->release();

  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("PRIVATE KEY")));
}

}  // namespace
}  // namespace morvath::e2e
