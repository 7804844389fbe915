// The admin listener on 127.0.0.1, exercised with a real HTTP(S) client.
#include "service/admin/admin.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "service/util/json/json.h"

namespace morvath::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A port nobody listens on right now (the kernel's pick for a socket closed at once).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // The order matters: getsockname can only report the kernel's pick once bind, given port 0, has
  // assigned one. If either call fails the result is -1, a port that NewServer refuses as
  // negative, so the failure shows up in the test's output.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  // sin_port is in network byte order. Port 8080 is stored as bytes 1F 90 and would read as 36895
  // on a little-endian machine without the conversion.
  return ntohs(addr.sin_port);
}

// The port is free only at the moment of the call, which is why Listener replaces it when the
// server cannot be built.
config::HTTP LocalConfig() {
  config::HTTP cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = FreePort();
  return cfg;
}

// A server on 127.0.0.1, released at the end of the test.
struct Listener {
  // Shared with the server, so a test can bump a counter here and read it back through /metrics.
  std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
  std::shared_ptr<Server> server;
  ReleaseFunc release;

  // A constructor cannot use ASSERT macros, so a failure is recorded and `server` stays null. Each
  // test therefore asserts `l.server` before touching it.
  explicit Listener(config::HTTP cfg = LocalConfig()) {
    // Another process may take the free port before we bind it: try a few.
    std::string last_error;
    // Up to five attempts, each after the first on a newly picked port and with the rest of the
    // configuration unchanged. Any error leads to another attempt, so a lasting one is reported
    // only after the fifth, with the text of the last.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
      auto built = NewServer(cfg, metrics, "9.9.9-test");
      if (built) {
        server = built->component;
        release = built->release;
      } else {
        last_error = built.error().Text();
        cfg.Port = FreePort();
      }
    }
    if (!server) ADD_FAILURE() << last_error;
  }
  ~Listener() {
    // Empty when no server was built. A test may already have called it, which relies on release
    // being repeatable.
    if (release) release();
  }
  // Asks the server for its port, since a retry may have moved it from the one first configured.
  // The 10 s read timeout is well above the 1 s limit of a check, so a hanging probe comes back as
  // a 503 and not as a client error.
  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", server->Port());
    cli.set_read_timeout(std::chrono::seconds(10));
    return cli;
  }
};

// `status` stays 0 when no answer came, and `body` stays a default Value when the text was not
// JSON; `text` keeps the raw answer for failure messages.
struct Reply {
  int status = 0;
  Value body;
  std::string text;
};

// Returns a value, so it records failures without ending the test. The caller goes on with status
// 0 after a failed request, which its own expectations then reject too.
Reply GetReady(const Listener& l) {
  auto cli = l.Client();
  auto res = cli.Get("/readyz");
  if (!res) {
    ADD_FAILURE() << "GET /readyz: " << httplib::to_string(res.error());
    return {};
  }
  Reply r{res->status, {}, res->body};
  auto v = json::Parse(res->body);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << res->body;
  } else {
    r.body = *v;
  }
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  return r;
}

// `calls` is kept as a raw pointer, so the counter must live as long as the check can run. It is
// atomic because the check runs on a server thread while the test reads it.
Check OkCheck(std::string name, std::atomic<int>* calls = nullptr) {
  return {std::move(name), [calls](const Context&) -> Status {
            if (calls != nullptr) ++*calls;
            return Ok();
          }};
}

TEST(AdminTest, HealthzAnswersOkWithoutChecks) {
  Listener l;
  ASSERT_TRUE(l.server);
  EXPECT_GT(l.server->Port(), 0);
  EXPECT_FALSE(l.server->Tls());
  auto cli = l.Client();
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
}

TEST(AdminTest, ReadyzStartsAsStartingThenFollowsTheChecks) {
  Listener l;
  ASSERT_TRUE(l.server);
  auto r = GetReady(l);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Value({{"status", "starting"}}));

  l.server->SetChecks({OkCheck("redis"), OkCheck("gateway")});
  r = GetReady(l);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Value({{"redis", "ok"}, {"gateway", "ok"}}));
}

TEST(AdminTest, AFailingCheckNamesItsReason) {
  Listener l;
  ASSERT_TRUE(l.server);
  // One failing check is enough for a 503, yet the passing ones are still listed.
  l.server->SetChecks({OkCheck("redis"), Check{"mongodb", [](const Context&) -> Status {
                                                 return Fail("server selection error: connection refused");
                                               }}});
  auto r = GetReady(l);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Value({{"redis", "ok"}, {"mongodb", "server selection error: connection refused"}}));
}

