// MQTT 3.1.1 transport over libmosquitto.
//
// Client options: the library's own client id (a random "auto-…" id; libmosquitto does
// not send an empty one) with a clean session; user name and password only when the user
// name is not empty; keep-alive 60 s; protocol 3.1.1 only; QoS 0 without retain; SOCKS5
// through all_proxy when it is set. The first connect is not retried: its outcome (CONNACK
// or network error) is reported, and NewMQTT waits at most 20 s for it.
//
// A lost connection, without `reconnect`: ends the process through Fatalf ("MQTT Lost错误:
// …"); up to that point broker_connected, Subscribed() and the state listener follow it
// (the listener is told of the loss before the process ends). libmosquitto's own loop runs
// the connection; its reconnect delays (doubling up to 10 minutes) never come into play: a
// failed first connect is released and a loss ends the process.
//
// With `reconnect`: the loss is logged at once at error level with the same text
// ("MQTT Lost错误: …"), every send waiting for an answer fails, new sends fail at once with
// "mqtt: not connected: <why>", and the state listener is told that consumption ended. This
// transport's own network thread then dials the broker again after waits of 1 s doubling up
// to 30 s, each shortened at random by up to a quarter (backoff.h); every failed attempt is
// logged. Once the broker accepts, every subscription is made again (the session is clean)
// and the listener is told of the recovery, with the outage's length, when the broker has
// acknowledged them. Messages sent while nothing consumed are not delivered later. The
// release cuts a wait short and returns within about a second and a quarter whatever the
// broker does (a host name lookup in progress is waited for).
//
// Subscription state: consuming while connected with at least one subscription the broker
// acknowledged (SUBACK) and not since ended by UnSubscription. The state is updated, and the
// listener called, on the network thread when the broker's answers and the loss arrive.
//
// Shared subscriptions: a filter "$share/<group>/<filter>" is subscribed as given (the broker
// deals each message to one member of the group) and receives the topics of <filter>.
// SetDeliveries(false) unsubscribes every filter, keeping them to subscribe again with
// SetDeliveries(true); a reconnect meanwhile does not subscribe.
//
// Threads: one network thread (libmosquitto's, or this transport's own with `reconnect`)
// reads and writes the socket, runs the callbacks and calls the handlers: each received
// message is handed to the handler of every matching subscription, one after another, with
// the topic and the payload as received (nothing is copied or queued here). The thread sends
// the keep-alive pings too, so handlers must return promptly: a handler that holds it holds
// every message and the connection's keep-alive with it.
//
// TLS (`mqtt.tls` enabled): libmosquitto runs TLS over its own socket with a context made
// here (tls.h: TLS 1.2 at least, the server's certificate verified against the CA file or
// the system's store, the client certificate sent when given). The server's certificate
// must name `servername`, or the host when it is empty (an IP address among its IP
// entries); a host name is sent as SNI. The same context serves every reconnect, so a
// broker that comes back is verified as the first one was. A refused link fails with
// "mqtt: connect ssl://host:port: TLS handshake: <OpenSSL's reason>[: <the verification's
// refusal>]", or "…: TLS: <reason>" when the server refused after the handshake (TLS 1.3
// shows a refused client certificate only at the first read). libmosquitto reports
// OpenSSL's reasons through its log lines only: they are read from there.
//
// Release: from the moment it begins, every send fails at once ("mqtt: client
// disconnected"); sends already waiting fail once the network thread has stopped; the client
// handle is destroyed only after that, under the lock every send holds while it uses it.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "service/init/mq/backoff.h"
#include "service/init/mq/mq.h"
#include "service/init/mq/transports.h"
#include "service/logger/logger.h"
#include "service/util/mutex.h"
#include "service/util/tls/tls.h"

