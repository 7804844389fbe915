// Connections whose waits end with the operation that waits: the link between a MongoDB
// operation's Context and libmongoc's connections, built only on what libmongoc declares
// publicly (the stream initiator hook, mongoc_stream_t, the TLS stream).
//
// libmongoc reads a reply on the calling thread and honours only its own time-outs. Every
// connection of a pooled client comes from InitiateStream: a stream of ours (a
// mongoc_stream_t whose calls are ours) over a non-blocking TCP or Unix socket it owns.
// With tls=true (or X.509 authentication) the driver's TLS stream is put on top of it
// (mongoc_stream_tls_new_with_hostname), so the TLS handshake, reads and writes wait in our
// stream as plain connections do.
//
// A wait (for the connect to finish, for bytes, for room in the send buffer) is one poll
// over the socket and the stream's CancelEvent armed with the operation's context, bounded
// by the earlier of the context's deadline and the driver's own time-out for that call:
// nothing wakes it but its I/O, the cancel, or one of those two limits. An Operation, alive
// on the calling thread for the length of one pooled client's use, names the context. Once
// the context is done the wait gives up: it reports a time-out (mongoc_stream_timed_out),
// so the driver drops that connection (it may hold half a reply, or half a request) and, the
// handshake being complete, leaves the server's state alone. The next operation opens a
// fresh connection.
//
// A connection opened during the current operation may still be in its handshake (connect,
// TLS, hello, authentication); a handshake that fails makes the driver mark the server
// Unknown and clear its pool. Its waits are given kHandshakeGrace after the context ended
// before they give up, so a cancelled operation's retry on a healthy server does not
// invalidate the server; a hanging one is invalidated, as the driver's own time-out would do.
//
// Reads ask the socket only for what it holds at once (a non-blocking read, then a wait
// when it holds nothing), so a wait that gives up never loses bytes already read; writes
// hand the socket what it takes at once and wait for room the same way.
//
// What stays bounded by the system alone: name resolution (getaddrinfo). The pool's
// monitor connections are the driver's own (no operation waits on them).
//
// Thread-safety: an Operation belongs to its thread; a stream is used by one thread at a
// time (a popped pooled client), as libmongoc requires. The wait counters are atomic.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>

#include "service/util/context.h"

namespace morvath::mongodb::detail {

// How long a wait on a connection opened during the current operation goes on after the
// context ended.
inline constexpr std::chrono::milliseconds kHandshakeGrace{500};

// The operation running on this thread: the streams' waits see `ctx` while it lives. Nests
// (the inner one is seen until it ends). `ctx` must outlive it.
class Operation {
 public:
  explicit Operation(const Context& ctx);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Whether a wait of this operation gave up because the context ended.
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

// A mongoc_stream_initiator_t: a connection to `host` as described above (user_data is
// unused). Fails with the driver's own error texts ("Failed to resolve ...", "Failed to
// connect to target host: ...", a TLS handshake's error).
mongoc_stream_t* InitiateStream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                bson_error_t* error);

// Counters of the connector's waits on behalf of operations (a connection's poll, a wait
// for a pooled client, a wait for a known server): how many times one woke up, and how many
// are asleep now. Tests read them to see that a wait sleeps until its event.
uint64_t WaitWakeups();
int WaitsAsleep();

// Counts one sleep of such a wait for its scope: asleep while it lives, one wake-up at its end.
class CountedSleep {
 public:
  CountedSleep();
  ~CountedSleep();
  CountedSleep(const CountedSleep&) = delete;
  CountedSleep& operator=(const CountedSleep&) = delete;
};

}  // namespace morvath::mongodb::detail
