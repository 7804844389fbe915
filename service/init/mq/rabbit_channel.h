// The channels of one standing AMQP connection: their numbers (a freed number is used
// again first), opening and closing them, a subscription's declarations and its consumer,
// and a publish on a channel of its own.
//
// A subscription's channel: the queue is declared durable and auto-delete, the exchange
// durable of type topic, the queue bound with the key, prefetch 1, and basic.consume with
// the key as consumer tag and automatic acknowledgement. A shared queue (ConsumeMode's
// `shared`) is durable and never auto-deleted, with the prefetch given and acknowledgements
// sent by the consumer. A publish's channel is closed
// again once the message is out; the close also reports a refusal such as a missing
// exchange.
//
// Thread-safety: none; the transport's owner thread uses it, as it does the connection.
// Ownership: it borrows the connection given to Reset. `lost` is called (on that thread)
// when a failure means the connection is gone.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "service/util/result.h"

namespace morvath::mq {

// How a subscription's queue is declared and consumed.
struct ConsumeMode {
  bool shared = false;    // durable, not auto-deleted, acknowledged by the consumer
  uint16_t prefetch = 1;  // unacknowledged deliveries at most (shared only; 0 is taken as 1)
};

class RabbitChannels {
 public:
  explicit RabbitChannels(std::function<void(std::string reason)> lost) : lost_(std::move(lost)) {}

  // A new connection: numbers start again at 1 and go up to `channel_max`.
  void Reset(amqp_connection_state_t conn, int channel_max);

  Result<amqp_channel_t> Open();
  // Closes `ch` and frees its number; "" when the server closed it normally, else why
  // not (a refused close is answered; anything else marks the connection lost).
  std::string Close(amqp_channel_t ch);
  // Answers a server-side close of `ch` and frees its number.
  void AckClose(amqp_channel_t ch);
  // After a failed RPC on `ch`: answers a server-side channel close, else closes the
  // channel; frees the number either way. Returns the RPC's error text.
  std::string AfterFailedRpc(amqp_channel_t ch, const amqp_rpc_reply_t& reply);

  // Declares, binds and consumes for `queue` on a new channel, which is returned.
  // `consuming(ch)` is called just before basic.consume (deliveries may follow its answer
  // at once), `not_consuming(ch)` when basic.consume then fails.
  Result<amqp_channel_t> Consume(std::string_view queue, std::string_view exchange, std::string_view key,
                                 const std::function<void(amqp_channel_t)>& consuming,
                                 const std::function<void(amqp_channel_t)>& not_consuming, ConsumeMode mode = {});
  // basic.consume again on `ch`, whose consumer was cancelled (the queue and binding stand).
  Status ConsumeAgain(amqp_channel_t ch, std::string_view queue, std::string_view key, bool acked);
  // Cancels the consumer `tag` of `ch` and waits for the broker's answer, keeping `ch` open
  // (its deliveries can still be acknowledged). Deliveries that came before the answer are
  // left queued in the connection, to be read as usual.
  Status CancelAndKeep(amqp_channel_t ch, std::string_view tag);
  // Whether the transient marker queue `name` was missing (then it is declared, so that the
  // next check finds it until the broker restarts). A missing marker means the broker
  // restarted since it was declared, or it never was.
  Result<bool> MarkerMissing(std::string_view name);
  // Cancels the consumer `tag` of `ch` (without waiting for the answer) and closes `ch`.
  void CancelConsumer(amqp_channel_t ch, std::string_view tag);
  // Sends `payload` to `exchange` with routing key `key` on a channel of its own.
  Status Publish(std::string_view exchange, std::string_view key, std::string_view payload);

 private:
  const std::function<void(std::string)> lost_;
  amqp_connection_state_t conn_ = nullptr;
  int channel_max_ = 0;
  amqp_channel_t next_channel_ = 1;
  std::set<amqp_channel_t> free_channels_;
};

}  // namespace morvath::mq
