// MQTT 3.1.1 transport over libmosquitto.
//
// Client options: the library's own client id (a random "auto-…" id; libmosquitto does
// not send an empty one) with a clean session; user name and password only when the user
// name is not empty; keep-alive 60 s; protocol 3.1.1 only; reconnect delays doubling up
// to 10 minutes; QoS 0 without retain; SOCKS5 through all_proxy when it is set. The
// first connect is not retried: its outcome (CONNACK or network error) is reported, and
// NewMQTT waits at most 20 s for it. After that a lost connection ends the process
// through Fatalf ("MQTT Lost错误: …"); up to that point broker_connected, Subscribed() and
// the state listener follow it (the listener is told of the loss before the process ends).
//
// Subscription state: consuming while connected with at least one subscription the broker
// acknowledged (SUBACK) and not since ended by UnSubscription. The state is updated, and the
// listener called, on the network thread when the broker's answers and the loss arrive.
//
// Threads: libmosquitto's network thread (mosquitto_loop_start) reads and writes the
// socket, runs the callbacks and calls the handlers: each received message is handed to
// the handler of every matching subscription, one after another, with the topic and the
// payload as received (nothing is copied or queued here). The thread sends the keep-alive
// pings too, so handlers must return promptly: a handler that holds it holds every
// message and the connection's keep-alive with it.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "service/init/mq/mq.h"
#include "service/init/mq/transports.h"
#include "service/logger/logger.h"

namespace morvath::mq {
namespace {

constexpr int kKeepAliveSeconds = 60;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr unsigned kReconnectDelayMax = 600;  // seconds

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

class Mqtt : public MQ {
 public:
  explicit Mqtt(std::shared_ptr<metrics::Metrics> metrics) : metrics_(OrPrivate(std::move(metrics))) {}
  ~Mqtt() override { Release(); }

  Status Connect(const config::MQTT& cfg);
  void Release();

  Status Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) override;
  Status Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) override;
  Status UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) override;
  Status Subscribed() const override;
  void SetStateListener(std::function<void(const StateChange&)> listener) override;

 private:
  struct Subscription {
    std::string filter;
    int splitN = 0;
    Handler handler;
  };

  struct PendingOp {
    std::promise<Status> done;
    // Runs on the network thread with the broker's answer, before `done` is set.
    std::function<void(bool ok)> on_answer;
  };

  // Registers a promise for `mid` after `send` returns it. `send` runs under ops_mu_ so
  // that the acknowledgement, which the network thread may see at once, finds it.
  Status SendAndWait(const std::function<int(int* mid)>& send, std::function<void(bool ok)> on_answer = {});
  void Complete(int mid, Status status);
  void FailAllPending(const std::string& text);
  // Recomputes the consuming state and tells the listener of a transition. Network thread;
  // takes connect_mu_ itself.
  void UpdateState();
  Status StateLocked() const;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);

  const std::shared_ptr<metrics::Metrics> metrics_;
  MosquittoPtr client_;
  std::atomic<bool> closing_{false};
  bool loop_started_ = false;

  // connect_mu_ guards the following.
  mutable std::mutex connect_mu_;
  std::condition_variable connect_cv_;
  std::optional<Status> connect_outcome_;
  bool connected_ = false;
  std::string lost_reason_;             // why the connection is gone, once it is
  std::set<std::string> acknowledged_;  // filters the broker acknowledged
  bool armed_ = false;                  // the first Consume succeeded: transitions are told
  bool consuming_told_ = false;         // the state the listener last heard of
  std::chrono::steady_clock::time_point down_since_;

  // listener_mu_ guards the following.
  std::mutex listener_mu_;
  std::shared_ptr<const std::function<void(const StateChange&)>> listener_;

  // ops_mu_ guards the following.
  std::mutex ops_mu_;
  std::map<int, PendingOp> ops_;

  // subs_mu_ guards the following.
  std::shared_mutex subs_mu_;
  std::map<std::string, std::shared_ptr<const Subscription>> subs_;
};

