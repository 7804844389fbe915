// The message queue connector: one interface over MQTT 3.1.1 and AMQP 0-9-1.
//
// Topics are given as lists of parts that each transport joins with its own separator
// ("/" for MQTT, "." for AMQP routing keys). A subscriber receives, for every message, the
// full topic (MQTT) or routing key (AMQP), that text cut into parts by `SplitN`, and the
// payload as received.
//
// Thread-safety: an MQ is shared by every task; Consume, Publish and UnSubscription may be
// called from any thread at once. Handlers run on the connector's worker threads, never
// on the caller's: with MQTT each message is handed over as a work item of its own (one
// handler may run many times at once, out of arrival order); with AMQP each Consume has
// one consumer that calls its handler for one delivery at a time, in delivery order.
//
// Contexts: only the AMQP transport reads them, for the values "exchange" and "queue"
// (std::string). Neither transport honours a context's deadline or cancellation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/util/context.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::mq {

// Called once per received message with the topic, its parts and the payload. The
// arguments are valid only during the call.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload)>;

class MQ {
 public:
  virtual ~MQ() = default;

  // Subscribes to the topic formed from `topicParams`; `handler` is called for every
  // message that arrives on it, with the topic cut into at most `splitN` parts (see
  // SplitN). Returns once the subscription is in place.
  virtual Status Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) = 0;
  // Sends `payload` on the topic formed from `topicParams`.
  virtual Status Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) = 0;
  // Ends the subscription that Consume made for the same `topicParams`.
  virtual Status UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) = 0;
};

// Builds and connects the transport chosen by `cfg.MQType`: upper-cased, exactly "RABBIT"
// selects AMQP; any other value (the empty one included) selects MQTT. When it returns
// without error the connection stands; the release function closes it.
Result<Built<std::shared_ptr<MQ>>> NewMQ(const config::MQ& cfg, const config::MQTT& mqttCfg,
                                         const config::RabbitMQ& rabbitCfg);

// Cuts `s` at `sep` into at most `n` parts, the last holding the rest uncut when n > 0;
// n == 0 gives no parts at all; n < 0 gives every part. An empty `s` is one empty part
// (for n != 0).
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);

// The parts joined with `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// True when the upper-cased `mqType` selects the AMQP transport.
bool IsRabbit(std::string_view mqType);

}  // namespace morvath::mq
