// NewZeebe: the configuration record and the ZEEBE_* environment settings on top of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "service/init/zeebe/client.h"
#include "tests/zeebe/test_support.h"

namespace morvath::zeebe {
namespace {

using ::testing::HasSubstr;
using testing::ZeebeEnv;

// Each test sets ZEEBE_* variables, builds a client with NewZeebe and inspects the resulting
// settings or the error text. The tables cover how the variables override the address and
// transport of the configuration record, and which values stop the client from being built. The
// remaining tests cover keep-alive, the CA file and the OAuth settings with their defaults.
// Variables must be set before NewZeebe is called, and no gateway is started, since nothing is
// sent. Clients that were built are released at the end of a test.
struct EnvCase {
  std::string name;
  config::Zeebe cfg;
  std::vector<std::pair<std::string, std::string>> env;
  std::string address;
  bool plaintext;
};

// Prints the inputs of a failing case, so the combination of record and variables can be seen
// without looking it up in the table.
void PrintTo(const EnvCase& c, std::ostream* os) {
  *os << c.name << " {config " << c.cfg.GatewayAddress << (c.cfg.UsePlaintextConnection ? " plaintext" : " TLS");
  for (const auto& [k, v] : c.env) *os << ", " << k << "=" << v;
  *os << "}";
}

class ZeebeEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ZeebeEnvTest, AddressAndTransport) {
  const auto& c = GetParam();
  ZeebeEnv env;
  for (const auto& [k, v] : c.env) env.Set(k, v);
  auto built = NewZeebe(c.cfg);
  ASSERT_TRUE(built) << built.error().Text();
  const Settings& s = built->component->Config();
  EXPECT_EQ(s.address, c.address);
  EXPECT_EQ(s.plaintext, c.plaintext);
  built->release();
}

config::Zeebe Gateway(std::string address, bool plaintext) {
  config::Zeebe cfg;
  cfg.GatewayAddress = std::move(address);
  cfg.UsePlaintextConnection = plaintext;
  return cfg;
}

// The configuration records come from Gateway(): written as nested braces in this table,
// g++ 12 takes their copies for reads of uninitialised strings (-Wmaybe-uninitialized).
std::vector<EnvCase> EnvCases() {
  return {
      EnvCase{"ConfigOnly", Gateway("gw:1234", true), {}, "gw:1234", true},
      EnvCase{"ConfigTls", Gateway("gw:1234", false), {}, "gw:1234", false},
      EnvCase{"InsecureTrue", Gateway("gw:1", false), {{"ZEEBE_INSECURE_CONNECTION", "true"}}, "gw:1", true},
      EnvCase{"InsecureOtherText", Gateway("gw:1", true), {{"ZEEBE_INSECURE_CONNECTION", "yes"}}, "gw:1", false},
      EnvCase{"InsecureFalse", Gateway("gw:1", true), {{"ZEEBE_INSECURE_CONNECTION", "false"}}, "gw:1", false},
      EnvCase{"InsecureEmptyKeepsConfig", Gateway("gw:1", true), {{"ZEEBE_INSECURE_CONNECTION", ""}}, "gw:1", true},
      EnvCase{"HostWithoutPort", Gateway("gw:1", true), {{"ZEEBE_HOST", "engine.local"}}, "engine.local:26500", true},
      EnvCase{"HostAndPort",
              Gateway("gw:1", true),
              {{"ZEEBE_HOST", "engine"}, {"ZEEBE_PORT", "9000"}},
              "engine:9000",
              true},
      EnvCase{"PortOnly", Gateway("gw:1", true), {{"ZEEBE_PORT", "9000"}}, "127.0.0.1:9000", true},
      EnvCase{"AddressOnly", Gateway("gw:1", true), {{"ZEEBE_ADDRESS", "other:7"}}, "other:7", true},
      EnvCase{"HostBeatsAddress",
              Gateway("gw:1", true),
              {{"ZEEBE_HOST", "h"}, {"ZEEBE_ADDRESS", "other:7"}},
              "h:26500",
              true},
      EnvCase{"PortBeatsAddress",
              Gateway("gw:1", true),
              {{"ZEEBE_PORT", "5"}, {"ZEEBE_ADDRESS", "other:7"}},
              "127.0.0.1:5",
              true}};
}

// GoogleTest requires unique names made of letters and digits here, so the case names contain no
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Table, ZeebeEnvTest, ::testing::ValuesIn(EnvCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ZeebeSettings, KeepAliveDefaultAndOverride) {
  ZeebeEnv env;
  {
    auto built = NewZeebe({"127.0.0.1:1", true});
    ASSERT_TRUE(built);
    // Without the variable the interval is 45 seconds. The variable is a plain count of
    // milliseconds, so 15000 below means 15 seconds.
    EXPECT_EQ(built->component->Config().keep_alive, std::chrono::milliseconds(45000));
    built->release();
  }
  env.Set("ZEEBE_KEEP_ALIVE", "15000");
  auto built = NewZeebe({"127.0.0.1:1", true});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->component->Config().keep_alive, std::chrono::milliseconds(15000));
  built->release();
}

// One variable with a value that NewZeebe must refuse, and the full error text expected.
struct BadSetting {
  std::string name;
  std::string variable;
  std::string value;
  std::string error;
};

void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name << " {" << c.variable << "=" << c.value << "}"; }

class ZeebeBadSettingTest : public ::testing::TestWithParam<BadSetting> {};

TEST_P(ZeebeBadSettingTest, FailsWithItsText) {
  const auto& c = GetParam();
  ZeebeEnv env;
  env.Set("ZEEBE_CLIENT_ID", "id");  // the auth time-out is only read with credentials
  env.Set(c.variable, c.value);
  auto built = NewZeebe({"127.0.0.1:1", true});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), c.error);
}