TEST(AdminTest, ProbeGetsAOneSecondDeadline) {
  Listener l;
  ASSERT_TRUE(l.server);
  std::mutex mu;
  std::optional<std::chrono::steady_clock::duration> left;
  l.server->SetChecks({Check{"deadline", [&](const Context& ctx) -> Status {
                               std::lock_guard lock(mu);
                               // Measured inside the probe, as time left at that moment: slightly
                               // under 1 s is expected. Without a deadline `left` stays empty and
                               // the test stops at has_value.
                               if (auto d = ctx.Deadline()) left = *d - std::chrono::steady_clock::now();
                               return Ok();
                             }}});
  EXPECT_EQ(GetReady(l).status, 200);
  std::lock_guard lock(mu);
  ASSERT_TRUE(left.has_value());
  EXPECT_LE(*left, std::chrono::seconds(1));
  EXPECT_GT(*left, std::chrono::seconds(0));
}

// A probe that sleeps 5 s unless let go earlier, counting its calls.
struct HangingProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  bool returned = false;
  std::atomic<int> calls{0};

  // Returns Ok whether let go or timed out. `returned` is set under the lock before notifying, so
  // LetGoAndWait cannot miss it.
  Status Run() {
    ++calls;
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return let_go; });
    returned = true;
    cv.notify_all();
    return Ok();
  }
  // Needs a Run that has begun or will begin, or it waits forever. If Run has already ended by its
  // 5 s limit, `returned` is true and this returns at once. Both directions share one condition
  // variable, each side waiting on its own flag.
  void LetGoAndWait() {
    std::unique_lock lock(mu);
    let_go = true;
    cv.notify_all();
    cv.wait(lock, [&] { return returned; });
  }
};

TEST(AdminTest, AHangingProbeTimesOutAndIsNotStartedAgainWhileItRuns) {
  // Declared before the listener so that it is destroyed after it: the check holds a reference to
  // the probe.
  HangingProbe probe;
  Listener l;
  ASSERT_TRUE(l.server);
  l.server->SetChecks({OkCheck("redis"), Check{"broker", [&](const Context&) { return probe.Run(); }}});

  // Even if each request waits the full 1 s, the three take about 3 s, less than the probe's 5 s,
  // so the first run is still hanging at the third request.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = GetReady(l);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Value({{"redis", "ok"}, {"broker", "check timed out after 1s"}}));
  }
  EXPECT_EQ(probe.calls.load(), 1);

  // Once it has returned (and its result is stored), that fresh result answers without a
  // new run.
  probe.LetGoAndWait();
  // LetGoAndWait sees the flag set just before Run returns, and the server stores the result a
  // little later. The loop bridges that gap with up to 200 requests 5 ms apart, the first one
  // without a pause.
  Reply r;
  for (int i = 0; i < 200 && r.status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = GetReady(l);
  }
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, Value({{"redis", "ok"}, {"broker", "ok"}}));
  EXPECT_EQ(probe.calls.load(), 1);
}

TEST(AdminTest, ResultsAreReusedForTwoSecondsThenRefreshed) {
  Listener l;
  ASSERT_TRUE(l.server);
  std::atomic<int> calls{0};
  l.server->SetChecks({OkCheck("redis", &calls)});
  EXPECT_EQ(GetReady(l).status, 200);
  EXPECT_EQ(GetReady(l).status, 200);
  EXPECT_EQ(calls.load(), 1);

  // 100 ms past the two seconds of reuse, so the third request must run the check again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(GetReady(l).status, 200);
  EXPECT_EQ(calls.load(), 2);
}

TEST(AdminTest, DrainingAnswersUnavailable) {
  Listener l;
  ASSERT_TRUE(l.server);
  l.server->SetChecks({OkCheck("redis")});
  EXPECT_EQ(GetReady(l).status, 200);
  // The passing result just obtained is still fresh enough for reuse, so the 503 below shows that
  // draining takes precedence over it.
  l.server->SetDraining();
  auto r = GetReady(l);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Value({{"status", "draining"}}));
  // Liveness is unaffected.
  auto cli = l.Client();
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(AdminTest, MetricsServesTheSharedMetrics) {
  Listener l;
  ASSERT_TRUE(l.server);
  l.metrics->jobs_activated.Inc(3);
  auto cli = l.Client();
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_THAT(res->body, HasSubstr("morvath_build_info{version=\"9.9.9-test\"} 1\n"));
  EXPECT_THAT(res->body, HasSubstr("# TYPE morvath_jobs_activated_total counter\n"));
#if MORVATH_METRICS_COUNTING
  // The value is expected only in builds that count; the TYPE line above is served either way. The
  // leading newline ties the match to the start of a line.
  EXPECT_THAT(res->body, HasSubstr("\nmorvath_jobs_activated_total 3\n"));
#endif
}