namespace morvath::mq {
namespace {

constexpr int kKeepAliveSeconds = 60;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr unsigned kReconnectDelayMax = 600;  // seconds, libmosquitto's own loop
constexpr int kLoopMillis = 1000;             // the own loop's longest wait for the socket
constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);

struct MosquittoDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
using MosquittoPtr = std::unique_ptr<mosquitto, MosquittoDeleter>;

void LibInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ErrText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

struct Proxy {
  std::string host;
  int port = 1080;
  std::string user;
  std::string password;
};

// True when `host` is listed in the no-proxy variable (exact name, domain suffix, or "*").
bool NoProxy(const std::string& host) {
  const char* raw = std::getenv("no_proxy");
  if (raw == nullptr || *raw == '\0') raw = std::getenv("NO_PROXY");
  if (raw == nullptr) return false;
  for (std::string entry : SplitN(raw, ",", -1)) {
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto colon = entry.rfind(':');
        colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      entry.resize(colon);  // a port in the entry does not narrow the match here
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The SOCKS5 proxy for `host`, when all_proxy is set and not empty and `host` is not
// exempt. all_proxy holds [socks5://][user[:password]@]host[:port].
Result<std::optional<Proxy>> ProxyFor(const std::string& host) {
  const char* raw = std::getenv("all_proxy");
  if (raw == nullptr || *raw == '\0' || NoProxy(host)) return std::optional<Proxy>();
  std::string_view s(raw);
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
    std::string_view name = s.substr(0, scheme);
    if (name != "socks5" && name != "socks5h") return Failf("proxy: unknown scheme: {}", name);
    s.remove_prefix(scheme + 3);
  }
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  Proxy proxy;
  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view auth = s.substr(0, at);
    auto colon = auth.find(':');
    proxy.user = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = std::string(auth.substr(colon + 1));
    s.remove_prefix(at + 1);
  }
  if (auto colon = s.rfind(':'); colon != std::string_view::npos && s.find(']') < colon + 1) {
    std::string port(s.substr(colon + 1));
    char* end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value <= 0 || value > 65535) return Failf("proxy: invalid port: {}", port);
    proxy.port = static_cast<int>(value);
    s = s.substr(0, colon);
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty()) return Fail("proxy: no host in all_proxy");
  proxy.host = std::string(s);
  return std::optional<Proxy>(std::move(proxy));
}

// The part of a subscription filter that topics are matched with: a shared subscription
// ("$share/<group>/<filter>") receives topics of <filter>.
std::string MatchFilter(const std::string& filter) {
  if (!filter.starts_with("$share/")) return filter;
  const auto slash = filter.find('/', 7);
  return slash == std::string::npos ? filter : filter.substr(slash + 1);
}

class Mqtt : public MQ {
 public:
  explicit Mqtt(MqttOptions options) : options_(std::move(options)), metrics_(OrPrivate(options_.metrics)) {}
  ~Mqtt() override { Release(); }

  Status Connect(const config::MQTT& cfg);
  // TLS settings for the client (before it connects).
  Status SetUpTls(mosquitto* m, const config::MQTT& cfg);
  // What the link's TLS shows, once the connection stands (nullopt on a plain link).
  std::optional<LinkTls> Tls() const override;
  // Idempotent; returns once the network thread has stopped.
  void Release();

