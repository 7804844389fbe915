/*
 * Answers HTTP or HTTPS requests inside the test process with prepared replies and records what
 * was asked. Start and StartTls choose the kind of server and continue in Serve, which installs
 * one handler, binds the port and runs the accept loop on a thread until Stop. The handler records
 * a request, lets Answer choose the reply and holds it back for its delay. Paths under /_double/
 * are kept apart: over them another process reads or clears the record and loads replies. Server
 * threads and test share the record, counters and replies under mu_.
 */
#include "tests/fakes/core/core_double.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace morvath::fakes::core {
namespace {

// The sizes are compared first because std::equal takes the length of `a` alone. The casts matter
// for bytes above 127: tolower is undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns -1 for anything but a hex digit, which lets UrlDecode test a character before it
// calculates with it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `query` (one query object or a list of them) holds an object that `match` names.
bool QueryMatches(const Value& query, const QueryMatch& match) {
  // Asset and field must both hold for the same object. An empty one sets no condition, so a match
  // with both empty accepts any object.
  auto one = [&match](const Value& q) {
    if (!q.is_object()) return false;
    if (!match.asset.empty()) {
      auto id = q.find("id");
      if (id == q.end() || !id->is_string() || id->get_ref<const std::string&>() != match.asset) return false;
    }
    if (!match.field.empty()) {
      auto fields = q.find("fields");
      if (fields == q.end() || !fields->is_array()) return false;
      // A field counts in its plain form and wrapped in double quotes: for flow both flow and
      // "flow" are found.
      const std::string quoted = "\"" + match.field + "\"";
      return std::any_of(fields->begin(), fields->end(), [&](const Value& f) {
        return f.is_string() &&
               (f.get_ref<const std::string&>() == match.field || f.get_ref<const std::string&>() == quoted);
      });
    }
    return true;
  };
  if (query.is_array()) return std::any_of(query.begin(), query.end(), one);
  return one(query);
}

// The server library listens with a backlog of 5: a client opening more connections at
// once than that loses the extra SYNs, and the kernel retries them only after a second.
// The listening socket on `port` (ours alone) gets the system's largest backlog instead.
void WidenBacklog(int port) {
  // Without /proc the function returns quietly and the server keeps its small backlog.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams and the descriptor of this directory listing. The entries "." and
    // ".." are no numbers, so atoi turns them into 0 and they drop out here too.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // Fails for descriptors that are not sockets, such as open files, and so filters them out.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    int bound = -1;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    int listening = 0;
    socklen_t size = sizeof(listening);
    // Accepted connections have the same local port as the listener, and SO_ACCEPTCONN tells them
    // apart. Calling listen again on a listening socket only changes its backlog.
    if (bound == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
      ::listen(fd, SOMAXCONN);
    }
  }
  ::closedir(dir);
}

}  // namespace

std::string UrlDecode(std::string_view text, bool plus_as_blank) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Decodes only a complete escape: %41 gives 4 * 16 + 1 = 65, the letter A. A cut-off or
    // malformed one such as %4 or %zz is copied as it stands.
    if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Compares names without regard to case and returns the first match; a later header of the same
// name is reached only through `headers`.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

