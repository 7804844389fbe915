// The AMQP transport over TLS, against one private RabbitMQ node of the suite with a TLS
// listener that requires a client certificate of the test authority, with certificates
// made at run time. Needs rabbitmq-server and openssl, not the stack.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "tests/support/private_rabbit.h"
#include "tests/support/test_certs.h"

namespace morvath::mq {
namespace {

using ::morvath::testing::PrivateRabbit;
using ::morvath::testing::RabbitTls;
using ::morvath::testing::TestCerts;
using testing::Collector;
using ::testing::HasSubstr;
using ::testing::Not;

Context Ctx(const std::string& exchange, const std::string& queue) {
  return Context().WithValue("exchange", exchange).WithValue("queue", queue);
}

// Calls the release function when the scope ends, also when a failed ASSERT leaves the test early.
// The shared node would otherwise keep a connection from a finished test.
struct Released {
  Built<std::shared_ptr<MQ>> built;
  ~Released() {
    if (built.release) built.release();
  }
  MQ* operator->() const { return built.component.get(); }
};

// Starts one node and one set of certificates for the whole suite and shares them between the
// tests. A test that pauses the node or changes its certificate has to put it back before it ends,
// since the next test uses the same node.
class RabbitTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCerts();
    // Leaves `node_` null when the certificates could not be made. SetUp checks the certificates
    // first and so stops before it would touch the node.
    if (!certs_->ok()) return;
    node_ = new PrivateRabbit(
        "tls", RabbitTls{.ca = certs_->ca(), .cert = certs_->server_cert(), .key = certs_->server_key()});
    // Only remembered here and asserted in SetUp, so that every test reports the failed start
    // together with the node's script log.
    node_up_ = node_->Up();
  }
  static void TearDownTestSuite() {
    // The node goes before the certificates because it was started with their files. Deleting a
    // null pointer does nothing, so this also works after an incomplete setup.
    delete node_;
    node_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the bodies can use certs()
    // and node() without checking them.
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    ASSERT_TRUE(node_up_) << node_->ScriptLog();
  }
  static const TestCerts& certs() { return *certs_; }
  static PrivateRabbit& node() { return *node_; }

