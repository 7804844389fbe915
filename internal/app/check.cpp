/*
 * Probes the outside services that the loaded configuration names and prints one line for each,
 * and moves the generation of the windows that a fleet shares. Check loads the configuration
 * first, because DependencyChecks reads the global config::C to build its list of steps. RunChecks
 * then starts each step on a thread of its own, all under one deadline, and prints the results in
 * list order. A step answers with an error or with a note, which may be empty. InvalidateWindows
 * takes the same route to the window store as the store's step does, through FleetPartsAlone,
 * which starts no heartbeat.
 */
#include "internal/app/check.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <poll.h>

#include <memory>
#include <optional>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/windows/assemble.h"
#include "service/api/config.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/client.h"
#include "service/util/mutex.h"
#include "service/util/netx/dial.h"
#include "service/util/textx/textx.h"
#include "service/util/tls/tls.h"

namespace morvath::app {
namespace {

using Clock = std::chrono::steady_clock;

// A built component, released as soon as it has answered.
template <class T>
Status ReleaseAfter(Result<Built<T>> built) {
  // A failed build carries only its error, so there is nothing to release on this path.
  if (!built) return Fail(built.error());
  if (built->release) built->release();
  return Ok();
}

// The note of an "ok" line for a TLS link.
std::string TlsNote(std::optional<std::chrono::system_clock::time_point> client,
                    std::optional<std::chrono::system_clock::time_point> server, bool client_known = true) {
  // The client certificate has three states: an end date, known to be absent, or not known
  // (client_known false), which adds nothing. With only a server date and client_known false, the
  // note reads "TLS, server certificate expires ...".
  std::string note = "TLS";
  if (client) {
    note += ", client certificate expires " + tls::FormatUTC(*client);
  } else if (client_known) {
    note += ", no client certificate";
  }
  if (server) note += ", server certificate expires " + tls::FormatUTC(*server);
  return note;
}

// "" for a plain Redis link, else its TLS note (the client certificate's end).
std::string RedisNote(const ::morvath::config::Redis& cfg) {
  if (!::morvath::config::TLSEnabled(cfg.TLS)) return "";
  std::optional<std::chrono::system_clock::time_point> client;
  if (!cfg.TLS->CertFile.empty()) {
    if (auto at = tls::CertificateExpiresAt(cfg.TLS->CertFile)) client = *at;
  }
  // No server date is passed, so the note speaks of the client side only.
  return TlsNote(client, std::nullopt);
}

// A step whose server answered when `st` is Ok, with `note`.
Result<std::string> Answered(Status st, std::string note = "") {
  // Callers build the note before this test, so on failure it is simply dropped in favour of the
  // error.
  if (!st) return Fail(st.error());
  return note;
}

// What one step's thread hands back.
class Outcome {
 public:
  // Result and flag change under one lock, so a waiter that sees done_ also sees the full result.
  void Set(Result<std::string> status) {
    MutexLock lock(mu_);
    status_ = std::move(status);
    done_ = true;
    cv_.NotifyAll();
  }
  // The step's result, or nullopt when `deadline` passed first.
  std::optional<Result<std::string>> WaitUntil(Clock::time_point deadline) {
    // The loop absorbs spurious wake-ups, and done_ is looked at once more after a timeout, so a
    // result that lands right at the deadline still counts. When the step has already finished,
    // its result is returned without waiting, even if the deadline is long past.
    MutexLock lock(mu_);
    while (!done_) {
      if (!cv_.WaitUntil(lock, deadline) && !done_) return std::nullopt;
    }
    return status_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  Result<std::string> status_ ABSL_GUARDED_BY(mu_);
  // Tells a finished step from one still running; status_ means nothing until this is true.
  bool done_ ABSL_GUARDED_BY(mu_) = false;
};

// Builds fleet mode's parts without a heartbeat: the windows' own client, or a client of
// the service's Redis that is released with them.
Result<Built<windows::FleetParts>> FleetPartsAlone(const config::Config& c) {
  // Stays empty when the windows have a Redis of their own; the tests further down rely on that.
  ReleaseFunc release_service;
  std::shared_ptr<redisdb::Client> service_redis;
  if (!c.Windows.Redis) {
    auto redis = redisdb::NewRedisDB(c.Redis);
    if (!redis) return Fail(redis.error());
    service_redis = redis->component;
    release_service = std::move(redis->release);
  }
  auto parts = windows::NewFleetParts(c.Windows, std::move(service_redis), /*start_heartbeat=*/false);
  if (!parts) {
    // Without parts there is no release function to carry the service's client, so it is let go
    // here.
    if (release_service) release_service();
    return Fail(parts.error());
  }
  if (release_service) {
    // The parts go first because they may still use the service's client, which is released after
    // them. The old release function is moved into the lambda before the lambda takes its place.
    parts->release = [inner = std::move(parts->release), release_service] {
      inner();
      release_service();
    };
  }
  return parts;
}

// What a heartbeat reads, without writing: every master's INFO and the coordination hash.
Status TryWindowStore(const Context& ctx, const windows::FleetParts& parts) {
  // Failure shows at two levels: the call as a whole, or the reply of a single master. Both must
  // be tested, and one bad master fails the step under its own address.
  auto masters = parts.redis->DoOnMasters(ctx, {"INFO", "server"});
  if (!masters) return Fail(masters.error());
  for (const auto& node : *masters) {
    if (!node.reply) return Failf("INFO of {}: {}", node.addr, node.reply.error().Text());
  }
  auto gen = parts.redis->HGet(ctx, parts.fleet->Key(), "gen");
  // A nil reply is accepted: the server answered, and the hash just holds no generation yet.
  if (!gen && !redisdb::IsNil(gen.error())) return Failf("read {}: {}", parts.fleet->Key(), gen.error().Text());
  return Ok();
}

// The first address that is set wins: Host, then Services.Core, then the built-in default.
std::string CoreAddress(const api::Config& cfg) {
  if (!cfg.Host.empty()) return cfg.Host;
  if (!cfg.Services.Core.empty()) return cfg.Services.Core;
  return api::kDefaultCoreAddr;
}

}  // namespace

namespace {

// Splits at the last colon, so an IPv6 address in brackets keeps its own colons: "[::1]:443" gives
// host "[::1]" and port "443", and the brackets are then removed to leave "::1". The host is
// handed out before dialling, so host_out is filled even when the connection fails.
Result<netx::UniqueFd> DialAddress(const Context& ctx, const std::string& address, std::string* host_out) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Failf("address {} has no port", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host_out != nullptr) *host_out = host;
  auto fd = netx::Dial(ctx, host, port);
  if (fd) return std::move(*fd);
  switch (fd.error().kind) {
    case netx::DialError::Kind::kResolve:
      return Failf("resolve {}: {}", address, fd.error().reason);
    case netx::DialError::Kind::kTimeout:
      return Failf("connect {}: no answer before the deadline", address);
    case netx::DialError::Kind::kCancelled:
      return Failf("connect {}: {}", address, CanceledError().Text());
    case netx::DialError::Kind::kConnect:
      break;
  }
  return Failf("connect {}: {}", address, fd.error().reason);
}

}  // namespace

// Success means only that the connection was made; no data is sent over it.
Status DialTCP(const Context& ctx, const std::string& address) {
  // Connected and closed again at once.
  auto fd = DialAddress(ctx, address, nullptr);
  if (!fd) return Fail(fd.error());
  return Ok();
}

// Dials, completes a TLS handshake and returns the end of the server certificate's validity. Every
// early return frees what was opened, since the socket and the SSL object are held by owning
// types.
Result<std::chrono::system_clock::time_point> HandshakeTLS(const Context& ctx, const std::string& address,
                                                           const std::string& ca_file) {
  std::string host;
  auto fd = DialAddress(ctx, address, &host);
  if (!fd) return Fail(fd.error());
  auto tls_ctx = tls::NewClientContext({.ca_file = ca_file, .cert_file = "", .key_file = ""});
  if (!tls_ctx) return Failf("connect {}: TLS: {}", address, tls_ctx.error().Text());
  tls::SslPtr ssl(SSL_new(tls_ctx->get()));
  if (!ssl) return Failf("connect {}: TLS: {}", address, tls::TakeErrorText());
  // Set before SSL_connect, since the peer's certificate is verified during the handshake. The
  // host is the one without port or brackets.
  if (auto st = tls::ExpectPeer(ssl.get(), host); !st) return Failf("connect {}: TLS: {}", address, st.error().Text());
  // SSL_set_fd does not take over the descriptor: it stays with fd, which is declared earlier and
  // so outlives ssl.
  SSL_set_fd(ssl.get(), fd->get());
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could make
    // a mere WANT_READ look like a failure.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return Failf("connect {}: TLS handshake: {}", address, tls::FailureText(ssl.get(), err));
    }
    // Waits for the one direction that OpenSSL asked for; a handshake may need either at any
    // point.
    pollfd p{fd->get(), static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.DeadlineOr() - std::chrono::steady_clock::now());
    // Waits in slices of at most 1000 ms: with 2500 ms left, up to 1000, 1000 and 500, with the
    // handshake tried again after each. The time left is tested first, so poll never gets a
    // negative timeout, which would mean no limit. A poll that fails with time left, as on a
    // signal, goes round again.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0) {
      if (ctx.Done() || left.count() <= 0)
        return Failf("connect {}: TLS handshake: no answer before the deadline", address);
    }
  }
  // Borrowed from ssl: it must not be freed here and is valid only while ssl lives.
  X509* cert = SSL_get0_peer_certificate(ssl.get());
  if (cert == nullptr) return Failf("connect {}: TLS handshake: the server showed no certificate", address);
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
    return Failf("connect {}: TLS: unreadable end of the server certificate", address);
  }
  SSL_shutdown(ssl.get());
  // The broken-down time is in UTC, so timegm converts it; mktime would shift it by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Lists the steps without running them; the probes start when RunChecks calls them. Each lambda
