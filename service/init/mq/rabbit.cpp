// AMQP 0-9-1 transport over rabbitmq-c: the owner thread, its commands and the
// recovery, assembled from its parts side by side: rabbit_dial (the connection, socket and
// login), rabbit_channel (channels, a subscription's declarations and consumer, publish),
// rabbit_redial (the retry schedule) and rabbit_amqp (rabbitmq-c wrappers).
//
// A rabbitmq-c connection must never be used by two threads at once, so one owner thread
// holds the connection and its socket: it runs every command (Publish, Consume,
// UnSubscription, close) handed to it from other threads, sends heartbeats, reads the
// incoming frames and, after a loss, connects again. Each Consume gets a channel of its own;
// the owner thread calls the subscription's handler for each delivery as it reads it, with
// the routing key and the body still in the frame buffer (no copy, no queue here), one
// delivery at a time in delivery order. A handler therefore holds the whole connection while
// it runs and must return promptly (well within a second: heartbeats are due every 10 s and
// commands wait for it). Each Publish uses a channel of its own that is closed again once
// the message is out (the close also reports a refusal such as a missing exchange).
//
// Connection (rabbit_dial.h): PLAIN login, heartbeat 10 s, 30 s for the TCP connect and
// 30 s for the handshake, consumer_cancel_notify announced; TLS when RabbitOptions::tls is
// enabled, every redial verified as the first connection. Deliveries of Consume are
// acknowledged automatically. Those of ConsumeAcked (a fleet's shared queue: durable, never
// auto-deleted, prefetch as asked) are acknowledged when their Ack is called: the Ack hands
// the delivery tag to the owner thread, which sends the acknowledgements between its reads;
// an Ack for a channel that has closed since is void (the broker has requeued the delivery).
// Before each such subscription the transient queue "<queue>.restart-marker" is looked for
// and declared when missing: missing means the broker restarted (or nobody marked it yet),
// and the loss listener is told. SetDeliveries(false) cancels every consumer, waiting for
// the broker's answer, and keeps the channels open for the acknowledgements still to come;
// SetDeliveries(true) consumes again.
//
// Recovery: any end of consumption that the release did not ask for (the connection lost,
// a consumer's channel closed by the server, a consumer cancelled by the server) is logged
// at error level at once with its reason, and the state listener is told. A lost connection
// is dialled again after waits of 1 s doubling up to 30 s, each shortened at random by up
// to a quarter so that many clients do not return at once; every failed attempt is logged.
// Once it stands, every subscription is declared, bound and consumed again exactly as
// Consume did, each on a new channel; a subscription whose step fails, or whose consumer
// the server ended, is tried again on the standing connection with the same back-off
// (each failure logged). Messages sent while nothing consumed are not delivered later.
// While the connection is down, Publish and Consume fail at once with "amqp: connection
// closed: <reason>"; UnSubscription still ends the subscription (it is not restored).
// The release cuts a back-off wait or a connection attempt short and gives a standing
// connection about half a second to close cleanly before it shuts the socket down, so it
// returns within about a second whatever the broker does.
#include <amqp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "service/init/mq/mq.h"
#include "service/init/mq/rabbit_amqp.h"
#include "service/init/mq/rabbit_channel.h"
#include "service/init/mq/rabbit_dial.h"
#include "service/init/mq/rabbit_redial.h"
#include "service/init/mq/transports.h"
#include "service/logger/logger.h"
#include "service/util/mutex.h"
#include "service/util/tls/tls.h"

namespace morvath::mq {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kCloseGrace{500};  // a clean close at release, before the socket is shut down
constexpr int kPollMillis = 1000;         // heartbeats are due every few seconds
constexpr int kFramesPerRound = 256;      // frames read before queued commands get a turn

// `v`, or the default of RabbitOptions when `v` is zero or less.
milliseconds OrDefault(milliseconds v, milliseconds RabbitOptions::*field) {
  return v > milliseconds::zero() ? v : RabbitOptions{}.*field;
}

int64_t MillisUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<milliseconds>(t - Clock::now()).count();
  return std::clamp<int64_t>(left, 0, kPollMillis);
}

