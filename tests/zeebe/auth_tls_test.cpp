// OAuth tokens on every call and TLS towards the gateway double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/init/zeebe/client.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/zeebe/test_support.h"

namespace morvath::zeebe {
namespace {

using fakes::gateway::Call;
using fakes::gateway::GatewayDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ZeebeEnv;

// A client built by NewZeebe talks to an in-process gateway double, and the tests look at what
// reached the other side. For OAuth, the client takes its credentials and token address from the
// environment, fetches a token from a local HTTP endpoint and sends it with its calls, which the
// double records. For TLS, the double serves a freshly made certificate, and a topology request
// shows whether the client accepts it. The environment has to be set before NewZeebe runs, because
// the settings are read there.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(10)); }

// A token endpoint: answers tok-1, tok-2, ... (or `status` when set) and records the form bodies.
class TokenEndpoint {
 public:
  TokenEndpoint() {
    server_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test reads the records and changes the
      // status, so both sides take the same lock.
      std::lock_guard lock(mu_);
      // The body is recorded before the status is looked at, so refused requests count too and use
      // up a token number.
      bodies_.push_back(req.body);
      if (status_ != 200) {
        res.status = status_;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      // The number of recorded bodies names the token: the first request gets tok-1, the second
      // tok-2. The lifetime of an hour outlasts a test, so expiry does not cause a renewal.
      res.set_content(
          R"({"access_token":"tok-)" + std::to_string(bodies_.size()) + R"(","expires_in":3600,"token_type":"Bearer"})",
          "application/json");
    });
    // Binding comes first so that the port is known before the listening thread starts, and a free
    // port avoids clashes between runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks, so it needs its own thread. The constructor then waits until the server is
    // running, which means that Url() can be used at once and the destructor stops a server that
    // has really started.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TokenEndpoint() {
    // Stopping makes the listening call return; without it the join would wait forever, and
    // destroying a thread that is not joined ends the process.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }
  // Returns a copy taken under the lock, so the caller can inspect it while further requests
  // arrive.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards bodies_ and status_.
  std::mutex mu_;
  std::vector<std::string> bodies_;
  int status_ = 200;
};

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    env_.Set("ZEEBE_CLIENT_ID", "my-id");
    // The space and the ampersand are there to show the form encoding: they must arrive as %20 and
    // %26, or the ampersand would end the field.
    env_.Set("ZEEBE_CLIENT_SECRET", "my secret&");
    env_.Set("ZEEBE_AUTHORIZATION_SERVER_URL", tokens_.Url());
    auto built = NewZeebe({gateway_.Address(), true});
    ASSERT_TRUE(built) << built.error().Text();
    built_ = std::move(*built);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then there may be no client to
    // release.
    if (built_) built_->release();
  }
  JobClient& Jobs() { return built_->component->Jobs(); }

  // Members are destroyed in reverse order, so the client goes first while the gateway and the
  // token endpoint still exist.
  ZeebeEnv env_;
  TokenEndpoint tokens_;
  GatewayDouble gateway_;
  std::optional<Built<std::shared_ptr<Client>>> built_;
};

TEST_F(OAuthTest, TokenIsFetchedOnceAndSentWithEveryCall) {
  ASSERT_TRUE(Jobs().CompleteJob(Ctx(), 1, "{}"));
  ASSERT_TRUE(Jobs().CompleteJob(Ctx(), 2, "{}"));
  auto done = gateway_.Completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].authorization, "Bearer tok-1");
  EXPECT_EQ(done[1].authorization, "Bearer tok-1");

  auto bodies = tokens_.Bodies();
  // Two calls but one token request: the token is kept between calls.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr("client_id=my-id"));
  EXPECT_THAT(bodies[0], HasSubstr("client_secret=my%20secret%26"));
  // No audience is set, so it comes from the host of the gateway address.
  EXPECT_THAT(bodies[0], HasSubstr("audience=127.0.0.1"));
  EXPECT_THAT(bodies[0], HasSubstr("grant_type=client_credentials"));
  EXPECT_THAT(built_->component->Describe(), Not(HasSubstr("secret")));
  EXPECT_THAT(built_->component->Describe(), Not(HasSubstr("tok-")));
}

