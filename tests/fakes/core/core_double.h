// A double of the platform's core REST service (and of its sibling services): a real
// HTTP server on a loopback port that records every request and answers what the test
// (or a seed file) tells it.
//
// Answers are chosen in this order: a reply registered for the method, raw path and the
// asset and field of the time-series query (OnQuery); a reply registered for the exact
// method and raw path; the responder function; otherwise 404 with the body "not found".
// Requests under
// /_double/ are the control interface and are never recorded:
//   GET /_double/requests     the recorded requests as a JSON list
//   DELETE /_double/requests  forget the recorded requests
//   POST /_double/replies     register replies (body: a seed list, see LoadSeed)
//
// Thread-safe: the server answers on its own threads, up to kServerThreads requests at
// once; every method may be called from any thread while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/util/json/json.h"
#include "service/util/result.h"

namespace httplib {
class Server;
}

namespace morvath::fakes::core {

// One request as it arrived: the path and query exactly as sent (still percent-encoded),
// the headers (names as sent) and the body.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (case-insensitive); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The value of query parameter `key`, percent-decoded ("+" as a blank); nullopt when absent.
  std::optional<std::string> Param(std::string_view key) const;
  Value ToJson() const;
};

// Which time-series queries a reply answers. The query is the JSON of the request's
// "query" parameter (or, without one, of its body): one query object or a list of them. A
// query object matches when its "id" is `asset` and its "fields" hold `field`, with or
// without the double quotes the service puts around a field name. Empty: any value.
struct QueryMatch {
  std::string asset;
  std::string field;
};

struct Reply {
  int status = 200;
  // Empty: no Content-Type header. The default is what the core service sends; with the
  // charset the server library also leaves the body uncompressed, as the core service
  // does (a bare "application/json" or "text/plain" is brotli-compressed when the client
  // accepts it, which costs milliseconds per reply).
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering (cut short by Stop)
};

class CoreDouble {
 public:
  CoreDouble();
  ~CoreDouble();
  CoreDouble(const CoreDouble&) = delete;
  CoreDouble& operator=(const CoreDouble&) = delete;

  // Listens on `host`, on `port` or (0) on a free port, and serves on a thread of its own.
  Status Start(const std::string& host = "127.0.0.1", int port = 0);
  // Start, serving https with the PEM certificate (chain) and key given.
  Status StartTls(const std::string& cert_file, const std::string& key_file, const std::string& host = "127.0.0.1",
                  int port = 0);
  // Stops serving and waits for the server thread. Idempotent.
  void Stop();
  int Port() const { return port_; }
  // "host:port", the form of the API client's Host setting.
  std::string Addr() const;

  // Answers `method` on the raw path `path` (without query) with `reply`, replacing an
  // earlier reply for the same pair.
  void On(std::string method, std::string path, Reply reply);
  // Answers `method` on `path` with `reply` when the request's query matches `match`,
  // replacing an earlier reply for the same method, path and match. Among several matching
  // replies the first registered wins.
  void OnQuery(std::string method, std::string path, QueryMatch match, Reply reply);
  void SetResponder(std::function<Reply(const RecordedRequest&)> responder);
  // Registers the replies of a seed list: [{"method", "path", "status", "contentType",
  // "body" (a text as it stands, any other JSON value as its JSON text), "delayMs",
  // "asset", "field"}]. A reply with "asset" or "field" is registered with OnQuery.
  Status LoadSeed(const Value& seed);

  std::vector<RecordedRequest> Requests() const;
  // Also resets PeakInFlight to the requests in flight now.
  void ClearRequests();
  // Recorded requests whose reply is not yet handed to the server (delays included), now
  // and at most at once since Start or ClearRequests.
  int InFlight() const;
  int PeakInFlight() const;

  static constexpr int kServerThreads = 32;

 private:
  Reply Answer(const RecordedRequest& request);
  Status Serve(const std::string& host, int port);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  // mu_ guards the following.
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  struct QueryReply {
    std::string method;
    std::string path;
    QueryMatch match;
    Reply reply;
  };
  std::vector<QueryReply> query_replies_;  // in registration order
  std::function<Reply(const RecordedRequest&)> responder_;
  int in_flight_ = 0;
  int peak_in_flight_ = 0;
  bool stopping_ = false;
  std::condition_variable stop_cv_;
};

// Percent-decoding of a URL component; "+" becomes a blank when `plus_as_blank`.
std::string UrlDecode(std::string_view text, bool plus_as_blank);

}  // namespace morvath::fakes::core