// The handler of one subscription and how it cuts routing keys.
struct Consumer {
  Handler handler;     // automatic acknowledgement
  AckedHandler acked;  // or: the consumer acknowledges (a shared queue)
  int splitN = 0;
};

// Acknowledgements handed in from any thread, sent by the owner thread. Outlives the
// transport (an Ack may be called after the release: it is then dropped).
class AckBox {
 public:
  struct Pending {
    uint64_t sub = 0;          // the subscription's id
    uint64_t incarnation = 0;  // of its channel: an ack for an earlier channel is void
    uint64_t tag = 0;          // the delivery tag
  };
  explicit AckBox(int wake_fd) : wake_fd_(wake_fd) {}

  void Push(Pending p) {
    MutexLock lock(mu_);
    if (closed_) return;
    const bool was_empty = pending_.empty();
    pending_.push_back(p);
    if (was_empty) {
      // One wake-up per batch: the owner thread takes them all at once.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
    }
  }
  std::vector<Pending> Take() {
    MutexLock lock(mu_);
    std::vector<Pending> out;
    out.swap(pending_);
    return out;
  }
  // No ack is taken from here on (the wake-up descriptor is about to close).
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    pending_.clear();
  }

 private:
  const int wake_fd_;
  Mutex mu_;
  std::vector<Pending> pending_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// What Consume set up, kept to set it up again.
struct Subscription {
  explicit Subscription(RetrySchedule retry_schedule) : retry(std::move(retry_schedule)) {}
  std::string queue;
  std::string exchange;
  std::string key;  // binding key and consumer tag
  Consumer consumer;
  ConsumeMode mode;
  amqp_channel_t channel = 0;  // 0 while not consuming
  uint64_t incarnation = 0;    // counts the channels it was consumed on
  bool cancelled = false;      // SetDeliveries(false) cancelled its consumer; the channel stays open
  std::string down_reason;     // why not, while channel == 0
  RetrySchedule retry;         // the next attempt, while channel == 0
};

class Rabbit : public MQ {
 public:
  explicit Rabbit(RabbitOptions options);
  ~Rabbit() override { Release(); }

  Status Connect(const std::string& url);
  void Release();

