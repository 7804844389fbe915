// Connections whose waits end with the operation that waits: the link between a MongoDB
// operation's Context and libmongoc's streams.
//
// libmongoc reads a reply on the calling thread and honours only its own socket time-outs.
// An Operation, alive on the calling thread for the length of one pooled client's use,
// makes the context visible to the streams that InitiateStream opened: a read that waits
// for the server's bytes, or a write that waits for room in the socket's send buffer,
// looks at the context every kCancelCheckInterval and, once the context is done, gives up: it reports a
// time-out (mongoc_stream_timed_out), so the driver drops that connection (it may hold
// half a reply, or half a request) and, the handshake being complete, leaves the server's
// state alone. The next operation opens a fresh connection.
//
// A connection opened during the current operation may still be in its handshake (hello,
// authentication); a handshake that fails makes the driver mark the server Unknown and clear
// its pool. Such a read is given kHandshakeGrace after the context ended before it gives up,
// so a cancelled operation's retry on a healthy server does not invalidate the server; a
// hanging one is invalidated, as the driver's own time-out would do.
//
// Only plain connections (TCP or Unix sockets, which the driver buffers) are wrapped, and
// their buffer is bypassed: bytes are read from the socket only once poll says it has some,
// so nothing read ahead can hide behind a poll, and the socket is only ever asked for what
// it has (or takes) at once, so a time-out never strikes in the middle of a transfer. TLS
// connections are returned as the driver makes them (decrypted bytes held by the TLS layer
// would make poll on the socket lie): there, a wait on the wire lasts until the socket
// time-out, not the context.
//
// What stays bounded by the driver's own limits: connecting (connectTimeoutMS).
//
// Thread-safety: an Operation belongs to its thread; a stream is used by one thread at a
// time (a popped pooled client), as libmongoc requires.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>

#include "service/util/context.h"

namespace morvath::mongodb::detail {

// How long a read on a connection opened during the current operation goes on after the
// context ended.
inline constexpr std::chrono::milliseconds kHandshakeGrace{500};

// The operation running on this thread: the streams' reads see `ctx` while it lives. Nests
// (the inner one is seen until it ends). `ctx` must outlive it.
class Operation {
 public:
  explicit Operation(const Context& ctx);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Whether a read of this operation gave up because the context ended.
  bool Abandoned() const { return abandoned_; }

  // The operation of this thread, or nullptr.
  static Operation* Current();

 private:
  friend struct StreamAccess;
  const Context& ctx_;
  const uint64_t serial_;
  bool abandoned_ = false;
  Operation* const outer_;
};

// A mongoc_stream_initiator_t: the driver's default connection (user_data is the
// mongoc_client_t, as the default initiator needs), wrapped as above when it is plain.
mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                bson_error_t* error);

}  // namespace morvath::mongodb::detail