  Status Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) override;
  Status Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) override;
  Status UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) override;
  Status SetDeliveries(const Context& ctx, bool on) override;
  Status Subscribed() const override;
  void SetStateListener(std::function<void(const StateChange&)> listener) override;

 private:
  struct Subscription {
    std::string filter;
    std::string match;  // the filter topics are matched with: a shared one without "$share/<group>/"
    int splitN = 0;
    Handler handler;
  };

  struct PendingOp {
    std::promise<Status> done;
    // Runs on the network thread with the broker's answer, before `done` is set.
    std::function<void(bool ok)> on_answer;
  };

  using SendFn = std::function<int(mosquitto* m, int* mid)>;

  // Hands a packet to the client: `send` runs under ops_mu_, with the client, so that the
  // acknowledgement, which the network thread may see at once, finds the registered
  // operation, and so that the release cannot destroy the client meanwhile. Fails at once
  // when sends are closed (released, or the connection is down). The future is set with the
  // broker's answer, or with an error when sends close before it comes.
  Result<std::future<Status>> Send(const SendFn& send, std::function<void(bool ok)> on_answer);
  Status SendAndWait(const SendFn& send, std::function<void(bool ok)> on_answer = {});
  // SendAndWait, giving up when `ctx`'s deadline passes first.
  Status SendAndWaitUntil(const Context& ctx, const SendFn& send, std::function<void(bool ok)> on_answer);
  // Subscribes to `filter` (QoS 0); the acknowledgement marks it consuming.
  Result<std::future<Status>> SendSubscribe(const std::string& filter);
  void Complete(int mid, Status status);
  // Closes sends (each new one fails with `text`) and fails every one that waits.
  void CloseSends(const std::string& text);
  // Subscription `filter` was acknowledged (ok) or refused by the broker.
  void Acknowledged(const std::string& filter, bool ok);
  // Recomputes the consuming state and tells the listener of a transition. Network thread;
  // takes connect_mu_ itself.
  void UpdateState();
  Status StateLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(connect_mu_);

  // With `reconnect`: the network thread's loop, and what it does after a loss.
  void RunNetwork(mosquitto* m);
  // Waits `wait`; false when the release began meanwhile.
  bool SleepUnlessClosing(std::chrono::milliseconds wait);
  // The connection stood again: subscribe again to every filter (network thread).
  void Resubscribe();

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void OnLog(mosquitto*, void* self, int level, const char* line);

  // The text of a failed connect or a loss: ErrText(rc), or on a TLS link that failed in
  // TLS the address and what TLS reported.
  std::string Why(int rc, bool connecting);
  // A new connection is about to be dialled: what TLS saw of the last one is forgotten.
  void ResetTls();

  const MqttOptions options_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  // TLS (set by Connect before the network thread starts, read-only after).
  bool tls_ = false;
  std::string address_;            // "ssl://host:port"
  std::string client_cert_;        // "" when none is sent
  tls::CtxPtr tls_ctx_;            // libmosquitto holds a reference of its own
  tls::HandshakeWatch tls_watch_;  // outlives the client: declared before client_
  Mutex tls_mu_;
  std::string tls_reason_ ABSL_GUARDED_BY(tls_mu_);  // OpenSSL's first reason since the dial
  // Set when the release begins: no handler or listener is called from then on.
  std::atomic<bool> closing_{false};

  // Held for the whole release, so that two releases never overlap.
  Mutex release_mu_;
  bool loop_started_ ABSL_GUARDED_BY(release_mu_) = false;  // libmosquitto's loop (no `reconnect`)
  std::thread network_ ABSL_GUARDED_BY(release_mu_);        // this transport's loop (`reconnect`)

  mutable Mutex connect_mu_;
  CondVar connect_cv_;  // the first connect's outcome; the release (back-off waits)
  std::optional<Status> connect_outcome_ ABSL_GUARDED_BY(connect_mu_);
  bool connected_ ABSL_GUARDED_BY(connect_mu_) = false;
  std::string lost_reason_ ABSL_GUARDED_BY(connect_mu_);             // why the connection is gone, once it is
  std::set<std::string> acknowledged_ ABSL_GUARDED_BY(connect_mu_);  // filters the broker acknowledged
  // The first Consume succeeded: transitions are told.
  bool armed_ ABSL_GUARDED_BY(connect_mu_) = false;
  bool consuming_told_ ABSL_GUARDED_BY(connect_mu_) = false;  // the state the listener last heard of
  std::chrono::steady_clock::time_point down_since_ ABSL_GUARDED_BY(connect_mu_);

  Mutex listener_mu_;
  std::shared_ptr<const std::function<void(const StateChange&)>> listener_ ABSL_GUARDED_BY(listener_mu_);

  Mutex ops_mu_;
  // Destroyed by the release only, after the network thread has stopped.
  MosquittoPtr client_ ABSL_GUARDED_BY(ops_mu_);
  // Sends are accepted; when not, they fail at once with closed_text_.
  bool open_ ABSL_GUARDED_BY(ops_mu_) = false;
  std::string closed_text_ ABSL_GUARDED_BY(ops_mu_) = "mqtt: not connected";
  std::map<int, PendingOp> ops_ ABSL_GUARDED_BY(ops_mu_);

  SharedMutex subs_mu_;
  std::map<std::string, std::shared_ptr<const Subscription>> subs_ ABSL_GUARDED_BY(subs_mu_);
  // SetDeliveries(false) holds: a reconnect does not subscribe again.
  std::atomic<bool> paused_{false};

  // Network thread only (`reconnect`): the waits between attempts after a loss, and whether
  // an attempt of the current outage is under way.
  Backoff backoff_{options_.retry_initial, options_.retry_max};
  bool dialled_ = false;
};