  Status Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) override;
  Status Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) override;
  Status UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) override;
  Status ConsumeAcked(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, std::size_t prefetch,
                      AckedHandler handler) override;
  Status SetDeliveries(const Context& ctx, bool on) override;
  Status Subscribed() const override;
  void SetStateListener(std::function<void(const StateChange&)> listener) override;
  void SetLossListener(std::function<void(const std::string&)> listener) override;
  std::optional<LinkTls> Tls() const override;

 private:
  struct Command {
    std::function<Status()> run;
    std::shared_ptr<std::promise<Status>> done;
    bool needs_connection = true;  // failed at once while the connection is down
  };

  // Runs `fn` on the owner thread and returns its outcome.
  Status Call(std::function<Status()> fn, bool needs_connection = true);
  // Call, giving up waiting when `ctx`'s deadline passes (the command still runs).
  Status CallUntil(const Context& ctx, std::function<Status()> fn);
  Status AddSubscription(const Context& ctx, const std::vector<std::string>& topicParams, Consumer consumer,
                         ConsumeMode mode);
  void Wake();
  void DrainWake();
  bool Released() const;

  // Owner thread only from here to the next comment (before the thread starts: Connect).
  void Run();
  // Serves the standing connection until it is lost or the release asks to close it.
  void Session();
  // Waits out the back-off and dials until a connection stands (true) or the release
  // comes (false).
  bool Redial();
  // Runs queued commands until `deadline` passes (true) or the release comes (false):
  // sleeps until a command is queued, the release's stop or `deadline`.
  bool WaitServing(Clock::time_point deadline);
  void RunCommands();
  // Connects and logs in; the connection's socket is open to the release's shutdown.
  Status Dial();
  // Drops the connection object (its socket is closed).
  void DropConnection();
  // Reads what has arrived; false when the connection is gone.
  bool ReadFrames();
  bool HandleOtherFrame();
  // The connection is gone: logs, fails waiting commands, marks every subscription as not
  // consuming and tells the listener. Nothing when the release caused it.
  void Lost(std::string reason);
  // One subscription stopped consuming for `reason` while the connection stands.
  void SubscriptionDown(uint64_t id, std::string reason);
  // Declares, binds and consumes for `s` on a new channel.
  Status Subscribe(uint64_t id, Subscription& s);
  // Subscribes again where a retry is due.
  void RetryDue();
  Clock::time_point NextRetry() const;
  void UpdateState();
  // Sends the acknowledgements handed in since the last call.
  void FlushAcks();
  // Hands every delivery already read into the connection's queue to its handler.
  void ReadQueued();

  const std::shared_ptr<metrics::Metrics> metrics_;
  const milliseconds retry_initial_;
  const milliseconds retry_max_;
  const milliseconds connect_timeout_;
  const milliseconds handshake_timeout_;
  const std::optional<config::TLS> tls_;

  // Owner thread (and Connect before it starts) from here to the next comment.
  RabbitTarget target_;
  AmqpConnPtr conn_;
  int sockfd_ = -1;
  bool alive_ = false;  // conn_ stands
  std::string lost_reason_;
  RabbitChannels channels_{[this](std::string reason) { Lost(std::move(reason)); }};
  uint64_t next_id_ = 1;
  std::map<uint64_t, Subscription> subs_;
  std::map<amqp_channel_t, uint64_t> by_channel_;  // consuming channels
  bool armed_ = false;                             // the first Consume succeeded: transitions are told
  bool consuming_told_ = false;                    // the state the listener last heard of
  Clock::time_point down_since_;
  RetrySchedule redial_;  // dialling a lost connection again
  bool paused_ = false;   // SetDeliveries(false): consumers stay cancelled
  uint64_t incarnations_ = 0;
  std::shared_ptr<AckBox> acks_;

  int wake_fd_ = -1;
  // Cancelled by the release: ends a connection attempt's wait.
  Context stop_ctx_;
  std::function<void()> stop_;
  std::thread owner_;
  std::future<void> owner_done_;

  mutable Mutex mu_;
  CondVar cv_;  // a queued command or the release, for the waits between redials
  std::deque<Command> commands_ ABSL_GUARDED_BY(mu_);
  bool connected_ ABSL_GUARDED_BY(mu_) = false;
  std::string down_text_ ABSL_GUARDED_BY(mu_) = "not yet connected";  // why not connected
  Status state_ ABSL_GUARDED_BY(mu_) = Fail("no subscription");       // what Subscribed() answers while connected
  bool released_ ABSL_GUARDED_BY(mu_) = false;
  // TLS links: when the certificate the server showed at the last dial ends.
  std::optional<std::chrono::system_clock::time_point> server_cert_expires_ ABSL_GUARDED_BY(mu_);
  ReleasableSocket socket_;  // the socket the release may shut down

  Mutex listener_mu_;
  std::shared_ptr<const std::function<void(const StateChange&)>> listener_ ABSL_GUARDED_BY(listener_mu_);
  std::shared_ptr<const std::function<void(const std::string&)>> loss_listener_ ABSL_GUARDED_BY(listener_mu_);
};

Rabbit::Rabbit(RabbitOptions options)
    : metrics_(OrPrivate(std::move(options.metrics))),
      retry_initial_(OrDefault(options.retry_initial, &RabbitOptions::retry_initial)),
      retry_max_(std::max(retry_initial_, OrDefault(options.retry_max, &RabbitOptions::retry_max))),
      connect_timeout_(OrDefault(options.connect_timeout, &RabbitOptions::connect_timeout)),
      handshake_timeout_(OrDefault(options.handshake_timeout, &RabbitOptions::handshake_timeout)),
      tls_(std::move(options.tls)),
      redial_(retry_initial_, retry_max_) {
  std::tie(stop_ctx_, stop_) = Context::Background().WithCancel();
}

