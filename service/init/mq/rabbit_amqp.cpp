/*
 * Turns failed rabbitmq-c replies into text: ReplyText sorts them by reply type and hands server
 * exceptions to ServerCloseText, which reads code and reason from the decoded close.
 */
#include "service/init/mq/rabbit_amqp.h"

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace morvath::mq {

std::string ServerCloseText(const amqp_method_t& m) {
  // m.decoded is untyped, so the id has to be tested before each cast.
  if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
    return fmt::format("Exception ({}) Reason: {}", c->reply_code, logger::Quote(Str(c->reply_text)));
  }
  if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
    return fmt::format("Exception ({}) Reason: {}", c->reply_code, logger::Quote(Str(c->reply_text)));
  }
  // The id packs class and method: basic.ack (class 60, method 80) prints as 0x003c0050.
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

}  // namespace morvath::mq