// holds copies of its settings, because its thread may still be running after the list is gone.
std::vector<CheckStep> DependencyChecks() {
  const auto& c = config::C;
  std::vector<CheckStep> steps;
  // The label is printed, so the password in the URI is masked first.
  steps.push_back({fmt::format("mongodb (mongo.addr={})", config::MaskURIPassword(c.Mongo.Addr)),
                   [cfg = c.Mongo](const Context& ctx) -> Result<std::string> {
                     // NewMongoDB pings the server once it has built the pool.
                     return Answered(ReleaseAfter(mongodb::NewMongoDB(cfg)));
                   }});
  steps.push_back({fmt::format("redis (redis.addrs={})", fmt::join(c.Redis.Addrs, ",")),
                   [cfg = c.Redis](const Context& ctx) -> Result<std::string> {
                     // NewRedisDB sends PING to the server (every node of a cluster).
                     return Answered(ReleaseAfter(redisdb::NewRedisDB(cfg)), RedisNote(cfg));
                   }});
  const bool rabbit = mq::IsRabbit(c.MQ.MQType);
  steps.push_back({rabbit ? fmt::format("rabbitmq (rabbitmq.host={}:{})", c.RabbitMQ.Host, c.RabbitMQ.Port)
                          : fmt::format("mqtt (mqtt.host={}:{})", c.MQTT.Host, c.MQTT.Port),
                   [mq_cfg = c.MQ, mqtt = c.MQTT, rabbitmq = c.RabbitMQ](const Context& ctx) -> Result<std::string> {
                     // The connection only: NewMQ subscribes to nothing (the service's ReceiveData does).
                     auto built = mq::NewMQ(mq_cfg, mqtt, rabbitmq, nullptr);
                     if (!built) return Fail(built.error());
                     std::string note;
                     // The TLS details come from the component, so they are read before it is
                     // released.
                     if (auto shown = built->component->Tls()) {
                       note = TlsNote(shown->client_cert_expires, shown->server_cert_expires);
                     }
                     if (built->release) built->release();
                     return note;
                   }});
  steps.push_back({fmt::format("zeebe (zeebe.gatewayaddress={})", c.Zeebe.GatewayAddress),
                   [cfg = c.Zeebe](const Context& ctx) -> Result<std::string> {
                     auto built = zeebe::NewZeebe(cfg);
                     if (!built) return Fail(built.error());
                     // The answer is kept while the client is released, so the release happens
                     // whether or not the gateway replied.
                     auto topology = built->component->Topology(ctx);
                     if (built->release) built->release();
                     if (!topology) return Fail(topology.error());
                     return std::string();
                   }});
  const std::string core = CoreAddress(c.API);
  steps.push_back({fmt::format("core service ({}={})", c.API.Host.empty() ? "api.services.core" : "api.host", core),
                   [core, https = textx::EqualFold(c.API.Schema, "https"),
                    ca_file = c.API.CAFile](const Context& ctx) -> Result<std::string> {
                     if (!https) return Answered(DialTCP(ctx, core));
                     auto ends = HandshakeTLS(ctx, core, ca_file);
                     if (!ends) return Fail(ends.error());
                     // HandshakeTLS reports only the server's date, so client_known is false to
                     // keep "no client certificate" out of the note.
                     return TlsNote(std::nullopt, *ends, /*client_known=*/false);
                   }});
  // Unusable window settings become a step that always fails, so they are printed among the other
  // results and fail the whole check. In memory mode no step is added.
  auto fleet_mode = windows::FleetMode(c.Windows);
  if (!fleet_mode) {
    steps.push_back(
        {"window store", [error = fleet_mode.error()](const Context&) -> Result<std::string> { return Fail(error); }});
  } else if (*fleet_mode) {
    auto settings = windows::ReadFleetSettings(c.Windows);
    if (!settings) {
      steps.push_back(
          {"window store", [error = settings.error()](const Context&) -> Result<std::string> { return Fail(error); }});
    } else {
      steps.push_back({fmt::format("window store: {}", windows::Describe(*settings, c.Redis)),
                       [c](const Context& ctx) -> Result<std::string> {
                         auto parts = FleetPartsAlone(c);
                         if (!parts) return Fail(parts.error());
                         // The status is held until the parts are released, on success and failure
                         // alike.
                         Status st = TryWindowStore(ctx, parts->component);
                         parts->release();
                         return Answered(std::move(st));
                       }});
    }
  }
  return steps;
}

