// The API client over https against core doubles of the test's own that serve TLS with
// certificates made at run time: api.cafile names the authority that signs them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/api_fixture.h"
#include "tests/support/test_certs.h"

namespace morvath::api::testing {
namespace {

using ::morvath::testing::TestCerts;
using ::testing::HasSubstr;

// The certificates are made once and shared by the tests of this suite, which read them through
// certs(). They exist from SetUpTestSuite to TearDownTestSuite, so nothing may keep a path or
// reference beyond that.
class ApiTlsTest : public ApiTest {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // Checked before the base set-up, so that a failure to make certificates stops the test with
    // its own message rather than as a puzzling TLS error.
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    ApiTest::SetUp();
  }
  static const TestCerts& certs() { return *certs_; }

  // No service addresses are set, because these tests pass whole URLs to Get. An empty ca_file
  // leaves the system's trust store alone to decide.
  std::shared_ptr<Client> ClientWithAuthority(const std::string& ca_file) {
    Config cfg;
    cfg.Schema = "https";
    cfg.CAFile = ca_file;
    return NewClient(redis_, cfg);
  }

  static TestCerts* certs_;
};
TestCerts* ApiTlsTest::certs_ = nullptr;

const fakes::core::Reply kModel{
    .status = 200, .content_type = "application/json; charset=utf-8", .body = R"({"code":200,"data":{"id":"m1"}})"};

TEST_F(ApiTlsTest, PrivateAuthorityVerifiesTheCoreServiceOverHttps) {
  fakes::core::CoreDouble secure;
  ASSERT_TRUE(secure.StartTls(certs().server_cert(), certs().server_key()));
  secure.On("GET", "/core/model", kModel);
  auto client = ClientWithAuthority(certs().ca());
  // The one server certificate has to cover both an IP address and a host name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Headers headers = ProjectHeaders();
    Value result;
    auto st = client->Get(fmt::format("https://{}:{}/core/model", host, secure.Port()), headers, result);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(result["data"]["id"], "m1");
  }
  // One request for each host name.
  EXPECT_EQ(secure.Requests().size(), 2u);

  // The setting changes nothing for a plain service.
  core_.On("GET", "/core/model", kModel);
  Headers headers = ProjectHeaders();
  Value result;
  auto plain = client->Get("http://" + core_.Addr() + "/core/model", headers, result);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(result["data"]["id"], "m1");
}

TEST_F(ApiTlsTest, RefusalsNameTheAddressAndTheReason) {
  fakes::core::CoreDouble secure;
  ASSERT_TRUE(secure.StartTls(certs().server_cert(), certs().server_key()));
  // 127.0.0.2 is not among the names of the certificate.
  fakes::core::CoreDouble unnamed;
  // The certificate and authority are the good ones, so the address is the sole reason left to
  // refuse.
  ASSERT_TRUE(unnamed.StartTls(certs().server_cert(), certs().server_key(), "127.0.0.2"));
  fakes::core::CoreDouble expired;
  ASSERT_TRUE(expired.StartTls(certs().expired_server_cert(), certs().expired_server_key()));
  // Each double would answer with 200, so a failure below comes from the connection and not from
  // the reply.
  for (auto* d : {&secure, &unnamed, &expired, &core_}) d->On("GET", "/core/model", kModel);

  struct Case {
    std::string name;
    std::string ca_file;
    std::string url;
    std::string reason;
  };
  const std::string url = fmt::format("https://127.0.0.1:{}/core/model", secure.Port());
  // The first two rows share a reason, since neither trust source knows the signer. In the last
  // row the client starts TLS with a server that answers in plain HTTP.
  const std::vector<Case> cases = {
      {"system trust store only", "", url, "SSL certificate problem: unable to get local issuer certificate"},
      {"wrong authority", certs().other_ca(), url, "SSL certificate problem: unable to get local issuer certificate"},
      {"address not in the certificate", certs().ca(), fmt::format("https://127.0.0.2:{}/core/model", unnamed.Port()),
       "'127.0.0.2'"},
      {"expired server certificate", certs().ca(), fmt::format("https://127.0.0.1:{}/core/model", expired.Port()),
       "SSL certificate problem: certificate has expired"},
      {"plain server", certs().ca(), "https://" + core_.Addr() + "/core/model", "wrong version number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The authority is part of the configuration, so each case needs its own client.
    auto client = ClientWithAuthority(c.ca_file);
    Headers headers = ProjectHeaders();
    Value result;
    auto st = client->Get(c.url, headers, result);
    ASSERT_FALSE(st) << "answered";
    // The error holds the quoted URL, a colon and then the reason.
    EXPECT_THAT(st.error().Text(), HasSubstr("\"" + c.url + "\": "));
    EXPECT_THAT(st.error().Text(), HasSubstr(c.reason));
  }
  // A refused handshake ends the exchange before any HTTP request goes out, so these doubles
  // record nothing.
  EXPECT_TRUE(secure.Requests().empty());
  EXPECT_TRUE(unnamed.Requests().empty());
  EXPECT_TRUE(expired.Requests().empty());
}

}  // namespace
}  // namespace morvath::api::testing
