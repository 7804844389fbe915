// One HTTP exchange on a fresh libcurl handle: nothing (connection, cookies, DNS cache) is
// shared between requests, and the time limit covers the whole exchange (connecting,
// redirects, reading the body).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/util/result.h"

namespace morvath::api {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string url;
  const Headers* headers = nullptr;
  std::optional<std::string> body;      // sent when present
  std::chrono::milliseconds timeout{};  // zero: no limit
};

// Sends the request and reads the whole answer. Fails on any transport error (no
// connection, name not resolved, time limit) and refuses, unsent, a header whose name or
// value holds CR, LF or NUL, or whose name is empty or holds ':'.
Result<Response> Send(const HttpRequest& request);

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