  // guest over TLS with the test authority's client certificate.
  static config::RabbitMQ Server(const std::string& host = "127.0.0.1") {
    config::RabbitMQ c;
    c.Host = host;
    // The TLS listener, which is separate from the plain one at port(); one of the refusal cases
    // dials the plain one on purpose.
    c.Port = node().tls_port();
    c.Username = "guest";
    c.Password = "guest";
    c.TLS = config::TLS{.Enable = true,
                        .CAFile = certs().ca(),
                        .CertFile = certs().client_cert(),
                        .KeyFile = certs().client_key(),
                        .ServerName = ""};
    return c;
  }
  // Gives the same name for the same `what` within one test, so a test that loops over cases adds
  // its own number.
  static std::string Name(std::string_view what) {
    return fmt::format("morvath-tls-{}-{}-{}", what, getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  static TestCerts* certs_;
  static PrivateRabbit* node_;
  static bool node_up_;
};
TestCerts* RabbitTlsTest::certs_ = nullptr;
PrivateRabbit* RabbitTlsTest::node_ = nullptr;
bool RabbitTlsTest::node_up_ = false;

config::MQ Rabbit() { return config::MQ{.MQType = "rabbit", .TopicPrefix = ""}; }

TEST_F(RabbitTlsTest, ConsumesAndPublishesOverTheEncryptedLink) {
  struct Case {
    std::string host;
    std::string server_name;
  };
  int n = 0;
  // Covers the address, the DNS name, and the address with the expected name set separately. The
  // server certificate has to be valid for both names for all three to connect.
  for (const Case& c : {Case{"127.0.0.1", ""}, Case{"localhost", ""}, Case{"127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(c.host + " servername=" + c.server_name);
    config::RabbitMQ cfg = Server(c.host);
    cfg.TLS->ServerName = c.server_name;
    auto built = NewMQ(Rabbit(), config::MQTT{}, cfg, nullptr);
    ASSERT_TRUE(built) << built.error().Text();
    Released mq{*built};
    // The increment happens here, so the first round uses an exchange ending in 0 and a queue
    // ending in 1. The two numbers need not agree, only differ from round to round.
    const std::string exchange = Name("ex") + std::to_string(n++);
    Collector got;
    ASSERT_TRUE(mq->Consume(Ctx(exchange, Name("q") + std::to_string(n)), {"data", "#"}, 3, got.AsHandler()));
    const std::string payload = "{\"v\":7,\"host\":\"" + c.host + "\"}";
    ASSERT_TRUE(mq->Publish(Context().WithValue("exchange", exchange), {"data", "p1", "d1"}, payload));
    auto messages = got.WaitFor(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "data.p1.d1");
    EXPECT_EQ(messages[0].payload, payload);

    auto shown = mq->Tls();
    ASSERT_TRUE(shown.has_value());
    // Read straight from the certificate files, as an independent source for the expiry times that
    // the live connection reports.
    auto client_ends = tls::CertificateExpiresAt(certs().client_cert());
    auto server_ends = tls::CertificateExpiresAt(certs().server_cert());
    // Both results are dereferenced below, so they must hold a value first.
    ASSERT_TRUE(client_ends && server_ends);
    EXPECT_EQ(shown->client_cert_expires, *client_ends);
    EXPECT_EQ(shown->server_cert_expires, *server_ends);
  }
}

TEST_F(RabbitTlsTest, RefusalsEndTheConnectWithOneErrorNamingTheAddressAndTheReason) {
  struct Case {
    std::string name;
    std::function<void(config::RabbitMQ&)> change;
    std::vector<std::string> wanted;  // in the error text, in this order
  };
  // Ends with ": " so that the reason follows directly. The rows either join it into one exact
  // text or list it as a piece of its own where the words around it are left open.
  const std::string at = fmt::format("amqps://127.0.0.1:{}: ", node().tls_port());
  const std::vector<Case> cases = {
      {"wrong CA",
       [&](config::RabbitMQ& c) { c.TLS->CAFile = certs().other_ca(); },
       {"amqp: connect " + at + "TLS handshake: certificate verify failed: "}},
      {"unexpected host name",
       [](config::RabbitMQ& c) { c.TLS->ServerName = "broker.example.com"; },
       {"amqp: connect " + at + "TLS handshake: certificate verify failed: hostname mismatch"}},
      {"expired client certificate",
       [&](config::RabbitMQ& c) {
         // Certificate and key are replaced as a pair, so that the expiry is the only thing wrong.
         c.TLS->CertFile = certs().expired_cert();
         c.TLS->KeyFile = certs().expired_key();
       },
       {"amqp: " + at + "TLS: client certificate " + certs().expired_cert() + " expired at 2020-01-02T00:00:00Z"}},
      // TLS 1.3: the node refuses the client after the handshake, at the first read (the login).
      {"missing client certificate",
       [](config::RabbitMQ& c) {
         c.TLS->CertFile.clear();
         c.TLS->KeyFile.clear();
       },
       {"amqp: ", at, "TLS"}},
      {"client certificate of another authority",
       [&](config::RabbitMQ& c) {
         // Again a matching pair: the node must object to the authority that signed it, not to a
         // key that does not fit.
         c.TLS->CertFile = certs().stranger_cert();
         c.TLS->KeyFile = certs().stranger_key();
       },
       {"amqp: ", at, "TLS"}},
      {"plain listener on a TLS setting",
       [&](config::RabbitMQ& c) { c.Port = node().port(); },
       {fmt::format("amqp: connect amqps://127.0.0.1:{}: TLS handshake: ", node().port())}},
      {"client key of another certificate",
       [&](config::RabbitMQ& c) { c.TLS->KeyFile = certs().stranger_key(); },
       {"amqp: " + at + "TLS: client key " + certs().stranger_key() + " does not belong to client certificate " +
        certs().client_cert()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from fresh working settings for each row, so one row's change cannot leak into the
    // next.
    config::RabbitMQ cfg = Server();
    cfg.Password = "guest";
    c.change(cfg);
    auto built = NewMQ(Rabbit(), config::MQTT{}, cfg, nullptr);
    // An unexpected connection is released and recorded as a failure, and the remaining rows still
    // run.
    if (built) {
      built->release();
      ADD_FAILURE() << "connected";
      continue;
    }
    const std::string text = built.error().Text();
    // Where the next search starts. It moves past each match, so the pieces must appear in the
    // given order without overlapping: after "amqp: " is found at 0, the address is looked for
    // from 6 on. A piece that is missing leaves it unchanged.
    std::size_t from = 0;
    for (const std::string& part : c.wanted) {
      const std::size_t found = text.find(part, from);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" not in \"" << text << "\"";
      if (found != std::string::npos) from = found + part.size();
    }
    // An error text may name the address but must not show the login or key material.
    // "guest:guest" is how user and password would appear in a URL.
    EXPECT_THAT(text, Not(HasSubstr("guest:guest")));
    EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(RabbitTlsTest, ConnectionClosedByTheNodeIsDialledAgainOverTls) {
  // Calls NewRabbit directly because the retry times are set through RabbitOptions; the short
  // delays keep the redial quick.
  auto built = NewRabbit(Server().DNS(), RabbitOptions{.retry_initial = std::chrono::milliseconds(100),
                                                       .retry_max = std::chrono::milliseconds(400),
                                                       .tls = Server().TLS});
  ASSERT_TRUE(built) << built.error().Text();
  Released mq{*built};
  const std::string exchange = Name("ex");
  Collector got;
  ASSERT_TRUE(mq->Consume(Ctx(exchange, Name("q")), {"again", "#"}, 2, got.AsHandler()));
  ASSERT_TRUE(mq->Publish(Context().WithValue("exchange", exchange), {"again", "a"}, "first"));
  ASSERT_TRUE(got.WaitForPayload("first"));

  testing::StateLog told;
  // Set only after the first message has arrived, so the first change expected is the loss of the
  // connection.
  mq->SetStateListener(told.Listener());
  ASSERT_TRUE(node().CloseConnections()) << node().ScriptLog();
  // Lost, then consuming again on a new TLS connection.
  auto changes = told.WaitFor(2);
  // One entry for the loss and one for the recovery; the checks below index both.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[0].change.consuming);
  // The reply text AMQP uses when an operator closes a connection, which shows that the node ended
  // it.
  EXPECT_THAT(changes[0].change.reason, HasSubstr("CONNECTION_FORCED"));
  EXPECT_TRUE(changes[1].change.consuming);
  ASSERT_TRUE(mq->Subscribed()) << mq->Subscribed().error().Text();
  ASSERT_TRUE(mq->Publish(Context().WithValue("exchange", exchange), {"again", "b"}, "second"));
  // There is no second Consume call, so this message arrives only if the redial set up the
  // subscription again.
  EXPECT_TRUE(got.WaitForPayload("second"));
  EXPECT_TRUE(mq->Tls().has_value());
}

// The release ends a TLS link whatever the node does: a standing connection to a node that
// stopped answering, and a redial whose TLS handshake the stopped node never answers. The
// connect and handshake limits are 10 minutes here, far beyond the suite's time-out: a
// release that waited for them would fail the suite.
TEST_F(RabbitTlsTest, ReleaseEndsTlsLinksToANodeThatStoppedAnswering) {
  // Initial and maximum delay are equal, so the redial comes no later than 3 s after the loss.
  // That leaves time to pause the node first.
  const RabbitOptions slow{.retry_initial = std::chrono::milliseconds(3000),
                           .retry_max = std::chrono::milliseconds(3000),
                           .connect_timeout = std::chrono::minutes(10),
                           .handshake_timeout = std::chrono::minutes(10),
                           .tls = Server().TLS};
  // Wakes the node however the test ends, since the other tests share it. On the normal path the
  // first half has already resumed it once.
  struct Resumed {
    PrivateRabbit& node;
    ~Resumed() { node.Resume(); }
  } resumed{node()};
  {
    // A standing connection; the node stops answering.
    auto built = NewRabbit(Server().DNS(), slow);
    ASSERT_TRUE(built) << built.error().Text();
    const std::string exchange = Name("ex");
    Collector got;
    ASSERT_TRUE(built->component->Consume(Ctx(exchange, Name("q")), {"r", "#"}, 2, got.AsHandler()));
    node().Pause();
    // The node is paused at this point, so it cannot answer a closing handshake; the release has
    // to finish without one.
    built->release();
    EXPECT_EQ(built->component->Subscribed().error().Text(), "not connected: connection released");
    // The second half has to open a new connection, which a paused node would not accept.
    node().Resume();
  }
  {
    // The node closes the connection, stops before the redial is due, and never answers
    // the redial's TLS hello.
    auto built = NewRabbit(Server().DNS(), slow);
    ASSERT_TRUE(built) << built.error().Text();
    testing::StateLog told;
    const std::string exchange = Name("ex2");
    Collector got;
    ASSERT_TRUE(built->component->Consume(Ctx(exchange, Name("q2")), {"r", "#"}, 2, got.AsHandler()));
    built->component->SetStateListener(told.Listener());
    ASSERT_TRUE(node().CloseConnections()) << node().ScriptLog();
    // Waits for the loss to be reported before pausing, so that the node has really closed the
    // connection and the redial delay is running.
    ASSERT_EQ(told.WaitFor(1).size(), 1u);
    node().Pause();
    // The redial is due within 3 s; it then waits on the stopped node.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_FALSE(built->component->Subscribed());
    built->release();
    EXPECT_EQ(built->component->Subscribed().error().Text(), "not connected: connection released");
  }
}

// A node that comes back with a certificate of an authority the client does not trust is
// refused at every redial (each logged with the reason); back with its own, the
// subscription resumes. Restarts the suite's node: the last test of the suite.
TEST_F(RabbitTlsTest, RedialsVerifyTheNodeAsTheFirstConnectionDid) {
  const RabbitTls own{.ca = certs().ca(), .cert = certs().server_cert(), .key = certs().server_key()};
  // Restarts the node with its own certificate if the test leaves early. It is declared before the
  // client, so it is destroyed after it, and the client is released before the node goes down.
  struct Restored {
    PrivateRabbit& node;
    RabbitTls tls;
    bool changed = false;
    ~Restored() {
      if (!changed) return;
      node.SetTls(tls);
      node.Down();
      node.Up();
    }
  } restored{node(), own};
  // Installed before the client is made and destroyed after its release, so the log entries of
  // every redial land in it.
  testing::CapturedLog log;
  auto built = NewRabbit(Server().DNS(), RabbitOptions{.retry_initial = std::chrono::milliseconds(200),
                                                       .retry_max = std::chrono::milliseconds(400),
                                                       .tls = Server().TLS});
  ASSERT_TRUE(built) << built.error().Text();
  Released mq{*built};
  const std::string exchange = Name("ex");
  Collector got;
  ASSERT_TRUE(mq->Consume(Ctx(exchange, Name("q")), {"v", "#"}, 2, got.AsHandler()));

  // Set before the first change, so that a failure in any of the next steps is already covered by
  // the destructor.
  restored.changed = true;
  // The authority the node trusts stays the same, so it would still accept the client's
  // certificate. Only the client's check of the node can fail.
  node().SetTls({.ca = certs().ca(), .cert = certs().stranger_server_cert(), .key = certs().stranger_server_key()});
  ASSERT_TRUE(node().Down());
  ASSERT_TRUE(node().Up()) << node().ScriptLog();
  // Polls every 20 ms for up to 1500 rounds, about 30 s, then returns the result of one last
  // check.
  const auto wait_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  const std::string refused =
      fmt::format("amqp: connect amqps://127.0.0.1:{}: TLS handshake: certificate verify failed: ", node().tls_port());
  // The log is the place to look, because the failed redials happen in the background with no
  // caller to return an error to.
  ASSERT_TRUE(wait_until([&] { return log.Text().find(refused) != std::string::npos; })) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("rabbitmq reconnect failed (next attempt in "));
  EXPECT_FALSE(mq->Subscribed());

  node().SetTls(own);
  ASSERT_TRUE(node().Down());
  ASSERT_TRUE(node().Up()) << node().ScriptLog();
  // Cleared only once the node is up again with its own certificate; from here the destructor has
  // nothing to undo.
  restored.changed = false;
  ASSERT_TRUE(wait_until([&] { return mq->Subscribed().has_value(); })) << mq->Subscribed().error().Text();
  ASSERT_TRUE(mq->Publish(Context().WithValue("exchange", exchange), {"v", "a"}, "after"));
  // Delivered to the handler given before both restarts, which shows that the subscription was
  // taken up again and not just the connection.
  EXPECT_TRUE(got.WaitForPayload("after"));
}

}  // namespace
}  // namespace morvath::mq