Status Mqtt::Connect(const config::MQTT& cfg) {
  LibInit();
  mosquitto* m = mosquitto_new(nullptr, true, this);
  if (m == nullptr) return Failf("mqtt: cannot create client: {}", std::strerror(errno));
  {
    MutexLock lock(ops_mu_);
    client_.reset(m);
    open_ = true;
  }
  int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: protocol option: {}", ErrText(rc));
  if (!cfg.Username.empty()) {
    rc = mosquitto_username_pw_set(m, cfg.Username.c_str(), cfg.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: credentials: {}", ErrText(rc));
  }
  if (TLSEnabled(cfg.TLS)) {
    if (auto st = SetUpTls(m, cfg); !st) return st;
  }
  if (options_.reconnect) {
    // Other threads send while this transport's thread runs the loop.
    rc = mosquitto_threaded_set(m, true);
    if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: threaded mode: {}", ErrText(rc));
  } else {
    rc = mosquitto_reconnect_delay_set(m, 1, kReconnectDelayMax, true);
    if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: reconnect delay: {}", ErrText(rc));
  }
  auto proxy = ProxyFor(cfg.Host);
  if (!proxy) return Fail(proxy.error());
  if (*proxy) {
    const Proxy& p = **proxy;
    rc = mosquitto_socks5_set(m, p.host.c_str(), p.port, p.user.empty() ? nullptr : p.user.c_str(),
                              p.user.empty() ? nullptr : p.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: socks5 proxy: {}", ErrText(rc));
  }
  mosquitto_connect_callback_set(m, &Mqtt::OnConnect);
  mosquitto_disconnect_callback_set(m, &Mqtt::OnDisconnect);
  mosquitto_publish_callback_set(m, &Mqtt::OnPublish);
  mosquitto_subscribe_callback_set(m, &Mqtt::OnSubscribe);
  mosquitto_unsubscribe_callback_set(m, &Mqtt::OnUnsubscribe);
  mosquitto_message_callback_set(m, &Mqtt::OnMessage);

  ResetTls();
  rc = mosquitto_connect_async(m, cfg.Host.c_str(), static_cast<int>(cfg.Port), kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why = Why(rc, true);
    return Fail(why.starts_with("mqtt: ") ? why : fmt::format("mqtt: connect {}: {}", cfg.DNS(), why));
  }
  {
    MutexLock lock(release_mu_);
    if (options_.reconnect) {
      network_ = std::thread([this, m] { RunNetwork(m); });
    } else {
      rc = mosquitto_loop_start(m);
      if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: network thread: {}", ErrText(rc));
      loop_started_ = true;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  MutexLock lock(connect_mu_);
  while (!connect_outcome_) {
    if (!connect_cv_.WaitUntil(lock, deadline)) break;
  }
  if (!connect_outcome_) {
    return Failf("mqtt: connect {}: no answer within {} s", cfg.DNS(), kConnectTimeout.count());
  }
  return *connect_outcome_;
}

Status Mqtt::SetUpTls(mosquitto* m, const config::MQTT& cfg) {
  const config::TLS& t = *cfg.TLS;
  tls_ = true;
  address_ = cfg.DNS();
  client_cert_ = t.CertFile;
  auto ctx = tls::NewClientContext({.ca_file = t.CAFile, .cert_file = t.CertFile, .key_file = t.KeyFile});
  if (!ctx) return Failf("mqtt: connect {}: TLS: {}", address_, ctx.error().Text());
  tls_ctx_ = std::move(*ctx);
  if (auto st = tls_watch_.Attach(tls_ctx_.get(), t.ServerName.empty() ? cfg.Host : t.ServerName); !st) {
    return Failf("mqtt: connect {}: TLS: {}", address_, st.error().Text());
  }
  // The context as made here: libmosquitto adds nothing of its own to it (no default
  // options), and verifies nothing itself.
  int rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, tls_ctx_.get());
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: TLS context: {}", ErrText(rc));
  mosquitto_log_callback_set(m, &Mqtt::OnLog);
  return Ok();
}

void Mqtt::OnLog(mosquitto*, void* self, int level, const char* line) {
  if (level != MOSQ_LOG_ERR || line == nullptr) return;
  std::string reason = tls::ReasonOfErrorLine(line);
  if (reason.empty()) return;
  auto* me = static_cast<Mqtt*>(self);
  {
    MutexLock lock(me->tls_mu_);
    if (!me->tls_reason_.empty()) return;
    me->tls_reason_ = std::move(reason);
  }
  // libmosquitto's own loop (no `reconnect`) dials again after a failed handshake without
  // a word to the callbacks: the first connect's outcome is this failure.
  MutexLock lock(me->connect_mu_);
  if (!me->connect_outcome_) {
    me->connect_outcome_ = Status(Fail(me->Why(MOSQ_ERR_TLS, true)));
    me->connect_cv_.NotifyAll();
  }
}

void Mqtt::ResetTls() {
  if (!tls_) return;
  tls_watch_.Reset();
  MutexLock lock(tls_mu_);
  tls_reason_.clear();
}

std::string Mqtt::Why(int rc, bool connecting) {
  std::string text = ErrText(rc);
  if (!tls_ || !tls_watch_.HandshakeStarted()) return text;
  std::string reason;
  {
    MutexLock lock(tls_mu_);
    reason = tls_reason_;
  }
  // A standing link lost for a reason TLS does not tell keeps the plain text. A connect
  // that ends after the handshake, before the broker's answer, says TLS: under TLS 1.3 the
  // broker refuses a client certificate only then, and its alert may be lost to a reset.
  if (!connecting && reason.empty()) return text;
  const std::string failure = tls_watch_.Failure(reason.empty() ? text : reason);
  return connecting ? fmt::format("mqtt: connect {}: {}", address_, failure) : failure;
}

std::optional<LinkTls> Mqtt::Tls() const {
  if (!tls_) return std::nullopt;
  LinkTls info;
  if (!client_cert_.empty()) {
    if (auto at = tls::CertificateExpiresAt(client_cert_)) info.client_cert_expires = *at;
  }
  info.server_cert_expires = tls_watch_.ServerExpiresAt();
  return info;
}

void Mqtt::RunNetwork(mosquitto* m) {
  for (;;) {
    const int rc = mosquitto_loop(m, kLoopMillis, 1);
    if (closing_.load()) break;
    if (rc == MOSQ_ERR_SUCCESS) continue;
    {
      MutexLock lock(connect_mu_);
      if (!connect_outcome_ || !connect_outcome_->has_value()) {
        // The first connect failed: it is reported, not retried.
        if (!connect_outcome_) connect_outcome_ = Status(Fail(Why(rc, true)));
        connect_cv_.NotifyAll();
        return;
      }
    }
    // No connection: lost (OnDisconnect reported it), or an attempt to dial again failed.
    std::string why = Why(rc, dialled_);
    for (;;) {
      const std::chrono::milliseconds wait = backoff_.Next();
      if (dialled_) logger::Errorf("mqtt reconnect failed (next attempt in {} ms): {}", wait.count(), why);
      if (!SleepUnlessClosing(wait)) return;
      dialled_ = true;
      ResetTls();
      const int dial = mosquitto_reconnect_async(m);
      if (dial == MOSQ_ERR_SUCCESS) break;  // under way: the loop reports its outcome
      why = Why(dial, true);
    }
  }
  // The release began: give a DISCONNECT it asked for a moment to go out.
  const auto until = std::chrono::steady_clock::now() + kDisconnectGrace;
  while (std::chrono::steady_clock::now() < until && mosquitto_loop(m, kLoopMillis / 4, 1) == MOSQ_ERR_SUCCESS) {
  }
}

bool Mqtt::SleepUnlessClosing(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock lock(connect_mu_);
  while (!closing_.load()) {
    if (!connect_cv_.WaitUntil(lock, deadline)) break;
  }
  return !closing_.load();
}

void Mqtt::OnConnect(mosquitto*, void* self, int rc) {
  auto* me = static_cast<Mqtt*>(self);
  {
    MutexLock lock(me->connect_mu_);
    if (!me->connect_outcome_) {
      if (rc == 0) {
        me->connected_ = true;
        me->metrics_->broker_connected.Set(1);
        me->connect_outcome_ = Ok();
      } else {
        me->connect_outcome_ = Status(Fail(mosquitto_connack_string(rc)));
      }
      me->connect_cv_.NotifyAll();
      return;
    }
    // A reconnect; nothing waits for it.
    if (!me->options_.reconnect || me->closing_.load()) return;
    if (rc != 0) {
      me->lost_reason_ = mosquitto_connack_string(rc);
      logger::Errorf("mqtt reconnect refused: {}", me->lost_reason_);
      return;  // the broker closes the connection: the loop dials again
    }
    me->connected_ = true;
  }
  me->metrics_->broker_connected.Set(1);
  {
    MutexLock lock(me->ops_mu_);
    me->open_ = true;
  }
  me->dialled_ = false;
  me->backoff_.Reset();
  me->Resubscribe();
}

void Mqtt::Resubscribe() {
  if (paused_.load()) {
    logger::Infof("mqtt connected again: deliveries stay stopped");
    return;
  }
  std::vector<std::string> filters;
  {
    ReaderLock lock(subs_mu_);
    for (const auto& [filter, sub] : subs_) filters.push_back(filter);
  }
  logger::Infof("mqtt connected again: subscribing again to {} filter(s)", filters.size());
  for (const std::string& filter : filters) {
    auto sent = SendSubscribe(filter);
    if (!sent) logger::Errorf("mqtt: subscribing again to {}: {}", filter, sent.error().Text());
  }
}

void Mqtt::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* me = static_cast<Mqtt*>(self);
  std::string why;
  bool was_connected = false;
  {
    MutexLock lock(me->connect_mu_);
    if (!me->connect_outcome_) {
      me->connect_outcome_ = Status(Fail(rc == 0 ? ErrText(rc) : me->Why(rc, true)));
      me->connect_cv_.NotifyAll();
      return;
    }
    why = rc == 0 ? "client disconnected" : me->Why(rc, !me->connected_);
    was_connected = me->connected_;
    me->connected_ = false;
    me->lost_reason_ = why;
    // The session is clean: the broker forgot every subscription with the connection.
    if (me->options_.reconnect) me->acknowledged_.clear();
  }
  me->metrics_->broker_connected.Set(0);
  if (me->closing_.load() || rc == 0) {
    me->CloseSends("mqtt: client disconnected");
    return;
  }
  if (!was_connected) return;  // a failed attempt to dial again: the loop logs it
  if (me->options_.reconnect) {
    logger::Errorf("MQTT Lost错误: {}", why);
    me->CloseSends("mqtt: not connected: " + why);
    me->UpdateState();
    return;
  }
  me->UpdateState();
  logger::Fatalf("MQTT Lost错误: {}", why);
}

Status Mqtt::StateLocked() const {
  if (!connected_) return Failf("not connected: {}", lost_reason_.empty() ? "not yet connected" : lost_reason_);
  if (acknowledged_.empty()) return Fail("no subscription");
  return Ok();
}

Status Mqtt::Subscribed() const {
  MutexLock lock(connect_mu_);
  return StateLocked();
}

void Mqtt::SetStateListener(std::function<void(const StateChange&)> listener) {
  MutexLock lock(listener_mu_);
  listener_ = listener ? std::make_shared<const std::function<void(const StateChange&)>>(std::move(listener)) : nullptr;
}

void Mqtt::UpdateState() {
  StateChange change;
  {
    MutexLock lock(connect_mu_);
    Status state = StateLocked();
    if (!armed_ || state.has_value() == consuming_told_ || closing_.load()) return;
    consuming_told_ = state.has_value();
    auto now = std::chrono::steady_clock::now();
    change.consuming = consuming_told_;
    if (change.consuming) {
      change.outage = std::chrono::duration_cast<std::chrono::milliseconds>(now - down_since_);
    } else {
      change.reason = state.error().Text();
      down_since_ = now;
    }
  }
  std::shared_ptr<const std::function<void(const StateChange&)>> listener;
  {
    MutexLock lock(listener_mu_);
    listener = listener_;
  }
  if (listener) (*listener)(change);
}

Result<std::future<Status>> Mqtt::Send(const SendFn& send, std::function<void(bool ok)> on_answer) {
  MutexLock lock(ops_mu_);
  if (!open_ || !client_) return Fail(closed_text_);
  int mid = 0;
  int rc = send(client_.get(), &mid);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(ErrText(rc));
  PendingOp& op = ops_[mid];
  op.on_answer = std::move(on_answer);
  return op.done.get_future();
}

Status Mqtt::SendAndWait(const SendFn& send, std::function<void(bool ok)> on_answer) {
  auto done = Send(send, std::move(on_answer));
  if (!done) return Fail(done.error());
  return done->get();
}

Status Mqtt::SendAndWaitUntil(const Context& ctx, const SendFn& send, std::function<void(bool ok)> on_answer) {
  auto done = Send(send, std::move(on_answer));
  if (!done) return Fail(done.error());
  if (done->wait_until(ctx.DeadlineOr()) != std::future_status::ready) {
    return Fail(Error("mqtt: no answer from the broker before the deadline", ErrorKind::kDeadlineExceeded));
  }
  return done->get();
}

Result<std::future<Status>> Mqtt::SendSubscribe(const std::string& filter) {
  return Send([&](mosquitto* client, int* mid) { return mosquitto_subscribe(client, mid, filter.c_str(), 0); },
              [this, filter](bool ok) { Acknowledged(filter, ok); });
}

void Mqtt::Complete(int mid, Status status) {
  PendingOp op;
  {
    MutexLock lock(ops_mu_);
    auto it = ops_.find(mid);
    if (it == ops_.end()) return;
    op = std::move(it->second);
    ops_.erase(it);
  }
  if (op.on_answer) op.on_answer(status.has_value());
  op.done.set_value(std::move(status));
}

void Mqtt::CloseSends(const std::string& text) {
  MutexLock lock(ops_mu_);
  open_ = false;
  closed_text_ = text;
  for (auto& [mid, op] : ops_) op.done.set_value(Fail(text));
  ops_.clear();
}

void Mqtt::Acknowledged(const std::string& filter, bool ok) {
  if (!ok) {
    logger::Errorf("mqtt: subscription to {} refused by the broker", filter);
    return;
  }
  {
    MutexLock lock(connect_mu_);
    acknowledged_.insert(filter);
    if (!armed_) {
      // The first successful Consume is not told.
      armed_ = true;
      consuming_told_ = StateLocked().has_value();
      return;
    }
  }
  UpdateState();
}

void Mqtt::OnPublish(mosquitto*, void* self, int mid) { static_cast<Mqtt*>(self)->Complete(mid, Ok()); }

void Mqtt::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  Status status = Ok();
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= 0x80) status = Fail("mqtt: subscription refused by the broker");
  }
  static_cast<Mqtt*>(self)->Complete(mid, std::move(status));
}

