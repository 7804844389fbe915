// The MQTT transport over TLS, against Mosquittos of the test's own whose listeners speak
// only TLS and require a client certificate (a message that arrives at all came over TLS),
// with certificates made at run time. Needs mosquitto and openssl on PATH, not the stack.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/init/mq/mq.h"
#include "service/init/mq/transports.h"
#include "service/util/tls/tls.h"
#include "tests/mq/collector.h"
#include "tests/mq/state_log.h"
#include "tests/support/free_port.h"
#include "tests/support/private_mosquitto.h"
#include "tests/support/test_certs.h"

namespace morvath::mq {
namespace {

using ::morvath::testing::PickFreePort;
using ::morvath::testing::PrivateMosquitto;
using ::morvath::testing::TestCerts;
using testing::Collector;
using ::testing::HasSubstr;
using ::testing::Not;

// Never in any error text.
constexpr char kSecret[] = "mqtt-Secret-0815";

// A listener's TLS lines: the server certificate `cert` (the test authority's when empty),
// client certificates of the test authority required.
std::string TlsListener(const TestCerts& certs, const std::string& cert = "", const std::string& key = "") {
  return fmt::format("cafile {}\ncertfile {}\nkeyfile {}\nrequire_certificate true\n", certs.ca(),
                     cert.empty() ? certs.server_cert() : cert, key.empty() ? certs.server_key() : key);
}

config::TLS ClientTls(const TestCerts& certs) {
  return config::TLS{.Enable = true,
                     .CAFile = certs.ca(),
                     .CertFile = certs.client_cert(),
                     .KeyFile = certs.client_key(),
                     .ServerName = ""};
}

config::MQTT TlsBroker(const TestCerts& certs, int port, const std::string& host = "127.0.0.1") {
  config::MQTT c;
  c.Host = host;
  c.Port = port;
  c.Username = "morvath";
  c.Password = kSecret;
  c.TLS = ClientTls(certs);
  return c;
}

// Releases a built transport at the end of the scope.
struct Released {
  Built<std::shared_ptr<MQ>> built;
  ~Released() {
    if (built.release) built.release();
  }
  MQ* operator->() const { return built.component.get(); }
};

class MqttTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << certs_->error(); }
  static const TestCerts& certs() { return *certs_; }

  static TestCerts* certs_;
};
TestCerts* MqttTlsTest::certs_ = nullptr;