// Returns the first parameter whose decoded name is `key`. For "a=1&b" the key b gives an empty
// text, since it is there without a value, and the key c gives nullopt.
std::optional<std::string> RecordedRequest::Param(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (UrlDecode(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

Value RecordedRequest::ToJson() const {
  Value headers_json = Value::array();
  // Each header becomes a list of name and value, so repeated names survive, which they would not
  // as keys of an object.
  for (const auto& [k, v] : headers) headers_json.push_back(Value::array({k, v}));
  return Value{{"method", method}, {"path", path}, {"query", query}, {"headers", headers_json}, {"body", body}};
}

CoreDouble::CoreDouble() = default;

CoreDouble::~CoreDouble() { Stop(); }

// Useful only after a successful start: when port 0 is asked for, Serve learns the real port from
// the bind.
std::string CoreDouble::Addr() const { return host_ + ":" + std::to_string(port_); }

Status CoreDouble::Start(const std::string& host, int port) {
  // A second start would replace the server while thread_ is still running its accept loop.
  if (server_) return Fail("core double: already started");
  server_ = std::make_unique<httplib::Server>();
  return Serve(host, port);
}

Status CoreDouble::StartTls(const std::string& cert_file, const std::string& key_file, const std::string& host,
                            int port) {
  if (server_) return Fail("core double: already started");
  auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  // Checked before the server is moved into server_, so after a bad certificate the double still
  // counts as not started.
  if (!server->is_valid()) return Failf("core double: cannot use certificate {} with key {}", cert_file, key_file);
  server_ = std::move(server);
  return Serve(host, port);
}

Status CoreDouble::Serve(const std::string& host, int port) {
  host_ = host;
  // Runs on the server's threads, several at a time, and uses this object; Stop ends those threads
  // before the object goes away.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // The raw request target keeps the percent-encoding exactly as the client sent it.
    std::string_view target = req.target;
    // For the target /a?x=%41 the path becomes /a and the query x=%41, still encoded; decoding is
    // left to Param.
    auto q = target.find('?');
    rec.path = std::string(target.substr(0, q));
    rec.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    for (const auto& [k, v] : req.headers) {
      // Headers that the server adds on its own are not part of the request.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;

    // Control requests return before the recording below, so they neither show up in Requests nor
    // count as in flight.
    if (rec.path.starts_with("/_double/")) {
      if (rec.path == "/_double/requests" && rec.method == "GET") {
        Value list = Value::array();
        for (const auto& r : Requests()) list.push_back(r.ToJson());
        res.set_content(list.dump(), "application/json");
      } else if (rec.path == "/_double/requests" && rec.method == "DELETE") {
        ClearRequests();
        res.status = 204;
      } else if (rec.path == "/_double/replies" && rec.method == "POST") {
        auto seed = json::Parse(rec.body);
        // Unreadable JSON and a seed that LoadSeed refuses end in the same 400, with the error
        // text as the body.
        Status st = seed ? LoadSeed(*seed) : Status(Fail(seed.error()));
        if (st) {
          res.status = 204;
        } else {
          res.status = 400;
          res.set_content(st.error().Text(), "text/plain");
        }
      } else {
        res.status = 404;
        res.set_content("not found", "text/plain");
      }
      return;
    }

    {
      // The request is recorded before its reply is worked out, so a test can already see it while
      // the reply is being delayed.
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
      peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
    }
    // Called without mu_, because Answer takes the lock itself.
    Reply reply = Answer(rec);
    {
      std::unique_lock lock(mu_);
      // Waiting releases mu_, so other requests go on meanwhile. The request stays in flight for
      // the whole delay, and Stop cuts the wait short through stopping_.
      if (reply.delay.count() > 0) stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
      --in_flight_;
    }
    res.status = reply.status;
    if (!reply.body.empty() || !reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type.empty() ? "" : reply.content_type);
      // set_content sets the header even when the reply names no type, so the valueless header is
      // taken off again.
      if (reply.content_type.empty()) res.headers.erase("Content-Type");
    }
  };
  // A delayed reply occupies its thread for the whole delay, so the pool size is also the limit
  // for PeakInFlight.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // The pattern fits every path; the choice by method and path is made in Answer, not by the
  // library's routing.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);

  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) return Failf("core double: cannot bind {}", host);
  } else {
    if (!server_->bind_to_port(host, port)) return Failf("core double: cannot bind {}:{}", host, port);
    port_ = port;
  }
  // Has to follow the bind, since WidenBacklog finds the socket by its port and only when it is
  // already listening.
  WidenBacklog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // listen_after_bind starts accepting almost at once; wait until it says so.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The wait above gives up after 500 rounds of 2 ms, about one second.
  if (!server_->is_running()) return Fail("core double: server did not start");
  return Ok();
}