void Mqtt::OnUnsubscribe(mosquitto*, void* self, int mid) { static_cast<Mqtt*>(self)->Complete(mid, Ok()); }

void Mqtt::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* me = static_cast<Mqtt*>(self);
  if (me->closing_.load() || msg->topic == nullptr) return;
  std::vector<std::shared_ptr<const Subscription>> targets;
  {
    ReaderLock lock(me->subs_mu_);
    for (const auto& [filter, sub] : me->subs_) {
      bool match = false;
      if (mosquitto_topic_matches_sub(sub->match.c_str(), msg->topic, &match) == MOSQ_ERR_SUCCESS && match) {
        targets.push_back(sub);
      }
    }
  }
  if (targets.empty()) return;
  const std::string topic(msg->topic);
  const std::string_view payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  for (const auto& sub : targets) sub->handler(topic, SplitN(topic, "/", sub->splitN), payload);
}

Status Mqtt::Consume(const Context&, const std::vector<std::string>& topicParams, int splitN, Handler handler) {
  std::string filter = Join(topicParams, "/");
  auto sub =
      std::make_shared<const Subscription>(Subscription{filter, MatchFilter(filter), splitN, std::move(handler)});
  std::shared_ptr<const Subscription> previous;
  {
    WriterLock lock(subs_mu_);
    auto& slot = subs_[filter];
    previous = slot;
    slot = sub;
  }
  Status status = SendAndWait([&](mosquitto* m, int* mid) { return mosquitto_subscribe(m, mid, filter.c_str(), 0); },
                              [this, filter](bool ok) {
                                if (ok) Acknowledged(filter, ok);
                              });
  if (!status) {
    WriterLock lock(subs_mu_);
    auto it = subs_.find(filter);
    if (it != subs_.end() && it->second == sub) {
      if (previous) {
        it->second = previous;
      } else {
        subs_.erase(it);
      }
    }
  }
  return status;
}

