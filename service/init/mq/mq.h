// The message queue connector: one interface over MQTT 3.1.1 and AMQP 0-9-1.
//
// Topics are given as lists of parts that each transport joins with its own separator
// ("/" for MQTT, "." for AMQP routing keys). A subscriber receives, for every message, the
// full topic (MQTT) or routing key (AMQP), that text cut into parts by `SplitN`, and the
// payload as received.
//
// Thread-safety: an MQ is shared by every task; Consume, Publish and UnSubscription may be
// called from any thread at once. Handlers run on the transport's own network thread,
// never on the caller's, one message at a time in arrival order, without a copy or a
// queue of the transport's: MQTT's network thread and AMQP's connection owner thread,
// which also keep the connection alive (keep-alive pings, heartbeats) and, for AMQP, run
// every command. A handler must therefore return promptly (a subscriber that needs time
// copies the message into a queue of its own and returns), must never wait for more than
// about a second, and must not call Consume, Publish, UnSubscription or the release of the
// MQ that called it (they are served by the thread it is holding).
//
// Contexts: only the AMQP transport reads them, for the values "exchange" and "queue"
// (std::string). Only SetDeliveries honours a context's deadline and cancellation.
//
// Subscription state: Subscribed() says whether live data is flowing, the state listener
// is told when that changes, and the gauge broker_connected of the Metrics given to NewMQ
// is 1 while the connection to the broker stands, 0 otherwise. What each transport does
// on a lost connection: see mqtt.cpp (the process ends, or with `mqtt.reconnect` it
// reconnects) and rabbit.cpp (it reconnects).
//
// TLS: `mqtt.tls` and `rabbitmq.tls` (config::TLS) encrypt the link and verify the broker
// at every connection, reconnections included (mqtt.cpp, rabbit_dial.h); Tls() tells what
// an encrypted link shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/util/context.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::metrics {
struct Metrics;
}

namespace morvath::mq {

// Called once per received message with the topic, its parts and the payload, on the
// transport's network thread (see above: return promptly). The arguments are valid only
// during the call.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload)>;

// Acknowledges one delivery of a subscription made with ConsumeAcked; callable once, from
// any thread. Empty for a delivery that needs none. A delivery whose Ack is dropped without
// a call stays unacknowledged: the broker hands it out again once its channel closes.
using Ack = std::move_only_function<void()>;

// A Handler that is also given the delivery's Ack, to call once the message is handled.
using AckedHandler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                        std::string_view payload, Ack ack)>;

// What an encrypted link to the broker shows.
struct LinkTls {
  // The end of validity of the client certificate it sends; nullopt when it sends none.
  std::optional<std::chrono::system_clock::time_point> client_cert_expires;
  // The end of validity of the certificate the server showed in the last handshake.
  std::optional<std::chrono::system_clock::time_point> server_cert_expires;
};

// A change of the consuming state, as told to the state listener.
struct StateChange {
  // True: consuming again; false: consumption ended.
  bool consuming = false;
  // Why consumption ended: the error text Subscribed() gives at that moment. Empty when
  // consuming.
  std::string reason;
  // When consuming again: how long consumption was down. Zero when it ended.
  std::chrono::milliseconds outage{0};
};

class MQ {
 public:
  virtual ~MQ() = default;

  // Subscribes to the topic formed from `topicParams`; `handler` is called for every
  // message that arrives on it, with the topic cut into at most `splitN` parts (see
  // SplitN). Returns once the subscription is in place.
  virtual Status Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) = 0;
  // Like Consume, for a queue that outlives every consumer: AMQP declares the queue durable
  // and not auto-deleted, hands out at most `prefetch` deliveries (1 to 65535) that are not
  // yet acknowledged, and acknowledges a delivery only when its Ack is called; a delivery
  // never acknowledged returns to the queue when its channel closes. A queue of that name
  // that exists with other settings is refused with a text that says so. Transports without
  // acknowledgements (the default: MQTT) subscribe as Consume does and give empty Acks.
  virtual Status ConsumeAcked(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                              std::size_t prefetch, AckedHandler handler);
  // Stops (false) or restarts (true) the deliveries of every subscription without ending
  // them: MQTT unsubscribes (a reconnect does not subscribe again while stopped), AMQP
  // cancels its consumers and keeps their channels open, so that deliveries already handed
  // over can still be acknowledged. Returns once the broker has confirmed (every delivery
  // that came before the confirmation has then been handed to its handler), or fails when
  // `ctx` ends first. The state listener hears of the change as of any other.
  virtual Status SetDeliveries(const Context& ctx, bool on);
  // Sets the function told when the broker may have lost messages meant for this
  // subscriber without ever delivering them (AMQP: the broker restarted and its transient
  // messages are gone, seen when a transient marker queue is missing at a subscription).
  // Called on the transport's thread, like the state listener. Default: never told.
  virtual void SetLossListener(std::function<void(const std::string& reason)> listener);

  // Sends `payload` on the topic formed from `topicParams`.
  virtual Status Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) = 0;
  // Ends the subscription that Consume made for the same `topicParams`.
  virtual Status UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) = 0;

  // Ok when the connection to the broker stands and every subscription that Consume made
  // is consuming (for AMQP: exchange and queue declared, queue bound, basic.consume
  // accepted). Otherwise an error whose text is the reason: "not connected: <why>",
  // "no subscription" (none made, or all ended by UnSubscription), or
  // "not consuming: <which subscription and why>". Reads state only: never waits for the
  // network. Thread-safe.
  virtual Status Subscribed() const = 0;

  // Sets the function told of each transition of the consuming state (Subscribed() turning
  // from Ok to an error or back) that happens after the first successful Consume; that
  // Consume itself is not told, nor is the release. Calls come one at a time on a thread
  // of the transport, never on the caller's; the listener must return promptly and must
  // not call Consume, Publish, UnSubscription or the release of this MQ (the thread that
  // calls it is the one that serves them). A new listener replaces the previous one; an
  // empty function removes it. Thread-safe.
  virtual void SetStateListener(std::function<void(const StateChange&)> listener) = 0;

  // What the link's TLS shows once connected; nullopt for a plain link (the default).
  // Thread-safe.
  virtual std::optional<LinkTls> Tls() const;
};

// Builds and connects the transport chosen by `cfg.MQType`: upper-cased, exactly "RABBIT"
// selects AMQP; any other value (the empty one included) selects MQTT. When it returns
// without error the connection stands; the release function closes it. The transport
// keeps `metrics` (null: a private instance nobody reads) and sets broker_connected.
Result<Built<std::shared_ptr<MQ>>> NewMQ(const config::MQ& cfg, const config::MQTT& mqttCfg,
                                         const config::RabbitMQ& rabbitCfg, std::shared_ptr<metrics::Metrics> metrics);

// Cuts `s` at `sep` into at most `n` parts, the last holding the rest uncut when n > 0;
// n == 0 gives no parts at all; n < 0 gives every part. An empty `s` is one empty part
// (for n != 0).
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

// The parts joined with `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// True when the upper-cased `mqType` selects the AMQP transport.
bool IsRabbit(std::string_view mqType);

}  // namespace morvath::mq
