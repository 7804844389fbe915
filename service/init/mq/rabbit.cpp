// AMQP 0-9-1 transport over rabbitmq-c.
//
// A rabbitmq-c connection must never be used by two threads at once, so one owner thread
// holds the connection and its socket: it runs every command (Publish, Consume,
// UnSubscription, close) handed to it from other threads, sends heartbeats, and reads the
// incoming frames. Each Consume gets a channel of its own and one consumer thread that
// calls its handler for one delivery at a time, in delivery order; the owner thread only
// queues deliveries, so a slow handler holds back its own consumer and nothing else.
// Each Publish uses a channel of its own that is closed again once the message is out
// (the close also reports a refusal such as a missing exchange).
//
// Connection: PLAIN login, heartbeat 10 s (the server's value where smaller and not 0),
// channel maximum and frame size from the server, 30 s for the TCP connect and 30 s for
// the handshake. There is no reconnection: after a lost connection every consumer stream
// ends and every operation fails with the reason.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "service/init/mq/mq.h"
#include "service/init/mq/transports.h"
#include "service/logger/logger.h"

namespace morvath::mq {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;  // the server's proposal is taken when smaller
constexpr int kConnectTimeoutSeconds = 30;
constexpr int kHandshakeTimeoutSeconds = 30;
constexpr int kPollMillis = 1000;     // heartbeats are due every few seconds
constexpr int kFramesPerRound = 256;  // frames read before queued commands get a turn

struct ConnDeleter {
  void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
};
using ConnPtr = std::unique_ptr<amqp_connection_state_t_, ConnDeleter>;

amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string ServerCloseText(const amqp_method_t& m) {
  if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
    return fmt::format("Exception ({}) Reason: {}", c->reply_code, logger::Quote(Str(c->reply_text)));
  }
  if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
    return fmt::format("Exception ({}) Reason: {}", c->reply_code, logger::Quote(Str(c->reply_text)));
  }
  return fmt::format("unexpected server method 0x{:08x}", m.id);
}

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return ServerCloseText(r.reply);
  }
  return "unknown RPC reply";
}

// One consumer's delivery stream and the thread that feeds its handler.
struct Consumer {
  struct Delivery {
    std::string routing_key;
    std::string body;
  };

  Consumer(Handler h, int n) : handler(std::move(h)), splitN(n) {}

  void Push(Delivery d) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      queue.push_back(std::move(d));
    }
    cv.notify_one();
  }
  // Ends the stream; deliveries already queued are still handed over.
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_one();
  }
  void Run() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return;
        d = std::move(queue.front());
        queue.pop_front();
      }
      handler(d.routing_key, SplitN(d.routing_key, ".", splitN), d.body);
    }
  }

  const Handler handler;
  const int splitN;
  std::thread thread;
  // mu guards the following.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;
  bool closed = false;
};

class Rabbit : public MQ {
 public:
  ~Rabbit() override { Release(); }

  Status Connect(const std::string& url);
  void Release();

  Status Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) override;
  Status Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) override;
  Status UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) override;

 private:
  struct Command {
    std::function<Status()> run;
    std::shared_ptr<std::promise<Status>> done;
  };

  // Runs `fn` on the owner thread and returns its outcome.
  Status Call(std::function<Status()> fn);
  void Wake();
  void Loop();
  // Reads what has arrived; false when the connection is gone.
  bool ReadFrames();
  bool HandleOtherFrame();
  void MarkDead(std::string reason);

  // Owner thread only from here to the next comment (before the thread starts: Connect).
  Result<amqp_channel_t> OpenChannel();
  // Closes `ch` and frees its number; "" when the server closed it normally, else why
  // not (a refused close is answered; anything else marks the connection dead).
  std::string CloseChannel(amqp_channel_t ch);
  // Answers a server-side close of `ch` and frees its number.
  void AckChannelClose(amqp_channel_t ch);
  // After a failed RPC on `ch`: answers a server-side channel close, else closes the
  // channel; frees the number either way. Returns the RPC's error text.
  std::string FailChannel(amqp_channel_t ch, const amqp_rpc_reply_t& reply);
  void EndConsumer(amqp_channel_t ch);

  ConnPtr conn_;
  int sockfd_ = -1;
  int channel_max_ = 0;
  amqp_channel_t next_channel_ = 1;
  std::set<amqp_channel_t> free_channels_;
  std::map<amqp_channel_t, std::shared_ptr<Consumer>> consumers_;
  std::multimap<std::string, amqp_channel_t> tags_;
  bool close_requested_ = false;

  int wake_fd_ = -1;
  std::thread owner_;

  // mu_ guards the following.
  std::mutex mu_;
  std::deque<Command> commands_;
  std::optional<std::string> dead_;  // why the connection is gone
  bool released_ = false;
  std::vector<std::shared_ptr<Consumer>> all_consumers_;  // joined at release
};

