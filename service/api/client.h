// The authorised REST client of the platform's services (core, driver, event, warning,
// gateway, flow and the project service).
//
// Every operation sends one HTTP request on a fresh connection, authorised with the
// project's access token read from the Redis hash "authToken" (cached per project while it
// is at least 5 seconds from expiry). The caller's header map is completed in place:
// "x-request-project" ("default" when absent), "Authorization", and the client's own
// "Content-Type"/"Request-Type" where the caller has none. A successful JSON answer
// (2xx other than 204, JSON content type) is decoded into `result`, numbers as doubles;
// other answers leave `result` untouched. The operations returning Status succeed exactly
// for the statuses 200 to 204; otherwise the error text is the trimmed response body.
//
// Caller's context: `client->With(ctx)` is a light view of the client (same settings, same
// token cache) whose operations run under `ctx`: the token read waits at most until `ctx`
// ends, each HTTP exchange's limit is the smaller of `Timeout` and what `ctx` has left, and
// an exchange whose `ctx` is cancelled ends within about a second. The client itself (as
// NewClient returns it) runs under an empty context: `Timeout` alone bounds it.
//
// Thread-safety: one Client (and any number of views) is shared by every task. No lock is
// held across the Redis read of a token: concurrent misses of one project share one read,
// each caller waiting for it at most until its own context ends; other projects' requests
// never wait for it. The HTTP exchanges run in parallel. A header map is written by the
// call and must not be shared between calls that run at the same time.
//
// Safety: ids, table names and type names are percent-encoded into their path segment
// ("/" included), so they can never reach another path; a header name or value holding
// CR, LF or NUL is refused before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "service/api/config.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::redisdb {
class Client;
}

namespace morvath::api {

using Headers = std::map<std::string, std::string>;

// An HTTP answer as received: status, headers (names as sent by the server; the last
// value of a repeated header) and body.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  // The value of header `name` (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;
};

// A project's access token, as stored (JSON) in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // seconds since 1970-01-01 UTC
  std::string AccessToken;
};
MORVATH_JSON_RECORD(AuthToken, MJF("tokenType", TokenType), MJF("expiresAt", ExpiresAt),
                    MJF("accessToken", AccessToken))

// The answer of a time-series query: results, each with series of rows; a row holds one
// value per column (numbers as doubles, texts, null).
struct Series {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Values;
};
MORVATH_JSON_RECORD(Series, MJF("name", Name), MJF("columns", Columns), MJF("values", Values))

struct Results {
  std::vector<api::Series> Series;
};
MORVATH_JSON_RECORD(Results, MJF("series", Series))

struct QueryData {
  std::vector<api::Results> Results;
};
MORVATH_JSON_RECORD(QueryData, MJF("results", Results))

// The result of the operations that report a status of their own: the status and, when
// the operation failed, its error.
struct StatusResult {
  int status = 0;
  Status err;
};

// The resources that have the full set of six operations (query, read by id, create,
// delete, partial update, full replace) with the plain argument lists.
// X(Stem) declares/defines Find<Stem>Query, Find<Stem>ById, Save<Stem>, Del<Stem>ById,
// Update<Stem>ById and Replace<Stem>ById. Their services and paths: client.cpp.
#define MORVATH_API_SIX_OPERATION_RESOURCES(X) \
  X(Event)                                     \
  X(Handler)                                   \
  X(Model)                                     \
  X(Node)                                      \
  X(Setting)                                   \
  X(Table)                                     \
  X(User)                                      \
  X(Log)                                       \
  X(SystemVariable)                            \
  X(Gateway)                                   \
  X(Flow)

// The five operations shared by every resource above and FlowTask (whose read by id
// reports a status of its own).
#define MORVATH_API_DECLARE_FIVE(Stem)                                                                              \
  virtual Status Find##Stem##Query(Headers& headers, const Value& query, Value& result) = 0;                        \
  virtual Status Save##Stem(Headers& headers, const Value& data, Value& result) = 0;                                \
  virtual Status Del##Stem##ById(Headers& headers, const std::string& id, Value& result) = 0;                       \
  virtual Status Update##Stem##ById(Headers& headers, const std::string& id, const Value& data, Value& result) = 0; \
  virtual Status Replace##Stem##ById(Headers& headers, const std::string& id, const Value& data, Value& result) = 0;
#define MORVATH_API_DECLARE_SIX(Stem) \
  MORVATH_API_DECLARE_FIVE(Stem)      \
  virtual Status Find##Stem##ById(Headers& headers, const std::string& id, Value& result) = 0;