// The steps run side by side against one deadline, so with a limit of 10 s six silent services
// cost about 10 s together, not 60. True only when every step passed.
bool RunChecks(const std::vector<CheckStep>& steps, std::chrono::milliseconds limit, std::FILE* out) {
  const auto deadline = Clock::now() + limit;
  const Context ctx = Context::Background().WithDeadline(deadline);
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (const auto& step : steps) {
    // Shared with the detached thread, which may still call Set after this function has returned.
    auto outcome = std::make_shared<Outcome>();
    outcomes.push_back(outcome);
    try {
      // Detached: a step that does not let go by its deadline is left behind.
      std::thread([run = step.run, ctx, outcome] { outcome->Set(run(ctx)); }).detach();
    } catch (const std::system_error& e) {
      // A step whose thread could not start gets its failure at once, so the loop below does not
      // wait for it.
      outcome->Set(Failf("start a thread: {}", e.what()));
    }
  }
  bool all_ok = true;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A slow step holds back the lines after it, but not their work: once the deadline has passed,
    // later steps that finished are still reported with their results.
    std::optional<Result<std::string>> status = outcomes[i]->WaitUntil(deadline);
    std::string reason;
    std::string verdict = "ok";
    if (!status) {
      // The limit is shown in seconds with its fraction: 1500 ms gives "no answer within 1.5s".
      reason = fmt::format("no answer within {}s", std::chrono::duration<double>(limit).count());
    } else if (!*status) {
      reason = status->error().Text();
    } else if (!(*status)->empty()) {
      verdict = fmt::format("ok ({})", **status);
    }
    // An empty reason marks a step that passed.
    all_ok = all_ok && reason.empty();
    std::fputs(fmt::format("{}: {}\n", steps[i].label, reason.empty() ? verdict : reason).c_str(), out);
    std::fflush(out);
  }
  return all_ok;
}