Status Mqtt::Connect(const config::MQTT& cfg) {
  LibInit();
  client_.reset(mosquitto_new(nullptr, true, this));
  if (!client_) return Failf("mqtt: cannot create client: {}", std::strerror(errno));
  mosquitto* m = client_.get();
  int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: protocol option: {}", ErrText(rc));
  if (!cfg.Username.empty()) {
    rc = mosquitto_username_pw_set(m, cfg.Username.c_str(), cfg.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: credentials: {}", ErrText(rc));
  }
  rc = mosquitto_reconnect_delay_set(m, 1, kReconnectDelayMax, true);
  if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: reconnect delay: {}", ErrText(rc));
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

  rc = mosquitto_connect_async(m, cfg.Host.c_str(), static_cast<int>(cfg.Port), kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: connect {}: {}", cfg.DNS(), ErrText(rc));
  rc = mosquitto_loop_start(m);
  if (rc != MOSQ_ERR_SUCCESS) return Failf("mqtt: network thread: {}", ErrText(rc));
  loop_started_ = true;

  std::unique_lock lock(connect_mu_);
  if (!connect_cv_.wait_for(lock, kConnectTimeout, [&] { return connect_outcome_.has_value(); })) {
    return Failf("mqtt: connect {}: no answer within {} s", cfg.DNS(), kConnectTimeout.count());
  }
  return *connect_outcome_;
}

void Mqtt::OnConnect(mosquitto*, void* self, int rc) {
  auto* me = static_cast<Mqtt*>(self);
  std::lock_guard lock(me->connect_mu_);
  if (me->connect_outcome_) return;  // a reconnect; nothing waits for it
  if (rc == 0) {
    me->connected_ = true;
    me->metrics_->broker_connected.Set(1);
    me->connect_outcome_ = Ok();
  } else {
    me->connect_outcome_ = Status(Fail(mosquitto_connack_string(rc)));
  }
  me->connect_cv_.notify_all();
}

void Mqtt::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* me = static_cast<Mqtt*>(self);
  bool was_connected = false;
  {
    std::lock_guard lock(me->connect_mu_);
    if (!me->connect_outcome_) {
      me->connect_outcome_ = Status(Fail(ErrText(rc)));
      me->connect_cv_.notify_all();
      return;
    }
    was_connected = me->connected_;
    me->connected_ = false;
    me->lost_reason_ = rc == 0 ? "client disconnected" : ErrText(rc);
  }
  me->metrics_->broker_connected.Set(0);
  if (me->closing_.load() || rc == 0) {
    me->FailAllPending("mqtt: client disconnected");
    return;
  }
  if (was_connected) {
    me->UpdateState();
    logger::Fatalf("MQTT Lost错误: {}", ErrText(rc));
  }
}

Status Mqtt::StateLocked() const {
  if (!connected_) return Failf("not connected: {}", lost_reason_.empty() ? "not yet connected" : lost_reason_);
  if (acknowledged_.empty()) return Fail("no subscription");
  return Ok();
}

Status Mqtt::Subscribed() const {
  std::lock_guard lock(connect_mu_);
  return StateLocked();
}

void Mqtt::SetStateListener(std::function<void(const StateChange&)> listener) {
  std::lock_guard lock(listener_mu_);
  listener_ = listener ? std::make_shared<const std::function<void(const StateChange&)>>(std::move(listener)) : nullptr;
}

void Mqtt::UpdateState() {
  StateChange change;
  {
    std::lock_guard lock(connect_mu_);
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
    std::lock_guard lock(listener_mu_);
    listener = listener_;
  }
  if (listener) (*listener)(change);
}

Status Mqtt::SendAndWait(const std::function<int(int* mid)>& send, std::function<void(bool ok)> on_answer) {
  if (closing_.load()) return Fail("mqtt: client disconnected");
  std::future<Status> done;
  {
    std::lock_guard lock(ops_mu_);
    int mid = 0;
    int rc = send(&mid);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ErrText(rc));
    PendingOp& op = ops_[mid];
    op.on_answer = std::move(on_answer);
    done = op.done.get_future();
  }
  return done.get();
}