Status Rabbit::Connect(const std::string& url) {
  auto target = ParseRabbitUrl(url);
  if (!target) return Fail(target.error());
  target_ = std::move(*target);
  target_.tls = tls_;

  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Failf("amqp: eventfd: {}", std::strerror(errno));
  acks_ = std::make_shared<AckBox>(wake_fd_);
  if (auto st = Dial(); !st) return st;
  std::promise<void> done;
  owner_done_ = done.get_future();
  owner_ = std::thread([this, done = std::move(done)]() mutable {
    Run();
    done.set_value();
  });
  return Ok();
}

Status Rabbit::Dial() {
  auto link = DialRabbit(stop_ctx_, target_, RabbitTimeouts{connect_timeout_, handshake_timeout_}, socket_);
  if (!link) return Fail(link.error());
  conn_ = std::move(link->conn);
  sockfd_ = link->sockfd;
  channels_.Reset(conn_.get(), link->channel_max);
  by_channel_.clear();
  alive_ = true;
  lost_reason_.clear();
  {
    MutexLock lock(mu_);
    connected_ = true;
    server_cert_expires_ = link->server_cert_expires;
  }
  metrics_->broker_connected.Set(1);
  return Ok();
}

std::optional<LinkTls> Rabbit::Tls() const {
  if (!config::TLSEnabled(tls_)) return std::nullopt;
  LinkTls info;
  if (!tls_->CertFile.empty()) {
    if (auto at = tls::CertificateExpiresAt(tls_->CertFile)) info.client_cert_expires = *at;
  }
  MutexLock lock(mu_);
  info.server_cert_expires = server_cert_expires_;
  return info;
}

void Rabbit::DropConnection() {
  socket_.Forget();
  conn_.reset();
  sockfd_ = -1;
  alive_ = false;
}

void Rabbit::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
}

void Rabbit::DrainWake() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof(count));
}

bool Rabbit::Released() const {
  MutexLock lock(mu_);
  return released_;
}

Status Rabbit::Call(std::function<Status()> fn, bool needs_connection) {
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  {
    MutexLock lock(mu_);
    if (released_) return Fail("amqp: connection released");
    if (needs_connection && !connected_) return Failf("amqp: connection closed: {}", down_text_);
    commands_.push_back(Command{std::move(fn), done, needs_connection});
  }
  cv_.NotifyAll();  // a wait between redials
  Wake();           // the session's poll
  return result.get();
}

Status Rabbit::CallUntil(const Context& ctx, std::function<Status()> fn) {
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  {
    MutexLock lock(mu_);
    if (released_) return Fail("amqp: connection released");
    if (!connected_) return Failf("amqp: connection closed: {}", down_text_);
    commands_.push_back(Command{std::move(fn), done, true});
  }
  cv_.NotifyAll();
  Wake();
  if (result.wait_until(ctx.DeadlineOr()) != std::future_status::ready) {
    return Fail(Error("amqp: no answer from the broker before the deadline", ErrorKind::kDeadlineExceeded));
  }
  return result.get();
}

void Rabbit::RunCommands() {
  std::deque<Command> batch;
  {
    MutexLock lock(mu_);
    batch.swap(commands_);
  }
  for (auto& c : batch) {
    // A loss during an earlier command of the batch fails the rest.
    if (c.needs_connection && !alive_) {
      c.done->set_value(Fail(fmt::format("amqp: connection closed: {}", lost_reason_)));
      continue;
    }
    c.done->set_value(c.run());
  }
}

void Rabbit::Run() {
  for (;;) {
    Session();
    if (Released() || !Redial()) break;
  }
  // Nothing runs commands any more.
  std::deque<Command> pending;
  {
    MutexLock lock(mu_);
    pending.swap(commands_);
    connected_ = false;
    down_text_ = "connection released";
  }
  for (auto& c : pending) c.done->set_value(Fail("amqp: connection released"));
  DropConnection();
  metrics_->broker_connected.Set(0);
}