Status Rabbit::Connect(const std::string& url) {
  std::string buf = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (int rc = amqp_parse_url(buf.data(), &info); rc != AMQP_STATUS_OK) {
    return Failf("amqp: {}", amqp_error_string2(rc));
  }
  if (info.ssl) return Fail("amqp: amqps URLs are not supported");
  // rabbitmq-c decodes the percent-encoded parts; an empty path selects the default "/".
  std::string vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;

  conn_.reset(amqp_new_connection());
  if (!conn_) return Fail("amqp: cannot allocate a connection");
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_.get());
  if (socket == nullptr) return Fail("amqp: cannot create a socket");
  timeval connect_timeout{kConnectTimeoutSeconds, 0};
  if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &connect_timeout); rc != AMQP_STATUS_OK) {
    return Failf("amqp: dial {}:{}: {}", info.host, info.port, amqp_error_string2(rc));
  }
  timeval handshake_timeout{kHandshakeTimeoutSeconds, 0};
  if (int rc = amqp_set_handshake_timeout(conn_.get(), &handshake_timeout); rc != AMQP_STATUS_OK) {
    return Failf("amqp: {}", amqp_error_string2(rc));
  }
  amqp_rpc_reply_t reply = amqp_login(conn_.get(), vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                                      AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return Failf("amqp: login: {}", ReplyText(reply));
  channel_max_ = amqp_get_channel_max(conn_.get());
  if (channel_max_ == 0) channel_max_ = 65535;
  sockfd_ = amqp_get_sockfd(conn_.get());

  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Failf("amqp: eventfd: {}", std::strerror(errno));
  owner_ = std::thread([this] { Loop(); });
  return Ok();
}

void Rabbit::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
}

Status Rabbit::Call(std::function<Status()> fn) {
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(mu_);
    if (dead_) return Failf("amqp: connection closed: {}", *dead_);
    if (released_) return Fail("amqp: connection released");
    commands_.push_back(Command{std::move(fn), done});
  }
  Wake();
  return result.get();
}

void Rabbit::MarkDead(std::string reason) {
  std::deque<Command> pending;
  {
    std::lock_guard lock(mu_);
    if (!dead_) dead_ = std::move(reason);
    pending.swap(commands_);
  }
  for (auto& c : pending) c.done->set_value(Fail(fmt::format("amqp: connection closed: {}", *dead_)));
  for (auto& [ch, consumer] : consumers_) consumer->Close();
  consumers_.clear();
  tags_.clear();
}

void Rabbit::Loop() {
  for (;;) {
    std::deque<Command> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(commands_);
    }
    for (auto& c : batch) c.done->set_value(c.run());
    if (close_requested_) return;
    {
      std::lock_guard lock(mu_);
      if (dead_) return;
    }
    if (!amqp_frames_enqueued(conn_.get()) && !amqp_data_in_buffer(conn_.get())) {
      pollfd fds[2] = {{sockfd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = poll(fds, 2, kPollMillis);
      if (n < 0 && errno != EINTR) {
        MarkDead(fmt::format("poll: {}", std::strerror(errno)));
        return;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof(count));
      }
    }
    // Also runs when nothing arrived: rabbitmq-c sends due heartbeats and notices a
    // silent server here.
    if (!ReadFrames()) return;
  }
}