void Mqtt::Complete(int mid, Status status) {
  PendingOp op;
  {
    std::lock_guard lock(ops_mu_);
    auto it = ops_.find(mid);
    if (it == ops_.end()) return;
    op = std::move(it->second);
    ops_.erase(it);
  }
  if (op.on_answer) op.on_answer(status.has_value());
  op.done.set_value(std::move(status));
}

void Mqtt::FailAllPending(const std::string& text) {
  std::lock_guard lock(ops_mu_);
  for (auto& [mid, op] : ops_) op.done.set_value(Fail(text));
  ops_.clear();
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
    std::shared_lock lock(me->subs_mu_);
    for (const auto& [filter, sub] : me->subs_) {
      bool match = false;
      if (mosquitto_topic_matches_sub(filter.c_str(), msg->topic, &match) == MOSQ_ERR_SUCCESS && match) {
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
  auto sub = std::make_shared<const Subscription>(Subscription{filter, splitN, std::move(handler)});
  std::shared_ptr<const Subscription> previous;
  {
    std::unique_lock lock(subs_mu_);
    auto& slot = subs_[filter];
    previous = slot;
    slot = sub;
  }
  Status status = SendAndWait([&](int* mid) { return mosquitto_subscribe(client_.get(), mid, filter.c_str(), 0); },
                              [this, filter](bool ok) {
                                if (!ok) return;
                                {
                                  std::lock_guard lock(connect_mu_);
                                  acknowledged_.insert(filter);
                                  if (!armed_) {
                                    // The first successful Consume is not told.
                                    armed_ = true;
                                    consuming_told_ = StateLocked().has_value();
                                    return;
                                  }
                                }
                                UpdateState();
                              });
  if (!status) {
    std::unique_lock lock(subs_mu_);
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
  return SendAndWait([&](int* mid) {
    return mosquitto_publish(client_.get(), mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false);
  });
}

Status Mqtt::UnSubscription(const Context&, const std::vector<std::string>& topicParams) {
  std::string filter = Join(topicParams, "/");
  Status status = SendAndWait([&](int* mid) { return mosquitto_unsubscribe(client_.get(), mid, filter.c_str()); },
                              [this, filter](bool ok) {
                                if (!ok) return;
                                {
                                  std::lock_guard lock(connect_mu_);
                                  acknowledged_.erase(filter);
                                }
                                UpdateState();
                              });
  if (status) {
    std::unique_lock lock(subs_mu_);
    subs_.erase(filter);
  }
  return status;
}

void Mqtt::Release() {
  if (!client_) return;
  bool connected = false;
  {
    std::lock_guard lock(connect_mu_);
    connected = connected_;
  }
  // No handler is called from here on; one that is running finishes on the network
  // thread, which the loop stop below joins.
  closing_.store(true);
  if (loop_started_) {
    if (connected) mosquitto_disconnect(client_.get());
    // force: the thread may be waiting out a reconnect delay after a failed first connect
    mosquitto_loop_stop(client_.get(), !connected);
    loop_started_ = false;
  }
  FailAllPending("mqtt: client disconnected");
  client_.reset();
  {
    std::lock_guard lock(connect_mu_);
    connected_ = false;
    lost_reason_ = "client released";
  }
  metrics_->broker_connected.Set(0);
}

}  // namespace

Result<Built<std::shared_ptr<MQ>>> NewMQTT(const config::MQTT& cfg, std::shared_ptr<metrics::Metrics> metrics) {
  return ConnectTransport<Mqtt>(cfg, std::move(metrics));
}

}  // namespace morvath::mq