// Returns 0 when every step passed, else 1; warnings are printed but do not change the result.
int Check(const std::string& path, std::FILE* out, std::chrono::milliseconds limit) {
  config::MustLoad(path);
  std::fputs(fmt::format("configuration {}: loaded\n", config::LoadedFile()).c_str(), out);
  if (auto warning = config::LoadedWarning(); !warning.empty()) {
    std::fputs(fmt::format("warning: {}\n", warning).c_str(), out);
  }
  // Errors in these settings are passed over here, because DependencyChecks reports them as a
  // failed "window store" step.
  if (auto fleet_mode = windows::FleetMode(config::C.Windows); fleet_mode && *fleet_mode) {
    if (auto settings = windows::ReadFleetSettings(config::C.Windows); settings && !settings->warning.empty()) {
      std::fputs(fmt::format("warning: {}\n", settings->warning).c_str(), out);
    }
  }
  std::fflush(out);
  return RunChecks(DependencyChecks(), limit, out) ? 0 : 1;
}

Status InvalidateWindows(const std::string& path, std::FILE* out, std::chrono::milliseconds limit) {
  config::MustLoad(path);
  const auto& c = config::C;
  auto fleet_mode = windows::FleetMode(c.Windows);
  if (!fleet_mode) return Fail(fleet_mode.error());
  // Memory mode is reported as an error rather than as a success that did nothing.
  if (!*fleet_mode) {
    return Fail(
        "--invalidate-windows: the windows are kept in each instance's memory (windows.store is not redis); "
        "there is nothing shared to invalidate");
  }
  auto parts = FleetPartsAlone(c);
  if (!parts) return Fail(parts.error().Wrap("--invalidate-windows: "));
  // Taken now because it reads the parts, which are released before the messages below are
  // written.
  const std::string where = windows::Describe(parts->component.settings, c.Redis);
  // The limit starts here and covers only this call, not the building of the parts above.
  auto gen = parts->component.fleet->MoveGeneration(Context::Background().WithTimeout(limit));
  parts->release();
  if (!gen) return Fail(gen.error().Wrap(fmt::format("--invalidate-windows: {}: ", where)));
  std::fputs(fmt::format("windows invalidated: {}, generation {}\n", where, *gen).c_str(), out);
  std::fflush(out);
  return Ok();
}

}  // namespace morvath::app