bool Rabbit::ReadFrames() {
  for (int i = 0; i < kFramesPerRound; ++i) {
    amqp_maybe_release_buffers(conn_.get());
    amqp_envelope_t envelope;
    timeval immediate{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn_.get(), &envelope, &immediate, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      auto it = consumers_.find(envelope.channel);
      if (it != consumers_.end()) {
        it->second->Push({Str(envelope.routing_key), Str(envelope.message.body)});
      }
      amqp_destroy_envelope(&envelope);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return true;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      if (!HandleOtherFrame()) return false;
      continue;
    }
    MarkDead(ReplyText(r));
    return false;
  }
  return true;
}

bool Rabbit::HandleOtherFrame() {
  amqp_frame_t frame;
  if (int rc = amqp_simple_wait_frame(conn_.get(), &frame); rc != AMQP_STATUS_OK) {
    MarkDead(amqp_error_string2(rc));
    return false;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;  // content of a returned message
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD:
      EndConsumer(frame.channel);
      AckChannelClose(frame.channel);
      return true;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      std::string text = ServerCloseText(frame.payload.method);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      MarkDead(text);
      return false;
    }
    case AMQP_BASIC_CANCEL_METHOD:  // the server ended the consumer (its queue was deleted)
      EndConsumer(frame.channel);
      CloseChannel(frame.channel);
      return true;
    default:
      return true;
  }
}

void Rabbit::EndConsumer(amqp_channel_t ch) {
  auto it = consumers_.find(ch);
  if (it == consumers_.end()) return;
  it->second->Close();
  consumers_.erase(it);
  for (auto t = tags_.begin(); t != tags_.end();) {
    t = t->second == ch ? tags_.erase(t) : std::next(t);
  }
}

Result<amqp_channel_t> Rabbit::OpenChannel() {
  amqp_channel_t ch = 0;
  if (!free_channels_.empty()) {
    ch = *free_channels_.begin();
    free_channels_.erase(free_channels_.begin());
  } else if (next_channel_ <= channel_max_) {
    ch = next_channel_++;
  } else {
    return Fail("amqp: channel id space exhausted");
  }
  amqp_channel_open(conn_.get(), ch);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_.get());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Failf("amqp: channel open: {}", FailChannel(ch, r));
  return ch;
}

void Rabbit::AckChannelClose(amqp_channel_t ch) {
  amqp_channel_close_ok_t ok{};
  amqp_send_method(conn_.get(), ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  free_channels_.insert(ch);
}

std::string Rabbit::CloseChannel(amqp_channel_t ch) {
  amqp_rpc_reply_t r = amqp_channel_close(conn_.get(), ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    free_channels_.insert(ch);
    return "";
  }
  std::string text = ReplyText(r);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    AckChannelClose(ch);
  } else {
    MarkDead(text);
  }
  return text;
}

std::string Rabbit::FailChannel(amqp_channel_t ch, const amqp_rpc_reply_t& reply) {
  std::string text = ReplyText(reply);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    AckChannelClose(ch);
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION ||
             reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    MarkDead(text);  // a connection close or a broken socket
  } else {
    CloseChannel(ch);
  }
  return text;
}

Status Rabbit::Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) {
  const std::string* exchange = ctx.ValueAs<std::string>("exchange");
  if (exchange == nullptr) return Fail("context exchange not found");
  std::string key = Join(topicParams, ".");
  return Call([&]() -> Status {
    auto ch = OpenChannel();
    if (!ch) return Fail(ch.error());
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(conn_.get(), *ch, Bytes(*exchange), Bytes(key), 0, 0, &props, Bytes(payload));
    if (rc != AMQP_STATUS_OK) {
      MarkDead(amqp_error_string2(rc));
      return Failf("amqp: publish: {}", amqp_error_string2(rc));
    }
    // The close answers only after the server has taken the message, or reports why
    // it refused it (for example a missing exchange).
    if (std::string refused = CloseChannel(*ch); !refused.empty()) return Fail(refused);
    return Ok();
  });
}