TEST_F(MqttTlsTest, PublishesAndConsumesOverTheEncryptedLink) {
  PrivateMosquitto broker("tls", TlsListener(certs()));
  ASSERT_TRUE(broker.Up()) << broker.Log();
  struct Case {
    std::string host;
    std::string server_name;
  };
  // The server certificate names DNS:localhost and IP:127.0.0.1.
  for (const Case& c : {Case{"127.0.0.1", ""}, Case{"localhost", ""}, Case{"127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(c.host + " servername=" + c.server_name);
    config::MQTT cfg = TlsBroker(certs(), broker.port(), c.host);
    cfg.TLS->ServerName = c.server_name;
    auto built = NewMQ(config::MQ{}, cfg, config::RabbitMQ{}, nullptr);
    ASSERT_TRUE(built) << built.error().Text();
    Released mq{*built};
    Collector got;
    ASSERT_TRUE(mq->Consume(Context(), {"tls", "#"}, 3, got.AsHandler()));
    const std::string payload = "{\"v\":42,\"over\":\"" + c.host + "\"}";
    ASSERT_TRUE(mq->Publish(Context(), {"tls", "p1", "d1"}, payload));
    auto messages = got.WaitFor(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "tls/p1/d1");
    EXPECT_EQ(messages[0].payload, payload);

    // What --check reports: the client certificate's and the server certificate's ends.
    auto shown = mq->Tls();
    ASSERT_TRUE(shown.has_value());
    auto client_ends = tls::CertificateExpiresAt(certs().client_cert());
    auto server_ends = tls::CertificateExpiresAt(certs().server_cert());
    ASSERT_TRUE(client_ends && server_ends);
    EXPECT_EQ(shown->client_cert_expires, *client_ends);
    EXPECT_EQ(shown->server_cert_expires, *server_ends);
  }
}

TEST_F(MqttTlsTest, PlainLinkShowsNoTls) {
  PrivateMosquitto plain("plain");
  ASSERT_TRUE(plain.Up());
  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = plain.port();
  cfg.TLS = config::TLS{.Enable = false, .CAFile = "/nonexistent/ca.crt"};  // present but off: plain TCP
  auto built = NewMQ(config::MQ{}, cfg, config::RabbitMQ{}, nullptr);
  ASSERT_TRUE(built) << built.error().Text();
  Released mq{*built};
  EXPECT_FALSE(mq->Tls().has_value());
  Collector got;
  ASSERT_TRUE(mq->Consume(Context(), {"plain", "#"}, 2, got.AsHandler()));
  ASSERT_TRUE(mq->Publish(Context(), {"plain", "x"}, "p"));
  EXPECT_TRUE(got.WaitForPayload("p"));
}

TEST_F(MqttTlsTest, RefusalsEndTheConnectWithOneErrorNamingTheAddressAndTheReason) {
  // A second listener on 127.0.0.2, an address the server certificate does not name; one
  // with an expired certificate; a plain broker.
  const int other_port = PickFreePort();
  PrivateMosquitto broker("refusals", TlsListener(certs()),
                          fmt::format("listener {} 127.0.0.2\n{}", other_port, TlsListener(certs())));
  ASSERT_TRUE(broker.Up()) << broker.Log();
  PrivateMosquitto expired("expired",
                           TlsListener(certs(), certs().expired_server_cert(), certs().expired_server_key()));
  ASSERT_TRUE(expired.Up()) << expired.Log();
  PrivateMosquitto plain("plain-refused");
  ASSERT_TRUE(plain.Up());

  struct Case {
    std::string name;
    std::string host;
    int port;
    std::function<void(config::TLS&)> change;
    std::vector<std::string> wanted;  // in the error text, in this order
  };
  const auto at = [](const std::string& host, int port) {
    return fmt::format("mqtt: connect ssl://{}:{}: ", host, port);
  };
  const std::string main = at("127.0.0.1", broker.port());
  const std::vector<Case> cases = {
      {"wrong CA",
       "127.0.0.1",
       broker.port(),
       [&](config::TLS& t) { t.CAFile = certs().other_ca(); },
       {main + "TLS handshake: certificate verify failed: self-signed certificate in certificate chain"}},
      {"unexpected host name",
       "127.0.0.1",
       broker.port(),
       [](config::TLS& t) { t.ServerName = "broker.example.com"; },
       {main + "TLS handshake: certificate verify failed: hostname mismatch"}},
      {"address not in the certificate",
       "127.0.0.2",
       other_port,
       [](config::TLS&) {},
       {at("127.0.0.2", other_port) + "TLS handshake: certificate verify failed: IP address mismatch"}},
      {"expired server certificate",
       "127.0.0.1",
       expired.port(),
       [](config::TLS&) {},
       {at("127.0.0.1", expired.port()) + "TLS handshake: certificate verify failed: certificate has expired"}},
      {"expired client certificate",
       "127.0.0.1",
       broker.port(),
       [&](config::TLS& t) {
         t.CertFile = certs().expired_cert();
         t.KeyFile = certs().expired_key();
       },
       {main + "TLS: client certificate " + certs().expired_cert() + " expired at 2020-01-02T00:00:00Z"}},
      // TLS 1.3: the broker refuses the client after the handshake, at the first read; its
      // alert ("tlsv13 alert certificate required") races the reset of the connection, so
      // only the TLS failure is certain.
      {"missing client certificate",
       "127.0.0.1",
       broker.port(),
       [](config::TLS& t) {
         t.CertFile.clear();
         t.KeyFile.clear();
       },
       {main + "TLS: "}},
      {"client certificate of another authority",
       "127.0.0.1",
       broker.port(),
       [&](config::TLS& t) {
         t.CertFile = certs().stranger_cert();
         t.KeyFile = certs().stranger_key();
       },
       {main + "TLS: "}},
      {"plain broker on a TLS setting",
       "127.0.0.1",
       plain.port(),
       [](config::TLS&) {},
       {at("127.0.0.1", plain.port()) + "TLS handshake: unexpected eof while reading"}},
      {"missing CA file",
       "127.0.0.1",
       broker.port(),
       [&](config::TLS& t) { t.CAFile = certs().Path("absent-ca.crt"); },
       {main + "TLS: cannot load CA file " + certs().Path("absent-ca.crt")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::MQTT cfg = TlsBroker(certs(), c.port, c.host);
    c.change(*cfg.TLS);
    auto built = NewMQ(config::MQ{}, cfg, config::RabbitMQ{}, nullptr);
    if (built) {
      built->release();
      ADD_FAILURE() << "connected";
      continue;
    }
    const std::string text = built.error().Text();
    std::size_t from = 0;
    for (const std::string& part : c.wanted) {
      const std::size_t found = text.find(part, from);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" not in \"" << text << "\"";
      if (found != std::string::npos) from = found + part.size();
    }
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(MqttTlsTest, LostBrokerIsDialledAgainUnderTheSameVerification) {
  testing::CapturedLog log;
  PrivateMosquitto broker("tls-again", TlsListener(certs()));
  ASSERT_TRUE(broker.Up()) << broker.Log();
  config::MQTT cfg = TlsBroker(certs(), broker.port());
  cfg.Reconnect = true;
  auto built = NewMQTT(cfg, MqttOptions{.reconnect = true,
                                        .retry_initial = std::chrono::milliseconds(100),
                                        .retry_max = std::chrono::milliseconds(200)});
  ASSERT_TRUE(built) << built.error().Text();
  Released mq{*built};
  Collector got;
  ASSERT_TRUE(mq->Consume(Context(), {"again", "#"}, 2, got.AsHandler()));
  ASSERT_TRUE(mq->Publish(Context(), {"again", "a"}, "first"));
  ASSERT_TRUE(got.WaitForPayload("first"));

  const auto wait_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  // The broker comes back with a certificate of an authority the client does not trust:
  // the client keeps dialling and refuses every handshake.
  ASSERT_TRUE(broker.Kill());
  broker.Configure(TlsListener(certs(), certs().stranger_server_cert(), certs().stranger_server_key()));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string refused = "mqtt reconnect failed (next attempt in ";
  const std::string reason = fmt::format(
      "mqtt: connect ssl://127.0.0.1:{}: TLS handshake: certificate verify failed: unable to get local issuer "
      "certificate",
      broker.port());
  ASSERT_TRUE(wait_until([&] { return log.Text().find(reason) != std::string::npos; })) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr(refused));
  EXPECT_FALSE(mq->Subscribed());

  // Back with its own certificate: the subscription is made again and messages flow.
  ASSERT_TRUE(broker.Kill());
  broker.Configure(TlsListener(certs()));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(wait_until([&] { return mq->Subscribed().has_value(); })) << mq->Subscribed().error().Text();
  ASSERT_TRUE(mq->Publish(Context(), {"again", "b"}, "second"));
  EXPECT_TRUE(got.WaitForPayload("second"));
}

}  // namespace
}  // namespace morvath::mq