// The numbers take digits only: "-5" fails on its sign as a syntax error, not as a value out of
// range, and "10s" fails because no unit suffix is understood. The missing CA file is reported
// while the client is being built, not at the first connection.
INSTANTIATE_TEST_SUITE_P(
    Table, ZeebeBadSettingTest,
    ::testing::Values(
        BadSetting{"KeepAliveText", "ZEEBE_KEEP_ALIVE", "abc",
                   "keep alive must be expressed as positive number of milliseconds: parsing \"abc\": invalid syntax"},
        BadSetting{"KeepAliveNegative", "ZEEBE_KEEP_ALIVE", "-5",
                   "keep alive must be expressed as positive number of milliseconds: parsing \"-5\": invalid syntax"},
        BadSetting{"KeepAliveFraction", "ZEEBE_KEEP_ALIVE", "1.5",
                   "keep alive must be expressed as positive number of milliseconds: parsing \"1.5\": invalid syntax"},
        BadSetting{"AuthTimeoutText", "ZEEBE_AUTH_REQUEST_TIMEOUT", "10s",
                   "could not parse value of ZEEBE_AUTH_REQUEST_TIMEOUT, should be non-negative amount: parsing "
                   "\"10s\": invalid syntax"},
        BadSetting{"MissingCa", "ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem",
                   "expected to find CA certificate but no such file at '/nonexistent/ca.pem': stat "
                   "/nonexistent/ca.pem: No such file or directory"}),
    [](const auto& info) { return info.param.name; });

TEST(ZeebeSettings, ExistingCaFileIsKept) {
  ZeebeEnv env;
  auto path = std::filesystem::temp_directory_path() / "morvath-zeebe-ca.pem";
  // The file is left empty on purpose: building the client needs it to exist but does not yet need
  // a certificate in it.
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  env.Set("ZEEBE_CA_CERTIFICATE_PATH", path.string());
  auto built = NewZeebe({"127.0.0.1:1", false});
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->component->Config().ca_certificate_path, path.string());
  built->release();
  std::filesystem::remove(path);
}

TEST(ZeebeSettings, OAuthOnlyWithCredentialsAndWithDefaults) {
  ZeebeEnv env;
  {
    auto built = NewZeebe({"gateway.example:26500", true});
    ASSERT_TRUE(built);
    // With neither an id nor a secret, OAuth stays off altogether instead of being filled with
    // defaults.
    EXPECT_FALSE(built->component->Config().oauth.has_value());
    built->release();
  }
  // The secret alone is enough to turn OAuth on; the id then stays empty and does not cause an
  // error.
  env.Set("ZEEBE_CLIENT_SECRET", "s3cret");
  auto built = NewZeebe({"gateway.example:26500", true});
  ASSERT_TRUE(built);
  // This refers into the settings held by the client, so the release has to come after the last
  // use of it.
  const auto& oauth = built->component->Config().oauth;
  ASSERT_TRUE(oauth.has_value());
  EXPECT_EQ(oauth->client_id, "");
  EXPECT_EQ(oauth->client_secret, "s3cret");
  // The audience is the host of the gateway address without its port.
  EXPECT_EQ(oauth->audience, "gateway.example");
  EXPECT_EQ(oauth->authorization_server_url, kDefaultAuthorizationServerUrl);
  EXPECT_EQ(oauth->request_timeout, std::chrono::milliseconds(10000));
  // The description names the gateway but never the secret.
  EXPECT_THAT(built->component->Describe(), HasSubstr("gateway.example:26500"));
  EXPECT_THAT(built->component->Describe(), ::testing::Not(HasSubstr("s3cret")));
  built->release();
}

TEST(ZeebeSettings, OAuthExplicitSettings) {
  ZeebeEnv env;
  env.Set("ZEEBE_CLIENT_ID", "id");
  env.Set("ZEEBE_CLIENT_SECRET", "secret");
  env.Set("ZEEBE_TOKEN_AUDIENCE", "aud");
  env.Set("ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:1/token");
  env.Set("ZEEBE_AUTH_REQUEST_TIMEOUT", "2500");
  // The host changes the address from gw:1 to engine:26500, yet the audience below must stay
  // "aud", because an explicit value wins over the derived one.
  env.Set("ZEEBE_HOST", "engine");
  auto built = NewZeebe({"gw:1", true});
  ASSERT_TRUE(built);
  const auto& oauth = built->component->Config().oauth;
  ASSERT_TRUE(oauth.has_value());
  EXPECT_EQ(oauth->client_id, "id");
  EXPECT_EQ(oauth->audience, "aud");
  EXPECT_EQ(oauth->authorization_server_url, "http://127.0.0.1:1/token");
  EXPECT_EQ(oauth->request_timeout, std::chrono::milliseconds(2500));
  built->release();
}

TEST(ZeebeSettings, AudienceDefaultsToHostOfResolvedAddress) {
  ZeebeEnv env;
  env.Set("ZEEBE_CLIENT_ID", "id");
  // The variable replaces the record's gw:1, so the audience must be derived after the address is
  // resolved; deriving it from the record would give "gw".
  env.Set("ZEEBE_HOST", "engine.internal");
  auto built = NewZeebe({"gw:1", true});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->component->Config().oauth->audience, "engine.internal");
  built->release();
}

TEST(ZeebeSettings, HostOf) {
  EXPECT_EQ(HostOf("gw:26500"), "gw");
  // An IPv6 address contains colons itself, so the brackets mark where the host ends, and they are
  // removed from the result. Text without a port comes back whole.
  EXPECT_EQ(HostOf("[::1]:26500"), "::1");
  EXPECT_EQ(HostOf("gw"), "gw");
}

}  // namespace
}  // namespace morvath::zeebe