Status Rabbit::Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN, Handler handler) {
  const std::string* queue = ctx.ValueAs<std::string>("queue");
  if (queue == nullptr) return Fail("context queue not found");
  const std::string* exchange = ctx.ValueAs<std::string>("exchange");
  if (exchange == nullptr) return Fail("context exchange not found");
  std::string key = Join(topicParams, ".");
  return Call([&]() -> Status {
    auto ch = OpenChannel();
    if (!ch) return Fail(ch.error());
    amqp_connection_state_t c = conn_.get();
    amqp_queue_declare_ok_t* declared = amqp_queue_declare(c, *ch, Bytes(*queue), 0, 1, 0, 1, amqp_empty_table);
    if (declared == nullptr) return Fail(FailChannel(*ch, amqp_get_rpc_reply(c)));
    std::string queue_name = Str(declared->queue);
    amqp_exchange_declare(c, *ch, Bytes(*exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(FailChannel(*ch, r));
    amqp_queue_bind(c, *ch, Bytes(queue_name), Bytes(*exchange), Bytes(key), amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(FailChannel(*ch, r));
    amqp_basic_qos(c, *ch, 0, 1, 0);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(FailChannel(*ch, r));
    // Registered before basic.consume: deliveries may follow its answer at once.
    auto consumer = std::make_shared<Consumer>(std::move(handler), splitN);
    consumers_[*ch] = consumer;
    amqp_basic_consume(c, *ch, Bytes(queue_name), Bytes(key), 0, 1, 0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) {
      consumers_.erase(*ch);
      return Fail(FailChannel(*ch, r));
    }
    tags_.emplace(key, *ch);
    consumer->thread = std::thread([consumer] { consumer->Run(); });
    std::lock_guard lock(mu_);
    all_consumers_.push_back(consumer);
    return Ok();
  });
}

Status Rabbit::UnSubscription(const Context&, const std::vector<std::string>& topicParams) {
  std::string tag = Join(topicParams, ".");
  return Call([&]() -> Status {
    auto [first, last] = tags_.equal_range(tag);
    if (first == last) return Failf("amqp: no consumer with tag {}", logger::Quote(tag));
    std::vector<amqp_channel_t> channels;
    for (auto it = first; it != last; ++it) channels.push_back(it->second);
    for (amqp_channel_t ch : channels) {
      amqp_basic_cancel_t cancel{};
      cancel.consumer_tag = Bytes(tag);
      cancel.nowait = 1;
      if (int rc = amqp_send_method(conn_.get(), ch, AMQP_BASIC_CANCEL_METHOD, &cancel); rc != AMQP_STATUS_OK) {
        MarkDead(amqp_error_string2(rc));
        return Failf("amqp: cancel: {}", amqp_error_string2(rc));
      }
      EndConsumer(ch);
      CloseChannel(ch);
    }
    return Ok();
  });
}

void Rabbit::Release() {
  std::vector<std::shared_ptr<Consumer>> consumers;
  {
    std::lock_guard lock(mu_);
    if (released_ || !conn_) return;
    released_ = true;
  }
  if (owner_.joinable()) {
    auto done = std::make_shared<std::promise<Status>>();
    auto closed = done->get_future();
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (!dead_) {
        commands_.push_back(Command{[this]() -> Status {
                                      close_requested_ = true;
                                      for (auto& [ch, consumer] : consumers_) consumer->Close();
                                      consumers_.clear();
                                      amqp_rpc_reply_t r = amqp_connection_close(conn_.get(), AMQP_REPLY_SUCCESS);
                                      if (r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(ReplyText(r));
                                      return Ok();
                                    },
                                    done});
        queued = true;
      }
    }
    Status st;
    if (queued) {
      Wake();
      st = closed.get();
    } else {
      std::lock_guard lock(mu_);
      st = Fail(fmt::format("connection closed: {}", *dead_));
    }
    if (!st) logger::Errorf("rabbitmq close error: {}", st.error().Text());
    owner_.join();
  }
  {
    std::lock_guard lock(mu_);
    consumers.swap(all_consumers_);
  }
  for (auto& consumer : consumers) {
    consumer->Close();
    if (!consumer->thread.joinable()) continue;
    if (consumer->thread.get_id() == std::this_thread::get_id()) {
      consumer->thread.detach();  // released from inside a handler
    } else {
      consumer->thread.join();
    }
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  conn_.reset();
}

}  // namespace

Result<Built<std::shared_ptr<MQ>>> NewRabbit(const std::string& url) { return ConnectTransport<Rabbit>(url); }

}  // namespace morvath::mq