TEST(AdminTest, ReleaseStopsTheListenerAndIsIdempotent) {
  Listener l;
  ASSERT_TRUE(l.server);
  l.server->SetChecks({OkCheck("redis")});
  EXPECT_EQ(GetReady(l).status, 200);
  l.release();
  // With the destructor's call, release runs three times in this test.
  l.release();
  auto cli = l.Client();
  auto res = cli.Get("/healthz");
  EXPECT_FALSE(res);
  // The setters still work on a released server.
  l.server->SetChecks({OkCheck("mongodb")});
  l.server->SetDraining();
}

TEST(AdminTest, PortZeroServesNothing) {
  config::HTTP cfg;
  // Here port 0 means no listener, not a port picked by the kernel, and the metrics may be null.
  // Setters and release must still work, so callers need no special case.
  cfg.Port = 0;
  auto built = NewServer(cfg, nullptr, "v");
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->component->Port(), 0);
  built->component->SetChecks({OkCheck("redis")});
  built->component->SetDraining();
  built->release();
  built->release();
}

TEST(AdminTest, FactoryErrors) {
  // Another listener holds this port (with the library's default socket options).
  struct Other {
    // Members are initialised in this order: the port is bound before the thread starts to serve
    // it. The constructor then waits for the serving loop, so that stop() in the destructor finds
    // it running and join() can return.
    httplib::Server server;
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread{[this] { server.listen_after_bind(); }};
    Other() {
      while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Other() {
      server.stop();
      thread.join();
    }
  } other;
  const int taken = other.port;
  ASSERT_GT(taken, 0);

  struct Case {
    std::string name;
    config::HTTP cfg;
    std::string want;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  auto cfg = [](int64_t port, std::string cert, std::string key) {
    config::HTTP c;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.CertFile = std::move(cert);
    c.KeyFile = std::move(key);
    return c;
  };
  // Port 0 alone builds without error, so the failure comes from the field under test. It also
  // shows that settings are checked even when nothing would be served.
  config::HTTP negative_shutdown = cfg(0, "", "");
  negative_shutdown.ShutdownTimeout = -1;
  const std::vector<Case> cases = {
      {"negative port", cfg(-1, "", ""), "admin listener (http.port=-1): port must not be negative"},
      {"cert without key", cfg(0, "/tmp/cert.pem", ""),
       "admin listener (http.certfile/http.keyfile): both or neither must be set"},
      {"key without cert", cfg(0, "", "/tmp/key.pem"),
       "admin listener (http.certfile/http.keyfile): both or neither must be set"},
      {"negative shutdown timeout", negative_shutdown,
       "admin listener (http.shutdowntimeout=-1): must not be negative"},
      {"port in use", cfg(taken, "", ""),
       "admin listener (http.host=127.0.0.1, http.port=" + std::to_string(taken) + "): cannot bind: ", true},
      {"missing certificate files", cfg(FreePort(), "/nonexistent/cert.pem", "/nonexistent/key.pem"),
       "admin listener (http.certfile=/nonexistent/cert.pem, http.keyfile=/nonexistent/key.pem): cannot load the "
       "certificate or key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = NewServer(c.cfg, nullptr, "v");
    ASSERT_FALSE(built);
    // The bind error ends in a reason that is not fixed here, so only its start is compared, plus
    // the fact that something follows.
    if (c.prefix) {
      EXPECT_THAT(built.error().Text(), StartsWith(c.want));
      EXPECT_GT(built.error().Text().size(), c.want.size());  // a reason follows
    } else {
      EXPECT_EQ(built.error().Text(), c.want);
    }
  }
}

TEST(AdminTest, HttpsWithASelfSignedCertificate) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("morvath-admin-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // -nodes leaves the key unencrypted, so neither this command nor the server needs a pass phrase.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                          "' -out '" + cert + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  config::HTTP cfg = LocalConfig();
  cfg.CertFile = cert;
  cfg.KeyFile = key;
  {
    Listener l(cfg);
    ASSERT_TRUE(l.server);
    EXPECT_TRUE(l.server->Tls());
    httplib::SSLClient cli("127.0.0.1", l.server->Port());
    // The certificate is self-signed, so no authority the client knows could vouch for it; this
    // test is about serving TLS, not about trust.
    cli.enable_server_certificate_verification(false);
    auto res = cli.Get("/healthz");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");

    // Plain HTTP gets no answer from the TLS listener.
    auto plain = l.Client();
    auto bad = plain.Get("/healthz");
    // Both outcomes count: a connection that fails outright, or an answer other than 200.
    EXPECT_TRUE(!bad || bad->status != 200);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvath::admin