class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client() = default;

  // A view of this client whose operations run under `ctx` (see the top of this file). It
  // shares the token cache and settings and keeps them alive; cheap (no I/O, no copy of the
  // cache). This default, for clients that take no context (test doubles), is the client
  // itself, or null when it is not owned by a shared_ptr (the caller then uses it as it is).
  virtual std::shared_ptr<Client> With(const Context& ctx) {
    (void)ctx;
    return weak_from_this().lock();
  }

  // The project's current access token: from the cache while now <= ExpiresAt - 5,
  // otherwise read from Redis (an expired token read from Redis is returned as it is).
  // Fails with the Redis nil error ("redis: nil") when the project has no token,
  // "token查询错误: …" on any other Redis failure (the context's end included: a view's
  // caller stops waiting with "token查询错误: context deadline exceeded" or "… canceled"),
  // "token解析错误: …" on a bad token text.
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

  // Generic requests to a full URL. Post/Put/Patch send `data` as the body: a string
  // (or binary) as it is, an object or array as JSON; other kinds are refused unsent.
  virtual Status Get(const std::string& url, Headers& headers, Value& result) = 0;
  virtual Status Post(const std::string& url, Headers& headers, const Value& data, Value& result) = 0;
  virtual Status Put(const std::string& url, Headers& headers, const Value& data, Value& result) = 0;
  virtual Status Patch(const std::string& url, Headers& headers, const Value& data, Value& result) = 0;
  virtual Status Delete(const std::string& url, Headers& headers, Value& result) = 0;
  // As their partners, but the status is not judged: only token, transport and decoding
  // errors fail, and the response is returned.
  virtual Result<Response> GetResp(const std::string& url, Headers& headers, Value& result) = 0;
  virtual Result<Response> PostResp(const std::string& url, Headers& headers, const Value& data, Value& result) = 0;
  virtual Result<Response> PutResp(const std::string& url, Headers& headers, const Value& data, Value& result) = 0;
  virtual Result<Response> PatchResp(const std::string& url, Headers& headers, const Value& data, Value& result) = 0;
  virtual Result<Response> DeleteResp(const std::string& url, Headers& headers, Value& result) = 0;

  // Time-series queries on the core service: GET with the query's JSON text as the URL
  // parameter "query", or POST with the query as the body.
  virtual Status GetQuery(Headers& headers, const Value& query, Value& result) = 0;
  virtual Status PostQuery(Headers& headers, const Value& query, Value& result) = 0;
  virtual Status GetLatest(Headers& headers, const Value& query, Value& result) = 0;
  virtual Status PostLatest(Headers& headers, const Value& query, Value& result) = 0;
  // The same, decoding the answer into a QueryData (a row that is not a list fails).
  Status GetQuery(Headers& headers, const Value& query, QueryData& result);
  Status PostQuery(Headers& headers, const Value& query, QueryData& result);
  Status GetLatest(Headers& headers, const Value& query, QueryData& result);
  Status PostLatest(Headers& headers, const Value& query, QueryData& result);

  MORVATH_API_SIX_OPERATION_RESOURCES(MORVATH_API_DECLARE_SIX)

  // Flow tasks: the five plain operations, and a read by id that reports the status:
  // 400 with the error on a token or transport failure, otherwise the response status
  // (with the trimmed body as error outside 200 to 204).
  MORVATH_API_DECLARE_FIVE(FlowTask)
  virtual StatusResult FindFlowTaskById(Headers& headers, const std::string& id, Value& result) = 0;

  // Assets: the tags of one asset.
  virtual Status FindTagsById(Headers& headers, const std::string& id, Value& result) = 0;
  // Gateways of one type.
  virtual Status FindGatewayByType(Headers& headers, const std::string& type, Value& result) = 0;
  // Departments: read by id only.
  virtual Status FindDepartmentById(Headers& headers, const std::string& id, Value& result) = 0;

  // Warnings: every operation carries the URL parameter "archive" ("true"/"false").
  virtual Status FindWarnQuery(Headers& headers, bool archive, const Value& query, Value& result) = 0;
  virtual Status FindWarnById(Headers& headers, const std::string& id, bool archive, Value& result) = 0;
  virtual Status SaveWarn(Headers& headers, const Value& data, bool archive, Value& result) = 0;
  virtual Status DelWarnById(Headers& headers, const std::string& id, bool archive, Value& result) = 0;
  virtual Status UpdateWarnById(Headers& headers, const std::string& id, bool archive, const Value& data,
                                Value& result) = 0;
  virtual Status ReplaceWarnById(Headers& headers, const std::string& id, bool archive, const Value& data,
                                 Value& result) = 0;

  // Records of the extension table named by `table` (core service, "core/ext/<table>").
  virtual Status FindExtQuery(Headers& headers, const std::string& table, const Value& query, Value& result) = 0;
  virtual Status FindExtById(Headers& headers, const std::string& table, const std::string& id, Value& result) = 0;
  virtual Status SaveExt(Headers& headers, const std::string& table, const Value& data, Value& result) = 0;
  virtual Status SaveManyExt(Headers& headers, const std::string& table, const Value& data, Value& result) = 0;
  virtual Status DelExtById(Headers& headers, const std::string& table, const std::string& id, Value& result) = 0;
  // `table` must be a string; any other kind is refused unsent.
  virtual Status DelExtAll(Headers& headers, const Value& table, Value& result) = 0;
  virtual Status UpdateExtById(Headers& headers, const std::string& table, const std::string& id, const Value& data,
                               Value& result) = 0;
  virtual Status ReplaceExtById(Headers& headers, const std::string& table, const std::string& id, const Value& data,
                                Value& result) = 0;
  virtual Status UpdateManyExt(Headers& headers, const std::string& table, const Value& query, const Value& data,
                               Value& result) = 0;
  virtual Status DelManyExt(Headers& headers, const std::string& table, const Value& query, Value& result) = 0;

  // Drivers: send a command; fetch a driver's configuration for one service as raw bytes
  // (status exactly 200, else "请求状态:<status>,响应:<trimmed body>"). DriverConfig sets the
  // client's own headers over the caller's.
  virtual Status ChangeCommand(Headers& headers, const std::string& id, const Value& data, Value& result) = 0;
  virtual Result<std::string> DriverConfig(Headers& headers, const std::string& driver_id,
                                           const std::string& service_id) = 0;

  // Projects, authorised with the "baseToken" token and limited by `limit` (zero: no
  // limit). No "baseToken" in Redis: 200 and nothing sent. Other token errors: 400;
  // transport or decoding errors: 500; otherwise the status, failing unless exactly 200.
  virtual StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds limit, const Value& query,
                                        Value& result) = 0;
};

// A client reading tokens from `cli`, with the defaults of `cfg` applied (Schema "http",
// Timeout 60 seconds, the built-in service addresses). Contacts nothing.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace morvath::api