void CoreDouble::Stop() {
  if (!server_) return;
  {
    // Set under mu_, so that a handler cannot miss it between testing the condition and falling
    // asleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wakes the delayed handlers first: the accept loop ends only when the pool's threads are done,
  // so the join below would otherwise last as long as the longest delay.
  stop_cv_.notify_all();
  server_->stop();
  // There is no thread to join when the bind failed. The server is released only after the join,
  // as the thread uses it to the end.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void CoreDouble::On(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[{std::move(method), std::move(path)}] = std::move(reply);
}

// A reply for the same method, path and match replaces the old one in its place; others go to the
// end. Answer takes the first that fits, so a narrow match must be registered before a broad one.
void CoreDouble::OnQuery(std::string method, std::string path, QueryMatch match, Reply reply) {
  std::lock_guard lock(mu_);
  for (auto& q : query_replies_) {
    if (q.method == method && q.path == path && q.match.asset == match.asset && q.match.field == match.field) {
      q.reply = std::move(reply);
      return;
    }
  }
  query_replies_.push_back(
      {.method = std::move(method), .path = std::move(path), .match = std::move(match), .reply = std::move(reply)});
}

void CoreDouble::SetResponder(std::function<Reply(const RecordedRequest&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

Status CoreDouble::LoadSeed(const Value& seed) {
  if (!seed.is_array()) return Fail("core double: a seed is a list of replies");
  // Entries take effect one by one, so those before a faulty entry stay registered although the
  // call fails.
  for (const auto& item : seed) {
    if (!item.is_object() || !item.contains("method") || !item.contains("path") || !item["method"].is_string() ||
        !item["path"].is_string()) {
      return Fail("core double: every seed reply needs the texts \"method\" and \"path\"");
    }
    Reply reply;
    // A status of the wrong type is passed over and the default stays, whereas a wrong asset or
    // field below is an error.
    if (item.contains("status") && item["status"].is_number()) reply.status = item["status"].get<int>();
    if (item.contains("contentType") && item["contentType"].is_string()) {
      reply.content_type = item["contentType"].get<std::string>();
    }
    if (item.contains("body")) {
      const Value& body = item["body"];
      // A text becomes the body as it is, without JSON quotes; any other value is sent as its JSON
      // text.
      if (body.is_string()) {
        reply.body = body.get<std::string>();
      } else {
        auto text = json::Marshal(body);
        if (!text) return Fail(text.error());
        reply.body = *text;
      }
    }
    if (item.contains("delayMs") && item["delayMs"].is_number()) {
      reply.delay = std::chrono::milliseconds(item["delayMs"].get<int64_t>());
    }
    QueryMatch match;
    // An empty text is refused because in a QueryMatch it means no condition, and the reply would
    // apply more widely than the seed says.
    for (auto [key, text] : {std::pair{"asset", &match.asset}, std::pair{"field", &match.field}}) {
      if (!item.contains(key)) continue;
      if (!item[key].is_string() || item[key].get_ref<const std::string&>().empty()) {
        return Failf("core double: \"{}\" of a seed reply is a non-empty text", key);
      }
      *text = item[key].get<std::string>();
    }
    if (match.asset.empty() && match.field.empty()) {
      On(item["method"].get<std::string>(), item["path"].get<std::string>(), std::move(reply));
    } else {
      OnQuery(item["method"].get<std::string>(), item["path"].get<std::string>(), std::move(match), std::move(reply));
    }
  }
  return Ok();
}

// Returns a copy, so the caller can go through it without the lock while further requests come in.
std::vector<RecordedRequest> CoreDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void CoreDouble::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  // Requests still being answered stay counted: with two in flight the peak restarts at 2, not at
  // 0.
  peak_in_flight_ = in_flight_;
}

int CoreDouble::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

int CoreDouble::PeakInFlight() const {
  std::lock_guard lock(mu_);
  return peak_in_flight_;
}

// Goes from the most specific to the most general: query replies, replies by method and path, the
// responder, then a 404.
Reply CoreDouble::Answer(const RecordedRequest& request) {
  std::function<Reply(const RecordedRequest&)> responder;
  // The query is parsed outside the lock, and only when a query reply could apply.
  bool any_query_reply = false;
  {
    std::lock_guard lock(mu_);
    any_query_reply = !query_replies_.empty();
  }
  std::optional<Value> query;
  if (any_query_reply) {
    // The query is taken from the parameter of that name or, when it is absent, from the body. If
    // the text is not valid JSON, `query` stays empty and the query replies are passed over.
    auto text = request.Param("query");
    auto parsed = json::Parse(text ? *text : request.body);
    if (parsed) query = std::move(*parsed);
  }
  {
    std::lock_guard lock(mu_);
    if (query) {
      for (const auto& q : query_replies_) {
        if (q.method == request.method && q.path == request.path && QueryMatches(*query, q.match)) return q.reply;
      }
    }
    if (auto it = replies_.find({request.method, request.path}); it != replies_.end()) return it->second;
    // Copied so that it can be called after mu_ is released; a responder may then use methods such
    // as Requests, which take the same lock.
    responder = responder_;
  }
  if (responder) return responder(request);
  return Reply{.status = 404, .content_type = "text/plain", .body = "not found"};
}

}  // namespace morvath::fakes::core
