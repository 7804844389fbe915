// The connector over TLS, against redis-servers of the test's own that speak only TLS
// (no plain port: a reply at all means it came over TLS), with certificates made at run
// time (label "server": needs redis-server, redis-cli and openssl on PATH, not the stack).
// Every server started here is a child process of the test, killed by its pid at the end
// of its test, failed or not.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/slot.h"
#include "tests/redisdb/redis_env.h"
#include "tests/support/free_port.h"
#include "tests/support/private_redis.h"
#include "tests/support/test_certs.h"

namespace morvath::redisdb {
namespace {

using ::morvath::testing::Child;
using ::morvath::testing::PickFreePort;
using ::morvath::testing::PrivateRedis;
using ::morvath::testing::TestCerts;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Never in any error text.
constexpr char kSecret[] = "pw-Secret-4711";

// Tests name just the fields they change, as in {.protocols = "TLSv1.2"}, and the defaults fill in
// the rest. A certificate and its key must be changed together, since the server needs a matching
// pair.
struct ServerSetup {
  std::string cert{};                // "": the certificate signed by the test authority
  std::string key{};                 // (and its key)
  std::string auth_clients = "yes";  // --tls-auth-clients
  std::string protocols{};           // --tls-protocols; "": the server's default (1.2 and 1.3)
  std::vector<std::string> binds = {"127.0.0.1"};
  // These go at the end of the command line. Redis lets a later setting replace an earlier one,
  // which is how the cluster nodes swap in a --dir of their own.
  std::vector<std::string> extra{};  // further arguments
};

// A redis-server that listens with TLS only, on `port` of the loopback address.
class TlsRedis : public ::morvath::testing::PausableServer {
 public:
  // The base class is constructed before port_, so Args is static and takes the port as a
  // parameter. The quoted text is the line Redis logs once it can serve clients.
  TlsRedis(const TestCerts& certs, int port, const ServerSetup& setup = {})
      : PausableServer(Args(certs, port, setup), "Ready to accept connections"), port_(port) {}
  std::string Addr(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  static std::vector<std::string> Args(const TestCerts& certs, int port, const ServerSetup& setup) {
    // Port 0 turns the plain listener off. --bind stands last here because it takes a list, and
    // the addresses are added right after it.
    std::vector<std::string> argv = {"redis-server", "--port", "0", "--tls-port", std::to_string(port), "--bind"};
    argv.insert(argv.end(), setup.binds.begin(), setup.binds.end());
    // The elements of an initializer list are const, so each is copied into arg and then moved
    // into argv. The empty string after --save is an argument of its own and turns snapshots off.
    for (std::string arg : std::initializer_list<std::string>{
             "--tls-cert-file", setup.cert.empty() ? certs.server_cert() : setup.cert, "--tls-key-file",
             setup.key.empty() ? certs.server_key() : setup.key, "--tls-ca-cert-file", certs.ca(), "--tls-auth-clients",
             setup.auth_clients, "--save", "", "--appendonly", "no", "--dir", certs.dir()}) {
      argv.push_back(std::move(arg));
    }
    if (!setup.protocols.empty()) argv.insert(argv.end(), {"--tls-protocols", setup.protocols});
    argv.insert(argv.end(), setup.extra.begin(), setup.extra.end());
    return argv;
  }
  const int port_;
};

// What a client of the test authority with its valid client certificate connects with.
config::TLS ClientTls(const TestCerts& certs) {
  // With ServerName empty the certificate is checked against the host part of the address; a test
  // that wants another name sets the field afterwards.
  return config::TLS{.Enable = true,
                     .CAFile = certs.ca(),
                     .CertFile = certs.client_cert(),
                     .KeyFile = certs.client_key(),
                     .ServerName = ""};
}

// Tests take this as a working starting point and spoil or change single fields, so a refusal can
// be put down to the one field that differs.
config::Redis TlsConfig(const TestCerts& certs, const std::string& addr) {
  config::Redis cfg;
  cfg.Addrs = {addr};
  cfg.PoolSize = 2;
  cfg.TLS = ClientTls(certs);
  return cfg;
}

// One command on a fresh TLS connection (for setting servers up); an error reply is
// returned as a reply. Fails the test when the server cannot be reached.
internal::ReplyPtr TlsRaw(const TestCerts& certs, const std::string& addr, const internal::Args& cmd) {
  // This dials one connection directly, without NewRedisDB and its pool, so preparing a server
  // does not rest on the client that the test is about to check.
  auto ctx =
      tls::NewClientContext({.ca_file = certs.ca(), .cert_file = certs.client_cert(), .key_file = certs.client_key()});
  // The function returns a value, so the fatal assertions can't be used here. It records a failure
  // and returns null, which ReplyText turns into an empty string.
  if (!ctx) {
    ADD_FAILURE() << ctx.error().Text();
    return nullptr;
  }
  auto link = std::make_shared<internal::TlsClient>();
  link->ctx = std::move(*ctx);
  auto conn =
      internal::Conn::Dial(Context::Background(), addr, internal::DialSettings{.tls = link}, internal::kDialTimeout);
  if (!conn) {
    ADD_FAILURE() << "cannot reach Redis at " << addr << ": " << conn.error().Text();
    return nullptr;
  }
  auto reply = (*conn)->Exec(Context::Background(), cmd, internal::kReadWriteTimeout);
  if (!reply) {
    ADD_FAILURE() << "command to " << addr << " failed: " << reply.error().Text();
    return nullptr;
  }
  return std::move(*reply);
}

// A null reply and a reply without text, such as an integer, both become "". The length is taken
// from the reply, so a zero byte inside the text does not cut it short.
std::string ReplyText(const internal::ReplyPtr& r) { return r && r->str != nullptr ? std::string(r->str, r->len) : ""; }

// Releases a built client at the end of the scope.
struct Released {
  Built<std::shared_ptr<Client>> built;
  // The destructor also runs when an assertion leaves the test early. Tests declare this object
  // after the server, so it is destroyed first and the client closes while its server still runs.
  ~Released() {
    if (built.release) built.release();
  }
  Client& operator*() const { return *built.component; }
  Client* operator->() const { return built.component.get(); }
};

class RedisTlsTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the tests of the suite. Tests get them as a const
  // reference, so none can change them for the next.
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // A failure while making the certificates can't be asserted in the constructor, so it is kept
  // there and checked before each test.
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << certs_->error(); }
  static const TestCerts& certs() { return *certs_; }