void Rabbit::Session() {
  for (;;) {
    RunCommands();
    FlushAcks();
    if (Released()) {
      if (!alive_) return;
      amqp_rpc_reply_t r = amqp_connection_close(conn_.get(), AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) logger::Errorf("rabbitmq close error: {}", ReplyText(r));
      return;
    }
    if (!alive_) return;
    RetryDue();
    if (!alive_) continue;  // the next round fails what waits, or closes for the release
    if (!amqp_frames_enqueued(conn_.get()) && !amqp_data_in_buffer(conn_.get())) {
      pollfd fds[2] = {{sockfd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(MillisUntil(NextRetry())));
      if (n < 0 && errno != EINTR) {
        Lost(fmt::format("poll: {}", std::strerror(errno)));
        continue;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) DrainWake();
    }
    // Also runs when nothing arrived: rabbitmq-c sends due heartbeats and notices a
    // silent server here.
    ReadFrames();
  }
}

bool Rabbit::Redial() {
  DropConnection();
  redial_.Restart();
  milliseconds wait = redial_.Failed();  // the loss
  for (;;) {
    if (!WaitServing(redial_.At())) return false;
    Status st = Dial();
    if (st) break;
    if (Released()) return false;
    wait = redial_.Failed();
    logger::Errorf("rabbitmq reconnect failed (next attempt in {} ms): {}", wait.count(), st.error().Text());
  }
  // Every subscription is set up again on the new connection, at once.
  for (auto& [id, s] : subs_) {
    s.channel = 0;
    s.down_reason = "not yet subscribed again after the reconnection";
    s.retry.Restart();
  }
  UpdateState();
  return true;
}

bool Rabbit::WaitServing(Clock::time_point deadline) {
  // The release cancels stop_ctx_ after it has set released_: that wakes this wait.
  CancelWake stop(stop_ctx_, mu_, cv_);
  for (;;) {
    RunCommands();
    MutexLock lock(mu_);
    if (released_) return false;
    if (Clock::now() >= deadline) return true;
    if (commands_.empty()) cv_.WaitUntil(lock, deadline);
  }
}

bool Rabbit::ReadFrames() {
  for (int i = 0; i < kFramesPerRound && alive_; ++i) {
    amqp_maybe_release_buffers(conn_.get());
    amqp_envelope_t envelope;
    timeval immediate{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn_.get(), &envelope, &immediate, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      if (auto it = by_channel_.find(envelope.channel); it != by_channel_.end()) {
        const Subscription& sub = subs_.at(it->second);
        const Consumer& consumer = sub.consumer;
        const std::string key = Str(envelope.routing_key);
        const std::string_view body(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
        if (consumer.acked) {
          Ack ack = [box = acks_, p = AckBox::Pending{it->second, sub.incarnation, envelope.delivery_tag}] {
            box->Push(p);
          };
          consumer.acked(key, SplitN(key, ".", consumer.splitN), body, std::move(ack));
        } else {
          consumer.handler(key, SplitN(key, ".", consumer.splitN), body);
        }
      }
      amqp_destroy_envelope(&envelope);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return true;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      if (!HandleOtherFrame()) return false;
      continue;
    }
    Lost(ReplyText(r));
    return false;
  }
  return alive_;
}

bool Rabbit::HandleOtherFrame() {
  amqp_frame_t frame;
  if (int rc = amqp_simple_wait_frame(conn_.get(), &frame); rc != AMQP_STATUS_OK) {
    Lost(amqp_error_string2(rc));
    return false;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;  // content of a returned message
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      if (auto it = by_channel_.find(frame.channel); it != by_channel_.end()) {
        SubscriptionDown(it->second, "channel closed by the server: " + ServerCloseText(frame.payload.method));
      }
      channels_.AckClose(frame.channel);
      return alive_;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      std::string text = ServerCloseText(frame.payload.method);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lost("closed by the server: " + text);
      return false;
    }
    case AMQP_BASIC_CANCEL_METHOD:  // the server ended the consumer (its queue was deleted)
      if (auto it = by_channel_.find(frame.channel); it != by_channel_.end()) {
        SubscriptionDown(it->second, "consumer cancelled by the server");
        channels_.Close(frame.channel);
      }
      return alive_;
    default:
      return true;
  }
}

void Rabbit::Lost(std::string reason) {
  if (!alive_) return;
  alive_ = false;
  lost_reason_ = reason;
  std::deque<Command> pending;
  {
    MutexLock lock(mu_);
    connected_ = false;
    down_text_ = reason;
    pending.swap(commands_);
  }
  metrics_->broker_connected.Set(0);
  for (auto& c : pending) c.done->set_value(Fail(fmt::format("amqp: connection closed: {}", reason)));
  by_channel_.clear();
  for (auto& [id, s] : subs_) {
    s.channel = 0;
    s.down_reason = "connection lost";
  }
  if (Released()) return;  // the release shut the socket down: not a loss
  logger::Errorf("rabbitmq connection lost: {}", reason);
  UpdateState();
}

void Rabbit::SubscriptionDown(uint64_t id, std::string reason) {
  Subscription& s = subs_.at(id);
  by_channel_.erase(s.channel);
  s.channel = 0;
  // A first step's wait, then the schedule starts from its first step again.
  s.retry.RestartAfterFirstWait();
  logger::Errorf("rabbitmq consumer of queue {} ended: {}", s.queue, reason);
  s.down_reason = std::move(reason);
  UpdateState();
}

Status Rabbit::Subscribe(uint64_t id, Subscription& s) {
  if (s.mode.shared) {
    // A shared queue keeps what it holds across a connection's loss, but a restart of the
    // broker drops its transient messages: the marker queue, transient itself, tells.
    const std::string marker = s.queue + ".restart-marker";
    auto missing = channels_.MarkerMissing(marker);
    if (!missing) return Fail(missing.error());
    if (*missing) {
      std::shared_ptr<const std::function<void(const std::string&)>> listener;
      {
        MutexLock lock(listener_mu_);
        listener = loss_listener_;
      }
      const std::string why = fmt::format(
          "queue {} is missing: the broker restarted (or no consumer marked it before), so transient "
          "messages of queue {} may be lost",
          marker, s.queue);
      logger::Warnf("rabbitmq: {}", why);
      if (listener) (*listener)(why);
    }
  }
  // Registered before basic.consume: deliveries may follow its answer at once.
  auto ch = channels_.Consume(
      s.queue, s.exchange, s.key, [&](amqp_channel_t c) { by_channel_[c] = id; },
      [&](amqp_channel_t c) { by_channel_.erase(c); }, s.mode);
  if (!ch) return Fail(ch.error());
  s.channel = *ch;
  s.incarnation = ++incarnations_;
  s.cancelled = false;
  s.down_reason.clear();
  return Ok();
}

void Rabbit::FlushAcks() {
  if (!acks_) return;
  for (const AckBox::Pending& p : acks_->Take()) {
    if (!alive_) return;  // unacknowledged deliveries return to the queue with the connection
    auto it = subs_.find(p.sub);
    if (it == subs_.end() || it->second.channel == 0 || it->second.incarnation != p.incarnation) continue;
    if (int rc = amqp_basic_ack(conn_.get(), it->second.channel, p.tag, 0); rc != AMQP_STATUS_OK) {
      Lost(fmt::format("acknowledging a delivery: {}", amqp_error_string2(rc)));
      return;
    }
  }
}

void Rabbit::ReadQueued() {
  while (alive_ && amqp_frames_enqueued(conn_.get())) {
    if (!ReadFrames()) return;
  }
}

void Rabbit::RetryDue() {
  if (paused_) return;
  bool changed = false;
  for (auto& [id, s] : subs_) {
    if (s.channel != 0 || Clock::now() < s.retry.At()) continue;
    Status st = Subscribe(id, s);
    if (!alive_) return;  // Lost() has logged and told
    changed = true;
    if (st) continue;
    milliseconds wait = s.retry.Failed();
    logger::Errorf("rabbitmq subscribing queue {} failed (next attempt in {} ms): {}", s.queue, wait.count(),
                   st.error().Text());
    s.down_reason = st.error().Text();
  }
  if (changed) UpdateState();
}

Clock::time_point Rabbit::NextRetry() const {
  Clock::time_point next = Clock::now() + milliseconds(kPollMillis);
  for (const auto& [id, s] : subs_) {
    if (s.channel == 0) next = std::min(next, s.retry.At());
  }
  return next;
}

void Rabbit::UpdateState() {
  Status state = Ok();
  if (!alive_) {
    state = Failf("not connected: {}", lost_reason_);
  } else if (subs_.empty()) {
    state = Fail("no subscription");
  } else {
    for (const auto& [id, s] : subs_) {
      if (s.channel == 0) {
        state = Failf("not consuming: queue {}: {}", s.queue, s.down_reason);
        break;
      }
      if (s.cancelled) {
        state = Failf("not consuming: queue {}: deliveries stopped", s.queue);
        break;
      }
    }
  }
  {
    MutexLock lock(mu_);
    state_ = state;
    if (released_) return;
  }
  if (!armed_ || state.has_value() == consuming_told_) return;
  consuming_told_ = state.has_value();
  StateChange change;
  change.consuming = consuming_told_;
  auto now = Clock::now();
  if (change.consuming) {
    change.outage = std::chrono::duration_cast<milliseconds>(now - down_since_);
    logger::Entry().Infof("rabbitmq consuming again after {} ms", change.outage.count());
  } else {
    change.reason = state.error().Text();
    down_since_ = now;
  }
  std::shared_ptr<const std::function<void(const StateChange&)>> listener;
  {
    MutexLock lock(listener_mu_);
    listener = listener_;
  }
  if (listener) (*listener)(change);
}

Status Rabbit::Subscribed() const {
  MutexLock lock(mu_);
  if (released_) return Fail("not connected: connection released");
  if (!connected_) return Failf("not connected: {}", down_text_);
  return state_;
}

void Rabbit::SetStateListener(std::function<void(const StateChange&)> listener) {
  MutexLock lock(listener_mu_);
  listener_ = listener ? std::make_shared<const std::function<void(const StateChange&)>>(std::move(listener)) : nullptr;
}

void Rabbit::SetLossListener(std::function<void(const std::string&)> listener) {
  MutexLock lock(listener_mu_);
  loss_listener_ =
      listener ? std::make_shared<const std::function<void(const std::string&)>>(std::move(listener)) : nullptr;
}

Status Rabbit::Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) {
  const std::string* exchange = ctx.ValueAs<std::string>("exchange");
  if (exchange == nullptr) return Fail("context exchange not found");
  std::string key = Join(topicParams, ".");
  return Call([&]() -> Status { return channels_.Publish(*exchange, key, payload); });
}