TEST_F(OAuthTest, RejectedTokenIsRenewedAndTheCallMadeOnce) {
  ASSERT_TRUE(Jobs().CompleteJob(Ctx(), 1, "{}"));
  // Status 16 is Unauthenticated. The rejected attempt is not recorded as a completion, so the
  // second entry is the repeated call, now with tok-2.
  gateway_.FailNext(Call::kComplete, 16, "token expired");
  ASSERT_TRUE(Jobs().CompleteJob(Ctx(), 2, "{}"));
  auto done = gateway_.Completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].authorization, "Bearer tok-2");
  EXPECT_EQ(tokens_.Bodies().size(), 2u);

  // Rejected twice: no third attempt.
  gateway_.FailNext(Call::kComplete, 16, "still expired", 2);
  // Both the first attempt and its repeat are rejected, so the gateway's own error comes back and
  // the completions stay at two.
  auto st = Jobs().CompleteJob(Ctx(), 3, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rpc error: code = Unauthenticated desc = still expired");
  EXPECT_EQ(gateway_.Completions().size(), 2u);
}

TEST_F(OAuthTest, ActivationsCarryTheToken) {
  ActivatedJob job;
  job.Type = "prevData";
  job.Retries = 3;
  gateway_.AddJob(job);
  auto worker = built_->component->NewJobWorker()
                    .JobType("prevData")
                    .Handler([](JobClient& c, const ActivatedJob& job) { (void)c.CompleteJob(Ctx(), job.Key, "{}"); })
                    .Open();
  ASSERT_TRUE(worker);
  // The worker handles the job in the background, so the test waits for the completion before it
  // reads the activation records.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Completions().size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(gateway_.Activations().at(0).authorization, "Bearer tok-1");
}

TEST_F(OAuthTest, TokenEndpointRefusalFailsTheCallWithoutTheSecret) {
  tokens_.SetStatus(401);
  auto st = Jobs().CompleteJob(Ctx(), 1, "{}");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("answered status 401"));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("secret")));
  // Without a token the call must not reach the gateway at all.
  EXPECT_TRUE(gateway_.Completions().empty());
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("morvath-zeebe-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
    fakes::gateway::TlsMaterial tls{Read("cert.pem"), Read("key.pem")};
    ASSERT_TRUE(gateway_.Start(0, tls));
  }
  void TearDown() override {
    gateway_.Stop();
    std::filesystem::remove_all(dir_);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Builds a new client for each call, so it sees the environment as the test has just set it.
  // Errors from building and from the request come back the same way, and the client is released
  // even when the request fails.
  Result<TopologyInfo> Topology(bool plaintext) {
    auto built = NewZeebe({gateway_.Address(), plaintext});
    if (!built) return Fail(built.error());
    auto topology = built->component->Topology(Ctx());
    built->release();
    return topology;
  }

  ZeebeEnv env_;
  std::filesystem::path dir_;
  GatewayDouble gateway_;
};

TEST_F(TlsTest, GivenCaFileIsTrusted) {
  // A self-signed certificate is its own issuer, so the same file serves as the CA.
  env_.Set("ZEEBE_CA_CERTIFICATE_PATH", (dir_ / "cert.pem").string());
  auto topology = Topology(false);
  ASSERT_TRUE(topology) << topology.error().Text();
  EXPECT_EQ(topology->gateway_version, "double");
}

TEST_F(TlsTest, SystemTrustStoreRejectsAnUnknownCertificate) {
  auto topology = Topology(false);
  ASSERT_FALSE(topology);
  // The failed handshake appears as an unavailable gateway, not as an error of its own kind.
  EXPECT_THAT(topology.error().Text(), HasSubstr("code = Unavailable"));
}

TEST_F(TlsTest, InsecureConnectionSettingChoosesPlaintext) {
  // With this CA file a TLS connection would succeed, as in GivenCaFileIsTrusted, so the failure
  // below shows that the setting overrode the false passed to Topology.
  env_.Set("ZEEBE_CA_CERTIFICATE_PATH", (dir_ / "cert.pem").string());
  env_.Set("ZEEBE_INSECURE_CONNECTION", "true");
  EXPECT_FALSE(Topology(false));  // a plaintext client cannot talk to a TLS gateway
}

}  // namespace
}  // namespace morvath::zeebe
