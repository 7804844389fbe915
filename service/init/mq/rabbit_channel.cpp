/*
 * Opens, uses and gives back AMQP channels on one connection; Reset supplies that connection and
 * restarts the pool of channel ids. A failed RPC other than a close goes through AfterFailedRpc,
 * which either ends just the channel and recycles its id or reports the connection through lost_.
 * A channel from Consume stays open for its deliveries, while Publish and MarkerMissing open
 * short-lived ones of their own.
 */
#include "service/init/mq/rabbit_channel.h"

#include <algorithm>

#include "service/init/mq/rabbit_amqp.h"

namespace morvath::mq {

void RabbitChannels::Reset(amqp_connection_state_t conn, int channel_max) {
  conn_ = conn;
  channel_max_ = channel_max;
  // AMQP reserves channel 0 for the connection itself, so ids start at 1. Ids freed on an earlier
  // connection mean nothing on this one.
  next_channel_ = 1;
  free_channels_.clear();
}

Result<amqp_channel_t> RabbitChannels::Open() {
  amqp_channel_t ch = 0;
  // Freed ids go first, so next_channel_ grows only when none is free. With channel_max 2, three
  // opens give 1, 2 and a failure; once 1 is closed, the next open gets 1 again.
  if (!free_channels_.empty()) {
    ch = *free_channels_.begin();
    free_channels_.erase(free_channels_.begin());
  } else if (next_channel_ <= channel_max_) {
    ch = next_channel_++;
  } else {
    return Fail("amqp: channel id space exhausted");
  }
  amqp_channel_open(conn_, ch);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Failf("amqp: channel open: {}", AfterFailedRpc(ch, r));
  return ch;
}

void RabbitChannels::AckClose(amqp_channel_t ch) {
  amqp_channel_close_ok_t ok{};
  // The id counts as in use until the server has its close-ok, so it joins the pool only after
  // this is sent.
  amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  free_channels_.insert(ch);
}

std::string RabbitChannels::Close(amqp_channel_t ch) {
  amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    free_channels_.insert(ch);
    return "";
  }
  std::string text = ReplyText(r);
  // The server may have closed the channel first, for example over a refused publish. That costs
  // only the channel: its close is acknowledged and the id can be reused.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    AckClose(ch);
  } else {
    // After any other outcome the channel's state is unknown, so its id stays out of the pool.
    lost_(text);
  }
  return text;
}

std::string RabbitChannels::AfterFailedRpc(amqp_channel_t ch, const amqp_rpc_reply_t& reply) {
  std::string text = ReplyText(reply);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    AckClose(ch);
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION ||
             reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    lost_(text);  // a connection close or a broken socket
  } else {
    // No exception was reported, so the channel may still be open on the server and needs a full
    // close. The caller still gets the first error, not the one from Close.
    Close(ch);
  }
  return text;
}