Status Rabbit::Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) {
  return AddSubscription(ctx, topicParams, Consumer{.handler = std::move(handler), .splitN = splitN}, ConsumeMode{});
}

Status Rabbit::ConsumeAcked(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                            std::size_t prefetch, AckedHandler handler) {
  const auto window = static_cast<uint16_t>(std::clamp<std::size_t>(prefetch, 1, 65535));
  return AddSubscription(ctx, topicParams, Consumer{.acked = std::move(handler), .splitN = splitN},
                         ConsumeMode{.shared = true, .prefetch = window});
}

Status Rabbit::AddSubscription(const Context& ctx, const std::vector<std::string>& topicParams, Consumer consumer,
                               ConsumeMode mode) {
  const std::string* queue = ctx.ValueAs<std::string>("queue");
  if (queue == nullptr) return Fail("context queue not found");
  const std::string* exchange = ctx.ValueAs<std::string>("exchange");
  if (exchange == nullptr) return Fail("context exchange not found");
  std::string key = Join(topicParams, ".");
  return Call([&]() -> Status {
    uint64_t id = next_id_++;
    Subscription s(RetrySchedule(retry_initial_, retry_max_));
    s.queue = *queue;
    s.exchange = *exchange;
    s.key = key;
    s.consumer = std::move(consumer);
    s.mode = mode;
    if (auto st = Subscribe(id, s); !st) return st;
    subs_.emplace(id, std::move(s));
    UpdateState();
    if (!armed_) {
      // The first successful Consume is not told; transitions from here on are.
      armed_ = true;
      MutexLock lock(mu_);
      consuming_told_ = state_.has_value();
    }
    return Ok();
  });
}