Status Mqtt::Publish(const Context&, const std::vector<std::string>& topicParams, std::string_view payload) {
  std::string topic = Join(topicParams, "/");
  return SendAndWait([&](mosquitto* m, int* mid) {
    return mosquitto_publish(m, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  });
}

Status Mqtt::UnSubscription(const Context&, const std::vector<std::string>& topicParams) {
  std::string filter = Join(topicParams, "/");
  Status status = SendAndWait([&](mosquitto* m, int* mid) { return mosquitto_unsubscribe(m, mid, filter.c_str()); },
                              [this, filter](bool ok) {
                                if (!ok) return;
                                {
                                  MutexLock lock(connect_mu_);
                                  acknowledged_.erase(filter);
                                }
                                UpdateState();
                              });
  if (status) {
    WriterLock lock(subs_mu_);
    subs_.erase(filter);
  }
  return status;
}

Status Mqtt::SetDeliveries(const Context& ctx, bool on) {
  paused_.store(!on);
  std::vector<std::string> filters;
  {
    ReaderLock lock(subs_mu_);
    for (const auto& [filter, sub] : subs_) filters.push_back(filter);
  }
  for (const std::string& filter : filters) {
    Status st = on ? SendAndWaitUntil(
                         ctx, [&](mosquitto* m, int* mid) { return mosquitto_subscribe(m, mid, filter.c_str(), 0); },
                         [this, filter](bool ok) { Acknowledged(filter, ok); })
                   : SendAndWaitUntil(
                         ctx, [&](mosquitto* m, int* mid) { return mosquitto_unsubscribe(m, mid, filter.c_str()); },
                         [this, filter](bool ok) {
                           if (!ok) return;
                           {
                             MutexLock lock(connect_mu_);
                             acknowledged_.erase(filter);
                           }
                           UpdateState();
                         });
    if (!st)
      return Fail(st.error().Wrap(fmt::format("mqtt: {} {}: ", on ? "subscribing to" : "unsubscribing from", filter)));
  }
  return Ok();
}

void Mqtt::Release() {
  MutexLock release(release_mu_);
  mosquitto* m = nullptr;
  {
    // From here on every new send fails at once; one that holds the client finishes first.
    MutexLock lock(ops_mu_);
    m = client_.get();
    open_ = false;
    closed_text_ = "mqtt: client disconnected";
  }
  if (m == nullptr) return;
  bool connected = false;
  {
    // No handler or listener is called from here on; one that is running finishes on the
    // network thread, which is joined below. The notification cuts a back-off wait short.
    MutexLock lock(connect_mu_);
    connected = connected_;
    closing_.store(true);
    connect_cv_.NotifyAll();
  }
  if (connected) mosquitto_disconnect(m);
  if (loop_started_) {
    // force: the thread may be waiting out a reconnect delay after a failed first connect
    mosquitto_loop_stop(m, !connected);
    loop_started_ = false;
  }
  if (network_.joinable()) network_.join();
  CloseSends("mqtt: client disconnected");
  {
    MutexLock lock(ops_mu_);
    client_.reset();
  }
  {
    MutexLock lock(connect_mu_);
    connected_ = false;
    lost_reason_ = "client released";
  }
  metrics_->broker_connected.Set(0);
}

}  // namespace

Result<Built<std::shared_ptr<MQ>>> NewMQTT(const config::MQTT& cfg, MqttOptions options) {
  return ConnectTransport<Mqtt>(cfg, std::move(options));
}

}  // namespace morvath::mq