// Each failing step ends the channel, so the caller gets a consuming channel or none; whatever was
// already declared stays on the broker.
Result<amqp_channel_t> RabbitChannels::Consume(std::string_view queue, std::string_view exchange, std::string_view key,
                                               const std::function<void(amqp_channel_t)>& consuming,
                                               const std::function<void(amqp_channel_t)>& not_consuming,
                                               ConsumeMode mode) {
  auto ch = Open();
  if (!ch) return Fail(ch.error());
  amqp_connection_state_t c = conn_;
  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(c, *ch, Bytes(queue), 0, 1, 0, mode.shared ? 0 : 1, amqp_empty_table);
  if (declared == nullptr) {
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
    // 406 is AMQP's precondition-failed code, the answer to redeclaring an existing queue with
    // different settings.
    const bool inequivalent = r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
                              r.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
                              static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code == 406;
    std::string text = AfterFailedRpc(*ch, r);
    if (mode.shared && inequivalent) {
      return Failf(
          "amqp: queue {} exists with other settings (an auto-deleting or non-durable queue, as instances "
          "outside fleet mode declare it): the fleet needs a durable queue that is never auto-deleted; delete the "
          "queue or choose another rabbitmq.queue ({})",
          queue, text);
    }
    return Fail(std::move(text));
  }
  // Copied because the reply lives in memory owned by rabbitmq-c. The broker's answer is used
  // since it makes up a name when the requested one is empty.
  std::string queue_name = Str(declared->queue);
  amqp_exchange_declare(c, *ch, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(AfterFailedRpc(*ch, r));
  amqp_queue_bind(c, *ch, Bytes(queue_name), Bytes(exchange), Bytes(key), amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(AfterFailedRpc(*ch, r));
  // A prefetch of 0 would mean no limit, so shared mode raises it: 0 becomes 1, 20 stays 20. The
  // other mode consumes without acks, where the broker applies no such limit.
  amqp_basic_qos(c, *ch, 0, mode.shared ? std::max<uint16_t>(mode.prefetch, 1) : 1, 0);
  if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(AfterFailedRpc(*ch, r));
  // Called before the consume request because deliveries can follow it at once; not_consuming
  // takes it back on failure.
  consuming(*ch);
  // The key doubles as the consumer tag, which is what a later cancel has to name.
  amqp_basic_consume(c, *ch, Bytes(queue_name), Bytes(key), 0, mode.shared ? 0 : 1, 0, amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) {
    not_consuming(*ch);
    return Fail(AfterFailedRpc(*ch, r));
  }
  return *ch;
}

// Needs a channel that is still open, such as one kept by CancelAndKeep; queue, binding and
// prefetch are not set up again. A failure ends the channel, so ch must not be used afterwards.
Status RabbitChannels::ConsumeAgain(amqp_channel_t ch, std::string_view queue, std::string_view key, bool acked) {
  amqp_basic_consume(conn_, ch, Bytes(queue), Bytes(key), 0, acked ? 0 : 1, 0, amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(AfterFailedRpc(ch, r));
  return Ok();
}

// Waits for the broker's cancel-ok and leaves the channel open, so messages already delivered can
// still be acknowledged on it.
Status RabbitChannels::CancelAndKeep(amqp_channel_t ch, std::string_view tag) {
  if (amqp_basic_cancel(conn_, ch, Bytes(tag)) == nullptr) {
    return Failf("amqp: cancelling consumer {}: {}", tag, AfterFailedRpc(ch, amqp_get_rpc_reply(conn_)));
  }
  return Ok();
}

// True means the queue was missing and has now been declared, so a repeated call returns false for
// as long as it exists.
Result<bool> RabbitChannels::MarkerMissing(std::string_view name) {
  auto ch = Open();
  if (!ch) return Fail(ch.error());
  // Passive: only asks whether it exists; a missing queue closes the channel (404).
  if (amqp_queue_declare(conn_, *ch, Bytes(name), 1, 0, 0, 0, amqp_empty_table) != nullptr) {
    (void)Close(*ch);
    return false;
  }
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  const bool missing = r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
                       static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code == 404;
  std::string text = AfterFailedRpc(*ch, r);
  if (!missing) return Failf("amqp: checking queue {}: {}", name, text);
  // The 404 ended the first channel, so the declare needs a new one.
  ch = Open();
  if (!ch) return Fail(ch.error());
  // Transient (not durable): a restart of the broker removes it. Not auto-deleted: it has
  // no consumer.
  if (amqp_queue_declare(conn_, *ch, Bytes(name), 0, 0, 0, 0, amqp_empty_table) == nullptr) {
    return Failf("amqp: declaring queue {}: {}", name, AfterFailedRpc(*ch, amqp_get_rpc_reply(conn_)));
  }
  (void)Close(*ch);
  return true;
}

void RabbitChannels::CancelConsumer(amqp_channel_t ch, std::string_view tag) {
  amqp_basic_cancel_t cancel{};
  cancel.consumer_tag = Bytes(tag);
  // With nowait the broker sends no cancel-ok, leaving the close as the only reply to wait for.
  // Closing also requeues deliveries not yet acknowledged.
  cancel.nowait = 1;
  if (int rc = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &cancel); rc != AMQP_STATUS_OK) {
    lost_(amqp_error_string2(rc));
    return;
  }
  Close(ch);
}

Status RabbitChannels::Publish(std::string_view exchange, std::string_view key, std::string_view payload) {
  auto ch = Open();
  if (!ch) return Fail(ch.error());
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  // With mandatory 0 the broker silently drops a message that no queue is bound for, so Ok means
  // taken by the server, not queued.
  int rc = amqp_basic_publish(conn_, *ch, Bytes(exchange), Bytes(key), 0, 0, &props, Bytes(payload));
  if (rc != AMQP_STATUS_OK) {
    lost_(amqp_error_string2(rc));
    return Failf("amqp: publish: {}", amqp_error_string2(rc));
  }
  // The close answers only after the server has taken the message, or reports why it
  // refused it (for example a missing exchange).
  if (std::string refused = Close(*ch); !refused.empty()) return Fail(refused);
  return Ok();
}

}  // namespace morvath::mq