Status Rabbit::SetDeliveries(const Context& ctx, bool on) {
  return CallUntil(ctx, [this, on]() -> Status {
    paused_ = !on;
    Status outcome = Ok();
    for (auto& [id, s] : subs_) {
      if (!alive_) break;
      if (!on) {
        if (s.channel == 0 || s.cancelled) continue;
        if (auto st = channels_.CancelAndKeep(s.channel, s.key); !st) {
          outcome = st;
          if (alive_) SubscriptionDown(id, st.error().Text());
          continue;
        }
        s.cancelled = true;
      } else if (s.channel != 0 && s.cancelled) {
        if (auto st = channels_.ConsumeAgain(s.channel, s.queue, s.key, s.mode.shared); !st) {
          outcome = st;
          if (alive_) SubscriptionDown(id, st.error().Text());
          continue;
        }
        s.cancelled = false;
      } else if (s.channel == 0) {
        s.retry.Restart();  // subscribed again by the next round
      }
    }
    // What came before the broker's answers goes to the handlers before this returns.
    if (!on) ReadQueued();
    UpdateState();
    if (!alive_) return Failf("amqp: connection closed: {}", lost_reason_);
    return outcome;
  });
}

Status Rabbit::UnSubscription(const Context&, const std::vector<std::string>& topicParams) {
  std::string tag = Join(topicParams, ".");
  return Call(
      [&]() -> Status {
        std::vector<uint64_t> ids;
        for (const auto& [id, s] : subs_) {
          if (s.key == tag) ids.push_back(id);
        }
        if (ids.empty()) return Failf("amqp: no consumer with tag {}", logger::Quote(tag));
        // The subscriptions end here whatever the server says; while the connection is
        // down there is nothing to cancel on its side.
        for (uint64_t id : ids) {
          Subscription s = std::move(subs_.at(id));
          subs_.erase(id);
          if (s.channel == 0 || !alive_) continue;
          by_channel_.erase(s.channel);
          channels_.CancelConsumer(s.channel, tag);
        }
        UpdateState();
        return Ok();
      },
      false);
}

void Rabbit::Release() {
  {
    MutexLock lock(mu_);
    if (released_) return;
    released_ = true;
    // With released_: a connection attempt that would register its socket from here on
    // gives up instead ("amqp: connection released").
    socket_.Refuse();
  }
  stop_();
  if (owner_.joinable()) {
    Wake();
    // A standing connection gets a short time to close cleanly; then its socket (or the
    // one a connection attempt is using) is shut down, which ends any wait on the broker.
    if (owner_done_.wait_for(kCloseGrace) != std::future_status::ready) socket_.ShutDown();
    owner_.join();
  } else {
    DropConnection();  // Connect failed before the owner thread started
  }
  if (acks_) acks_->Close();
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  metrics_->broker_connected.Set(0);
}

}  // namespace

Result<Built<std::shared_ptr<MQ>>> NewRabbit(const std::string& url, RabbitOptions options) {
  return ConnectTransport<Rabbit>(url, std::move(options));
}

}  // namespace morvath::mq
