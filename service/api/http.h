// One HTTP exchange on a fresh libcurl handle: nothing (connection, cookies, DNS cache) is
// shared between requests, and the time limit covers the whole exchange (connecting,
// redirects, reading the body). The exchange is bounded by its caller's context too: its
// limit is the smaller of `timeout` and what the context has left, and a context cancelled
// meanwhile ends the exchange at once: the exchange sleeps in libcurl's multi wait until
// its I/O is ready, its limit passes or the cancel wakes it, and never wakes on an
// interval to look at its context.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/util/context.h"
#include "service/util/result.h"

namespace morvath::api {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string url;
  const Headers* headers = nullptr;
  std::optional<std::string> body;      // sent when present
  std::chrono::milliseconds timeout{};  // zero: no limit but the context's
  Context ctx{};                        // empty (the default): only `timeout` bounds it
  // https: the authorities the server's certificate is verified against; "": the system's.
  std::string ca_file{};
};

// Sends the request and reads the whole answer. Fails on any transport error (no
// connection, name not resolved, time limit; kind kDeadlineExceeded), on the context
// ending first (kind kDeadlineExceeded or kCanceled; a context already done sends
// nothing), and refuses, unsent, a header whose name or
// value holds CR, LF or NUL, or whose name is empty or holds ':'.
Result<Response> Send(const HttpRequest& request);

// What one exchange's wait does, for tests; another thread may read it while the exchange
// runs.
struct ExchangeTrace {
  // Returns of the exchange's multi wait (I/O ready, one of libcurl's own timers, the
  // limit or the cancel).
  std::atomic<int> wakes{0};
  // Whether the exchange is in a wait with no time bound at all (neither a limit nor a
  // timer of libcurl's): only its I/O or the cancel can end it.
  std::atomic<bool> idle{false};
};
// Send, counting into `trace` (none when null).
Result<Response> Send(const HttpRequest& request, ExchangeTrace* trace);

// Percent-encoding of one path segment: every byte outside A-Z a-z 0-9 - . _ ~ is
// written as %XX ("/" too); a segment that is exactly "." or ".." is written fully
// encoded, so that it cannot climb the path.
std::string EscapePathSegment(std::string_view text);
// Percent-encoding of a query-string key or value: as a path segment, but a blank
// becomes "+".
std::string EscapeQuery(std::string_view text);

// `text` without ASCII white space at both ends.
std::string TrimSpace(std::string_view text);

}  // namespace morvath::api
