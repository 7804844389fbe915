// Small wrappers over rabbitmq-c that the AMQP transport's parts share: the connection's
// owner pointer, byte views and the texts of replies and server closes.
//
// Thread-safety: free functions without state; a connection (ConnPtr) is used by one
// thread at a time, as rabbitmq-c requires.
#pragma once

#include <amqp.h>

#include <memory>
#include <string>
#include <string_view>

namespace morvath::mq {

struct AmqpConnDeleter {
  void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
};
// A rabbitmq-c connection; its end closes the socket it owns.
using AmqpConnPtr = std::unique_ptr<amqp_connection_state_t_, AmqpConnDeleter>;

// A view of `s` for rabbitmq-c (which does not write through it).
inline amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
inline std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// "Exception (<code>) Reason: <quoted text>" of a connection or channel close, or the
// method's id when it is neither.
std::string ServerCloseText(const amqp_method_t& m);
// Why an RPC failed ("" when it did not).
std::string ReplyText(const amqp_rpc_reply_t& r);

}  // namespace morvath::mq