  static TestCerts* certs_;
};
TestCerts* RedisTlsTest::certs_ = nullptr;

TEST_F(RedisTlsTest, SingleServerRunsCommandsOverTls) {
  TlsRedis server(certs(), PickFreePort());
  ASSERT_TRUE(server.ready()) << server.Output();
  auto built = NewRedisDB(TlsConfig(certs(), server.Addr()));
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  Released client{*built};
  Context ctx;

  EXPECT_EQ(client->Set(ctx, "k", Value("v"), 0ms).value_or("?"), "OK");
  EXPECT_EQ(client->Get(ctx, "k").value_or("?"), "v");
  // The number 42 goes out as text, and the read that follows gets the string "42".
  EXPECT_EQ(client->HSet(ctx, "h", {Value("f"), Value(42)}).value_or(-1), 1);
  EXPECT_EQ(client->HGet(ctx, "h", "f").value_or("?"), "42");
  auto missing = client->Get(ctx, "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNil(missing.error()));

  // Larger than many TLS records both ways: writes end part-way, and reads find bytes that
  // OpenSSL has decrypted already.
  std::string big(3 << 20, '\0');
  // The pattern repeats every 23 bytes, which does not divide the TLS record size of 16384. A lost
  // or doubled record would shift the letters by 8 places and be noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  EXPECT_EQ(client->Set(ctx, "big", Value(big), 0ms).value_or("?"), "OK");
  auto got = client->Get(ctx, "big");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The comparison is wrapped in EXPECT_TRUE so that a failure prints the size and not two values
  // of 3 MiB.
  EXPECT_TRUE(*got == big) << "3 MiB value changed on the way, size " << got->size();

  // A pipeline of many commands in one exchange, a script among them.
  auto pipe = client->Pipeline();
  constexpr int kFields = 2000;
  // With 2000 HSETs queued first, the replies 0 to 1999 belong to them, 2000 to HLEN, 2001 to the
  // script and 2002 to the GET of the absent key.
  for (int i = 0; i < kFields; ++i) pipe->Do({"HSET", "hp", fmt::format("f{}", i), std::to_string(i)});
  pipe->Do({"HLEN", "hp"});
  pipe->Do({"EVAL", "return redis.call('HGET', KEYS[1], ARGV[1]) .. '!'", "1", "hp", "f1234"});
  pipe->Do({"GET", "absent"});
  auto replies = pipe->Exec(ctx);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  ASSERT_EQ(replies->size(), kFields + 3u);
  EXPECT_EQ((*replies)[kFields].value_or(Value()), Value(kFields));
  // Field f1234 was set to "1234" and the script appends "!". Finding both at this index shows
  // that no reply was lost or shifted in the long exchange.
  EXPECT_EQ((*replies)[kFields + 1].value_or(Value()), Value("1234!"));
  EXPECT_TRUE((*replies)[kFields + 2].has_value() && (*replies)[kFields + 2]->is_null());

  auto tx = client->TxPipeline();
  tx->Do({"INCR", "n"});
  tx->Do({"INCRBY", "n", "10"});
  auto counted = tx->Exec(ctx);
  ASSERT_TRUE(counted.has_value()) << counted.error().Text();
  ASSERT_EQ(counted->size(), 2u);
  EXPECT_EQ((*counted)[0].value_or(Value()), Value(1));
  // INCR makes the missing counter 1 and INCRBY adds 10. Both replies come from the one
  // transaction, in the order of queueing.
  EXPECT_EQ((*counted)[1].value_or(Value()), Value(11));
}

TEST_F(RedisTlsTest, CertificateNamesMatchTheAddressOrTheServerName) {
  // The certificate carries DNS:localhost and IP:127.0.0.1.
  TlsRedis server(certs(), PickFreePort());
  ASSERT_TRUE(server.ready()) << server.Output();
  struct Case {
    std::string host;
    std::string server_name;
  };
  // The first case is matched by the IP entry of the certificate and the second by its DNS entry.
  // In the third the server name takes the place of the address in the check.
  for (const Case& c : {Case{"127.0.0.1", ""}, Case{"localhost", ""}, Case{"127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(c.host + " servername=" + c.server_name);
    config::Redis cfg = TlsConfig(certs(), server.Addr(c.host));
    cfg.TLS->ServerName = c.server_name;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    Released client{*built};
    EXPECT_EQ(client->Ping(Context()).value_or("?"), "PONG");
  }
}

TEST_F(RedisTlsTest, RefusalsEndStartUpWithOneErrorNamingTheServerAndTheReason) {
  // Client certificates required; the same server also listens on 127.0.0.2, an address its
  // certificate does not name.
  TlsRedis server(certs(), PickFreePort(), {.binds = {"127.0.0.1", "127.0.0.2"}});
  ASSERT_TRUE(server.ready()) << server.Output();
  // This server stops at TLS 1.2, where the client's certificate is judged within the handshake.
  // The same refusal therefore shows up at another stage than with TLS 1.3.
  TlsRedis tls12(certs(), PickFreePort(), {.protocols = "TLSv1.2"});
  ASSERT_TRUE(tls12.ready()) << tls12.Output();
  TlsRedis expired(certs(), PickFreePort(),
                   {.cert = certs().expired_server_cert(), .key = certs().expired_server_key()});
  ASSERT_TRUE(expired.ready()) << expired.Output();

  struct Case {
    std::string name;
    std::string addr;
    // Applied to a fresh working configuration for each case, so the changes of one case do not
    // reach the next.
    std::function<void(config::TLS&)> change;
    std::vector<std::string> wanted;  // in the error text, in this order
  };
  // Most cases use the same server, so the expected start of their error text is built once. Cases
  // with another address spell it out.
  const std::string at = "redis " + server.Addr() + ": ";
  const std::vector<Case> cases = {
      {"wrong CA",
       server.Addr(),
       [&](config::TLS& t) { t.CAFile = certs().other_ca(); },
       {at + "TLS handshake: certificate verify failed: self-signed certificate in certificate chain"}},
      {"unexpected host name",
       server.Addr(),
       [](config::TLS& t) { t.ServerName = "cache.example.com"; },
       {at + "TLS handshake: certificate verify failed: hostname mismatch"}},
      {"address not in the certificate",
       server.Addr("127.0.0.2"),
       [](config::TLS&) {},
       {"redis " + server.Addr("127.0.0.2") + ": TLS handshake: certificate verify failed: IP address mismatch"}},
      {"expired server certificate",
       expired.Addr(),
       [](config::TLS&) {},
       {"redis " + expired.Addr() + ": TLS handshake: certificate verify failed: certificate has expired"}},
      {"expired client certificate",
       server.Addr(),
       [&](config::TLS& t) {
         // The expected text names the local file and the expiry time, with "TLS:" and not "TLS
         // handshake:" in front. This is a refusal by the client's side and not an alert sent by
         // the server.
         t.CertFile = certs().expired_cert();
         t.KeyFile = certs().expired_key();
       },
       {at + "TLS: client certificate " + certs().expired_cert() + " expired at 2020-01-02T00:00:00Z"}},
      // TLS 1.3: the server's refusal of the client arrives after the handshake, at the first read.
      {"missing client certificate",
       server.Addr(),
       [](config::TLS& t) {
         // Both fields are cleared so that the client has no certificate at all, and not a
         // certificate without its key, which would be a different error.
         t.CertFile.clear();
         t.KeyFile.clear();
       },
       {at + "TLS read: ", "certificate required"}},
      {"missing client certificate under TLS 1.2",
       tls12.Addr(),
       [](config::TLS& t) {
         // Under TLS 1.2 the server checks for the client certificate before it finishes the
         // handshake, so the text speaks of the handshake and not of a read.
         t.CertFile.clear();
         t.KeyFile.clear();
       },
       {"redis " + tls12.Addr() + ": TLS handshake: ", "handshake failure"}},
      {"client certificate of an unknown authority",
       server.Addr(),
       [&](config::TLS& t) {
         // Certificate and key belong together here, so the client can load them. It is the server
         // that does not know their issuer and turns the connection down.
         t.CertFile = certs().stranger_cert();
         t.KeyFile = certs().stranger_key();
       },
       {at + "TLS read: ", "unknown ca"}},
      {"missing CA file",
       server.Addr(),
       [&](config::TLS& t) { t.CAFile = certs().Path("none.crt"); },
       {at + "TLS: cannot load CA file " + certs().Path("none.crt") + ": No such file or directory"}},
      {"key of another certificate",
       server.Addr(),
       [&](config::TLS& t) { t.KeyFile = certs().stranger_key(); },
       {at + "TLS: client key " + certs().stranger_key() + " does not belong to client certificate " +
        certs().client_cert()}},
      {"unix socket",
       "/tmp/morvath-none.sock",
       [](config::TLS&) {},
       {"redis /tmp/morvath-none.sock: TLS needs a host:port address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Redis cfg = TlsConfig(certs(), c.addr);
    // Credentials are set in every case, including those that fail before a login could happen, so
    // the check for the password below always has something to look for.
    cfg.Username = "svc";
    cfg.Password = kSecret;
    c.change(*cfg.TLS);
    auto built = NewRedisDB(cfg);
    // An unexpected success is recorded without ending the test. The client is released and the
    // loop goes on, because there is no error text to examine.
    if (built.has_value()) {
      built->release();
      ADD_FAILURE() << "connected";
      continue;
    }
    const std::string& text = built.error().Text();
    // The search for each part starts behind the previous one, so the parts must appear in order.
    // "TLS read: " has to come before "certificate required", with any text between them.
    std::size_t from = 0;
    for (const std::string& part : c.wanted) {
      const std::size_t found = text.find(part, from);
      EXPECT_NE(found, std::string::npos) << "wanted \"" << part << "\" in \"" << text << "\"";
      // A part that was not found leaves the position as it is, so the next part is still looked
      // for and reported on its own.
      if (found != std::string::npos) from = found + part.size();
    }
    // "PRIVATE KEY" is the marker in the header of a PEM key, so this catches key material copied
    // into the error.
    EXPECT_THAT(text, AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr("PRIVATE KEY"))));
  }
}

TEST_F(RedisTlsTest, PlainServerLeavesTheHelloUnansweredAndTheTimeOutSaysSo) {
  // A plain Redis reads the hello as the start of an inline command and waits for the rest.
  // NewRedisDB meets the same at its 10-second limit, after its retries; a connection of
  // its own with a 1-second limit shows the text.
  PrivateRedis plain;
  ASSERT_TRUE(plain.ready()) << plain.Output();
  auto link = std::make_shared<internal::TlsClient>();
  // No client certificate is loaded. It makes no difference here, because the plain server never
  // gets as far as asking for one.
  auto ctx = tls::NewClientContext({.ca_file = certs().ca(), .cert_file = "", .key_file = ""});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  link->ctx = std::move(*ctx);
  auto conn =
      internal::Conn::Dial(Context(), plain.Addr(), internal::DialSettings{.password = kSecret, .tls = link}, 1000ms);
  ASSERT_FALSE(conn.has_value());
  // The whole text is compared, so it also shows that the password given to Dial is not in it.
  EXPECT_EQ(
      conn.error().Text(),
      "redis " + plain.Addr() + ": TLS handshake: i/o timeout, no answer to the TLS hello (is TLS on at this port?)");
}

TEST_F(RedisTlsTest, AclUserAuthenticatesOverTlsAndPlainTcp) {
  TlsRedis tls_server(certs(), PickFreePort());
  ASSERT_TRUE(tls_server.ready()) << tls_server.Output();
  PrivateRedis plain;
  ASSERT_TRUE(plain.ready()) << plain.Output();
  // The rule ">" adds a password, "~app:*" limits the keys and "+@all" permits every command. A
  // refusal further down can therefore only be due to the key.
  const internal::Args add_user = {"ACL",    "SETUSER", "morvath-app", "on", std::string(">") + kSecret,
                                   "~app:*", "+@all"};
  EXPECT_EQ(ReplyText(TlsRaw(certs(), tls_server.Addr(), add_user)), "OK");
  EXPECT_EQ(::morvath::redisdb::testing::RawText(plain.Addr(), add_user), "OK");

  for (bool over_tls : {true, false}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    // The order matters: TlsConfig replaces the whole configuration, so the user name and password
    // have to be set after it.
    config::Redis cfg;
    cfg.Addrs = {plain.Addr()};
    if (over_tls) cfg = TlsConfig(certs(), tls_server.Addr());
    cfg.Username = "morvath-app";
    cfg.Password = kSecret;
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    Released client{*built};
    Context ctx;
    auto pipe = client->Pipeline();
    // WHOAMI shows which user the server sees. A login that fell back to the default user would
    // answer "default" here.
    pipe->Do({"ACL", "WHOAMI"});
    pipe->Do({"SET", "app:k", "1"});
    pipe->Do({"SET", "other:k", "1"});  // outside the user's keys
    auto replies = pipe->Exec(ctx);
    ASSERT_TRUE(replies.has_value()) << replies.error().Text();
    ASSERT_EQ(replies->size(), 3u);
    EXPECT_EQ((*replies)[0].value_or(Value()), Value("morvath-app"));
    EXPECT_EQ((*replies)[1].value_or(Value()), Value("OK"));
    // The forbidden key fails in its own entry, while the commands before it in the same pipeline
    // keep their results.
    ASSERT_FALSE((*replies)[2].has_value());
    EXPECT_THAT((*replies)[2].error().Text(), HasSubstr("NOPERM"));

    // The wrong password begins with the right one, so the search for kSecret would find either of
    // them in the error text.
    cfg.Password = std::string(kSecret) + "-wrong";
    auto refused = NewRedisDB(cfg);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Text(), AllOf(HasSubstr("WRONGPASS"), Not(HasSubstr(kSecret))));
  }
}

TEST_F(RedisTlsTest, RestartedServerIsReachedAgainWithTheSameVerification) {
  const int port = PickFreePort();
  auto server = std::make_unique<TlsRedis>(certs(), port);
  ASSERT_TRUE(server->ready()) << server->Output();
  config::Redis cfg = TlsConfig(certs(), server->Addr());
  cfg.PoolSize = 1;  // the one pooled connection is the one the restart breaks
  auto built = NewRedisDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  Released client{*built};
  Context ctx;
  ASSERT_EQ(client->Set(ctx, "before", Value("1"), 0ms).value_or("?"), "OK");

  // The old server has to be gone before the new one starts, since both use the same port.
  // Assigning the new one directly would start it while the old one still held the port.
  server.reset();
  server = std::make_unique<TlsRedis>(certs(), port);
  ASSERT_TRUE(server->ready()) << server->Output();
  // The broken connection fails once; the retry dials and verifies anew.
  EXPECT_EQ(client->Set(ctx, "after", Value("2"), 0ms).value_or("?"), "OK");
  // The servers run without persistence, so the key "before" did not survive the restart. The test
  // reads just what it wrote to the new server.
  EXPECT_EQ(client->Get(ctx, "after").value_or("?"), "2");

  // The same port now served with a certificate of another authority: refused on redial.
  server.reset();
  server = std::make_unique<TlsRedis>(
      certs(), port, ServerSetup{.cert = certs().stranger_server_cert(), .key = certs().stranger_server_key()});
  ASSERT_TRUE(server->ready()) << server->Output();
  // The pooled connection ended with the old server, so this command needs a new one. The new
  // handshake meets a certificate from an authority the client does not trust.
  auto refused = client->Get(ctx, "after");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("redis " + server->Addr() + ": TLS handshake: certificate verify failed"));
}

// Three masters talking TLS on the cluster bus too, made with redis-cli.
class TlsCluster {
 public:
  // Each step that fails stores its reason in error_ and returns, with ready_ still false. Only
  // when all nodes report a working cluster does the last line set ready_, so tests check it
  // before using an address.
  explicit TlsCluster(const TestCerts& certs) : certs_(certs) {
    // env looks redis-cli up on PATH. The node addresses are added as the servers start, and the
    // options of the create command follow behind them.
    std::vector<std::string> create = {"/usr/bin/env", "redis-cli",         "--tls", "--cacert",         certs.ca(),
                                       "--cert",       certs.client_cert(), "--key", certs.client_key(), "--cluster",
                                       "create"};
    for (int i = 0; i < 3; ++i) {
      const std::string dir = certs.Path("node" + std::to_string(i));
      std::filesystem::create_directories(dir);
      // Each node has its own directory, so the three nodes.conf files stay apart. The bus port is
      // picked explicitly: by default Redis uses the client port plus 10000, which for a port such
      // as 60000 would exceed 65535.
      nodes_.push_back(std::make_unique<TlsRedis>(
          certs, PickFreePort(),
          ServerSetup{.extra = {"--cluster-enabled", "yes", "--cluster-port", std::to_string(PickFreePort()),
                                "--cluster-config-file", dir + "/nodes.conf", "--cluster-node-timeout", "5000",
                                "--tls-cluster", "yes", "--tls-replication", "yes", "--dir", dir}}));
      if (!nodes_.back()->ready()) {
        error_ = "node " + std::to_string(i) + " did not start: " + nodes_.back()->Output();
        return;
      }
      create.push_back(nodes_.back()->Addr());
    }
    // Without replicas the three nodes all become masters and share the slots. --cluster-yes
    // accepts the proposed layout, since nobody is there to confirm it.
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    Child cli(create);
    if (cli.ExitCode() != 0) {
      error_ = "redis-cli --cluster create: " + cli.Stdout() + cli.Stderr();
      return;
    }
    // Every node must see every slot served before the test starts.
    for (const auto& node : nodes_) {
      // Nodes learn of each other over the bus and may lag behind redis-cli, so each one is asked
      // on its own. After 200 pauses of 50 ms, about 10 seconds, the set-up gives up on that node.
      for (int tries = 0;; ++tries) {
        if (ReplyText(TlsRaw(certs_, node->Addr(), {"CLUSTER", "INFO"})).find("cluster_state:ok") !=
            std::string::npos) {
          break;
        }
        if (tries == 200) {
          error_ = node->Addr() + " never reached cluster_state:ok";
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    ready_ = true;
  }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  std::string Addr(int i) const { return nodes_[i]->Addr(); }

 private:
  // Kept as a reference, so the certificates must outlive the cluster. Those of the test suite do.
  const TestCerts& certs_;
  std::vector<std::unique_ptr<TlsRedis>> nodes_;
  bool ready_ = false;
  std::string error_;
};

TEST_F(RedisTlsTest, ClusterRunsCommandsOverTls) {
  TlsCluster cluster(certs());
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  // One seed; the other nodes are learnt from CLUSTER SLOTS by address, so the certificate
  // is checked for the name given here (and sent as SNI).
  config::Redis cfg = TlsConfig(certs(), cluster.Addr(0));
  cfg.Type = "cluster";
  cfg.TLS->ServerName = "localhost";
  auto built = NewRedisDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  Released client{*built};
  Context ctx;

  std::set<std::string> nodes_used;
  // NodeOf is not reached through Client, so the cluster class is needed. The cast also shows that
  // the type setting selected it.
  auto* cluster_client = dynamic_cast<RedisClusterClient*>(&*client);
  ASSERT_NE(cluster_client, nullptr);
  auto pipe = client->Pipeline();
  for (int i = 0; i < 30; ++i) {
    const std::string key = fmt::format("tls:{}", i);
    ASSERT_EQ(client->Set(ctx, key, Value(i), 0ms).value_or("?"), "OK") << key;
    // KeySlot turns the key into its slot number and NodeOf gives the address that serves it. A
    // failed lookup adds an empty name, which makes the comparison after the loop fail.
    nodes_used.insert(cluster_client->NodeOf(ctx, KeySlot(key)).value_or(""));
    // The GETs are just queued here, while the SETs run at once. By the time the pipeline is sent,
    // all 30 keys exist.
    pipe->Do({"GET", key});
  }
  // The keys must be spread over all three nodes. Otherwise the pipeline that follows would not
  // show that one Exec can serve several of them.
  EXPECT_EQ(nodes_used, (std::set<std::string>{cluster.Addr(0), cluster.Addr(1), cluster.Addr(2)}));
  auto replies = pipe->Exec(ctx);
  ASSERT_TRUE(replies.has_value()) << replies.error().Text();
  ASSERT_EQ(replies->size(), 30u);
  // The commands went to different nodes, yet reply i must belong to command i. Each value is its
  // own index, so a mix-up would be seen.
  for (int i = 0; i < 30; ++i) EXPECT_EQ((*replies)[i].value_or(Value()), Value(std::to_string(i))) << i;

  EXPECT_EQ(client->HSet(ctx, "tls:h", {Value("f"), Value("v")}).value_or(-1), 1);
  EXPECT_EQ(client->HGet(ctx, "tls:h", "f").value_or("?"), "v");
  auto script = client->Pipeline();
  // The hash is passed as a key of the script and not written into its text, because a cluster
  // routes EVAL by its declared keys.
  script->Do({"EVAL", "return redis.call('HGET', KEYS[1], 'f')", "1", "tls:h"});
  auto evaluated = script->Exec(ctx);
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().Text();
  EXPECT_EQ(evaluated->at(0).value_or(Value()), Value("v"));

  auto masters = client->DoOnMasters(ctx, {"PING"});
  ASSERT_TRUE(masters.has_value()) << masters.error().Text();
  std::set<std::string> pinged;
  for (const NodeReply& m : *masters) {
    EXPECT_EQ(m.reply.value_or(Value()), Value("PONG")) << m.addr;
    pinged.insert(m.addr);
  }
  // Both sets hold the three node addresses: one comes from the owners of the slots and the other
  // from the masters that answered PING.
  EXPECT_EQ(pinged, nodes_used);

  // A cluster client that trusts another authority is refused by the seed.
  cfg.TLS->CAFile = certs().other_ca();
  // The configuration is otherwise the one that just worked, so the changed CA file is the cause.
  // The error names the seed, the first address dialled.
  auto refused = NewRedisDB(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("redis " + cluster.Addr(0) + ": TLS handshake: certificate verify failed"));
}

}  // namespace
}  // namespace morvath::redisdb
