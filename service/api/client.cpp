// The one implementation of api::Client: a token cache over Redis plus one libcurl
// exchange per request (http.h); views (With) share the cache and run under their context.
//
// The hundred specific operations are thin: each forms a URL from its resource's row
// (service, base path) and calls one generic request. The rows live in kResources below;
// the operations are generated from the stem lists of client.h, so every resource has
// the same behaviour and only the listed differences are written by hand.
#include "service/api/client.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "service/api/http.h"
#include "service/init/redisdb/client.h"
#include "service/util/mutex.h"
#include "service/util/single_flight.h"

namespace morvath::api {

// The four typed overloads share one pattern: passing a Value selects the virtual Value overload,
// which does the request, and the answer is then converted. The Value stays null when the answer
// was 204 or not JSON, and `result` then keeps what the caller had in it while Ok is returned.
Status Client::GetQuery(Headers& headers, const Value& query, QueryData& result) {
  Value v;
  if (auto st = GetQuery(headers, query, v); !st) return st;
  return v.is_null() ? Ok() : json::FromValue(v, result);
}
Status Client::PostQuery(Headers& headers, const Value& query, QueryData& result) {
  Value v;
  if (auto st = PostQuery(headers, query, v); !st) return st;
  return v.is_null() ? Ok() : json::FromValue(v, result);
}
Status Client::GetLatest(Headers& headers, const Value& query, QueryData& result) {
  Value v;
  if (auto st = GetLatest(headers, query, v); !st) return st;
  return v.is_null() ? Ok() : json::FromValue(v, result);
}
Status Client::PostLatest(Headers& headers, const Value& query, QueryData& result) {
  Value v;
  if (auto st = PostLatest(headers, query, v); !st) return st;
  return v.is_null() ? Ok() : json::FromValue(v, result);
}

namespace {

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";
// The Redis hash that holds the tokens: ReadToken uses the project name as the field and expects
// JSON text of an AuthToken as the value.
constexpr std::string_view kTokenHash = "authToken";
// A field of the same hash, so this token goes through Find and is cached beside the project
// tokens. FindProjectQuery uses it in place of a project name.
constexpr std::string_view kBaseToken = "baseToken";
// A cached token is used while the clock is at least this far from its expiry.
constexpr int64_t kTokenMarginSeconds = 5;

// A new enumerator needs a case in Addr, since a value without one falls through to the Core
// address, and a default address in the constructor of Shared.
enum class Service { kCore, kDriver, kEvent, kWarning, kGateway, kFlow, kProject };

// One resource: the service that owns it, its base path and the path of its read by id.
struct Resource {
  Service service;
  // Paths carry no leading slash because Url puts one between the address and the path.
  std::string_view base;
  std::string_view read_base;
};

// The macros in HttpClient paste kResource and a stem together, so each constant's name must match
// its stem exactly or the generated operations do not compile.
constexpr Resource kResourceEvent{Service::kEvent, "event/event", "event/event"};
constexpr Resource kResourceHandler{Service::kEvent, "event/eventHandler", "event/eventHandler"};
constexpr Resource kResourceModel{Service::kCore, "core/model", "core/model"};
// The one row whose read path differs: reading node 42 goes to core/node/_id/42, while updating,
// replacing or deleting it goes to core/node/42.
constexpr Resource kResourceNode{Service::kCore, "core/node", "core/node/_id"};
constexpr Resource kResourceSetting{Service::kCore, "core/setting", "core/setting"};
constexpr Resource kResourceTable{Service::kCore, "core/table", "core/table"};
constexpr Resource kResourceUser{Service::kCore, "core/user", "core/user"};
constexpr Resource kResourceLog{Service::kCore, "core/log", "core/log"};
constexpr Resource kResourceSystemVariable{Service::kCore, "core/systemVariable", "core/systemVariable"};
constexpr Resource kResourceGateway{Service::kGateway, "gateway/gateway", "gateway/gateway"};
constexpr Resource kResourceFlow{Service::kFlow, "flow/flow", "flow/flow"};
constexpr Resource kResourceFlowTask{Service::kFlow, "flow/flowTask", "flow/flowTask"};
constexpr Resource kResourceWarn{Service::kWarning, "warning/warning", "warning/warning"};
constexpr Resource kResourceDepartment{Service::kCore, "core/department", "core/department"};
constexpr Resource kResourceExt{Service::kCore, "core/ext", "core/ext"};
constexpr Resource kResourceDriver{Service::kDriver, "driver/driver", "driver/driver"};
constexpr Resource kResourceProject{Service::kProject, "spm/project", "spm/project"};
// The time series operations take only the service from this row and pass their full paths
// themselves.
constexpr Resource kResourceData{Service::kCore, "core/data", "core/data"};

using Params = std::map<std::string, std::string>;

// `base` is copied as it is, so its slashes stay separators, while each segment is escaped on its
// own. Join("core/ext", {"t1", "42"}) gives "core/ext/t1/42"; ids and table names must therefore
// come in as segments, never as part of `base`.
std::string Join(std::string_view base, std::initializer_list<std::string_view> segments) {
  std::string path(base);
  for (auto s : segments) {
    path += '/';
    path += EscapePathSegment(s);
  }
  return path;
}

// Parameters and letter case are ignored: "Application/Problem+JSON; charset=utf-8" is cut at the
// semicolon, lowered and accepted by its suffix, while "text/json" is refused. Without a semicolon
// find returns npos and substr keeps the whole string.
bool IsJsonMediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  const std::string type = absl::AsciiStrToLower(TrimSpace(content_type.substr(0, semi)));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

Result<std::string> EncodeQuery(const Value& query) { return json::Marshal(query); }

const char* ArchiveText(bool archive) { return archive ? "true" : "false"; }

// Turns an answer into a Status for callers that do not look at the code: 200 to 204 is success,
// and anything else, such as 302 or 404, fails with the trimmed body as the error text. An empty
// body thus gives an empty error text.
Status Judge(const Response& response) {
  if (response.status >= 200 && response.status <= 204) return Ok();
  return Fail(TrimSpace(response.body));
}

// Access tokens by project, shared by a client and its views. No lock is held across the
// Redis read: the first caller of a project without a fresh token reads it on its own
// thread, later callers of the same project wait for that read (each at most until its own
// context ends, woken by its cancel), and callers of other projects are never held up.
// When the reader's context ends first, a remaining waiter reads again on its own.
class TokenCache {
 public:
  using TokenResult = Result<std::shared_ptr<const AuthToken>>;

  TokenResult Find(const Context& ctx, redisdb::Client* cli, const std::string& project) {
    {
      // The lock covers only the lookup and the copy of the pointer. It must be released before
      // RunHere, because the read below takes mu_ again to store its result.
      MutexLock lock(mu_);
      if (auto it = tokens_.find(project); it != tokens_.end() && Fresh(*it->second)) return it->second;
    }
    // The flight is keyed by project and asks for a single key, so index 0 is the only slot in
    // both `deliver` and `answers`.
    auto answers = reads_.RunHere(ctx, std::span<const std::string>(&project, 1),
                                  [&](const Context& run_ctx, std::span<const std::string>, auto& deliver) {
                                    TokenResult result = ReadToken(run_ctx, cli, project);
                                    // The reader gave up on its own time, not on Redis: no answer
                                    // for the others, who read again on theirs.
                                    if (!result && run_ctx.Done()) return;
                                    // Only successes are stored, so after a failed read the next
                                    // call asks Redis again. The token's expiry is not checked
                                    // here: one that is already near its end is still handed out,
                                    // but Fresh rejects it on the next Find, which then reads
                                    // again.
                                    if (result) {
                                      MutexLock lock(mu_);
                                      tokens_[project] = *result;
                                    }
                                    // Delivered after the store and outside the lock. Errors are
                                    // delivered too, so callers waiting on this read share its
                                    // failure instead of each repeating it.
                                    deliver(0, std::move(result));
                                  });
    // An empty slot means that no answer reached this caller, which is the case when its own
    // context ended first.
    if (answers[0]) return std::move(*answers[0]);
    const Status ended = ctx.Err();
    // `ended` is true when the context reports no error; the text then falls back to the
    // cancellation error, because there is no error() to read.
    return Failf("token查询错误: {}", ended ? CanceledError().Text() : ended.error().Text());
  }

 private:
  static bool Fresh(const AuthToken& token) {
    // Wall clock seconds, because ExpiresAt is compared as an absolute time. With the margin of 5,
    // a token expiring at 1005 is still used at 1000 and no longer at 1001.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now + kTokenMarginSeconds <= token.ExpiresAt;
  }

  static TokenResult ReadToken(const Context& ctx, redisdb::Client* cli, const std::string& project) {
    // NewClient accepts a null Redis client, so its absence shows up here, as an error of each
    // operation that needs a token.
    if (cli == nullptr) return Fail("token查询错误: no Redis client");
    auto text = cli->HGet(ctx, std::string(kTokenHash), project);
    if (!text) {
      // The nil error is passed on unwrapped because FindProjectQuery tests it with IsNil to tell
      // a missing token from a failed read. Adding the prefix, as done for the other errors below,
      // would keep only the text and break that test.
      if (redisdb::IsNil(text.error())) return Fail(text.error());
      return Failf("token查询错误: {}", text.error().Text());
    }
    auto token = std::make_shared<AuthToken>();
    if (auto st = json::Unmarshal(*text, *token); !st) return Failf("token解析错误: {}", st.error().Text());
    return std::shared_ptr<const AuthToken>(std::move(token));
  }

  Mutex mu_;
  // Entries are replaced but not erased, so the map grows with the number of distinct projects
  // asked for. The shared pointers to const let a request keep using its token while another
  // thread replaces the entry.
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_ ABSL_GUARDED_BY(mu_);
  SingleFlight<std::string, TokenResult> reads_;  // Redis reads in flight, by project
};

// What a client and its views share: the settings (defaults applied), the client's own
// headers and the token cache. Read-only apart from the cache.
struct Shared {
  // The defaults must be complete when the constructor returns, since the clients read cfg and
  // headers afterwards without a lock.
  Shared(std::shared_ptr<redisdb::Client> redis, Config config) : cli(std::move(redis)), cfg(std::move(config)) {
    if (cfg.Schema.empty()) cfg.Schema = "http";
    // Only 0 means the default of 60 seconds. A negative value is kept, and Limit turns it into a
    // limit of 0 ms.
    if (cfg.Timeout == 0) cfg.Timeout = 60;
    auto fill = [](std::string& addr, const char* fallback) {
      if (addr.empty()) addr = fallback;
    };
    fill(cfg.Services.Core, kDefaultCoreAddr);
    fill(cfg.Services.Driver, kDefaultDriverAddr);
    fill(cfg.Services.Event, kDefaultEventAddr);
    fill(cfg.Services.Warning, kDefaultWarningAddr);
    fill(cfg.Services.Gateway, kDefaultGatewayAddr);
    fill(cfg.Services.Flow, kDefaultFlowAddr);
    fill(cfg.Services.Project, kDefaultProjectAddr);
    // Prepare adds these only where the caller has no such header, while DriverConfig lets them
    // replace the caller's.
    headers = {{"Content-Type", "application/json"}, {"Request-Type", "service"}};
  }

  const std::shared_ptr<redisdb::Client> cli;
  Config cfg;
  Headers headers;
  TokenCache tokens;
};

// The client (empty context) or one of its views (the caller's context).
class HttpClient final : public Client {
 public:
  // The headers and the settings are bound through the member shared_, not the parameter, which
  // has already been moved from at that point.
  HttpClient(std::shared_ptr<Shared> shared, Context ctx)
      : shared_(std::move(shared)), ctx_(std::move(ctx)), headers_(shared_->headers), cfg_(shared_->cfg) {}

  using Client::GetLatest;
  using Client::GetQuery;
  using Client::PostLatest;
  using Client::PostQuery;

  // The view runs under `ctx` alone: the context of the client it is made from is not combined
  // with it. It holds the shared state itself, so it may outlive that client.
  std::shared_ptr<Client> With(const Context& ctx) override { return std::make_shared<HttpClient>(shared_, ctx); }

  // The wait for a token is bounded by this client's context, not by the request timeout, which
  // applies to the exchange only.
  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override {
    return shared_->tokens.Find(ctx_, shared_->cli.get(), project);
  }

  // --- generic requests ---------------------------------------------------------------

  Status Get(const std::string& url, Headers& headers, Value& result) override {
    return Call("GET", url, headers, nullptr, result);
  }
  Status Post(const std::string& url, Headers& headers, const Value& data, Value& result) override {
    return Call("POST", url, headers, &data, result);
  }
  Status Put(const std::string& url, Headers& headers, const Value& data, Value& result) override {
    return Call("PUT", url, headers, &data, result);
  }
  Status Patch(const std::string& url, Headers& headers, const Value& data, Value& result) override {
    return Call("PATCH", url, headers, &data, result);
  }
  Status Delete(const std::string& url, Headers& headers, Value& result) override {
    return Call("DELETE", url, headers, nullptr, result);
  }
  // The Resp variants skip Judge: an answer such as 404 comes back as a successful Result, and the
  // caller must look at its status. An error here means that no token, no answer or no valid body
  // could be had.
  Result<Response> GetResp(const std::string& url, Headers& headers, Value& result) override {
    return Request("GET", url, headers, nullptr, result);
  }
  Result<Response> PostResp(const std::string& url, Headers& headers, const Value& data, Value& result) override {
    return Request("POST", url, headers, &data, result);
  }
  Result<Response> PutResp(const std::string& url, Headers& headers, const Value& data, Value& result) override {
    return Request("PUT", url, headers, &data, result);
  }
  Result<Response> PatchResp(const std::string& url, Headers& headers, const Value& data, Value& result) override {
    return Request("PATCH", url, headers, &data, result);
  }
  Result<Response> DeleteResp(const std::string& url, Headers& headers, Value& result) override {
    return Request("DELETE", url, headers, nullptr, result);
  }

  // --- time series ----------------------------------------------------------------------

  Status GetQuery(Headers& headers, const Value& query, Value& result) override {
    return QueryOp(kResourceData, "core/data/query", {}, headers, query, result);
  }
  // The same path as GetQuery, but the query is sent as the request body instead of the URL
  // parameter, so it must be of a type that Exchange accepts as a body.
  Status PostQuery(Headers& headers, const Value& query, Value& result) override {
    return Post(Url(Service::kCore, "core/data/query"), headers, query, result);
  }
  Status GetLatest(Headers& headers, const Value& query, Value& result) override {
    return QueryOp(kResourceData, "core/data/latest", {}, headers, query, result);
  }
  Status PostLatest(Headers& headers, const Value& query, Value& result) override {
    return Post(Url(Service::kCore, "core/data/latest"), headers, query, result);
  }

  // --- resources with the plain pattern --------------------------------------------------

#define MORVATH_API_DEFINE_FIVE(Stem)                                                                              \
  Status Find##Stem##Query(Headers& headers, const Value& query, Value& result) override {                         \
    return QueryOp(kResource##Stem, kResource##Stem.base, {}, headers, query, result);                             \
  }                                                                                                                \
  Status Save##Stem(Headers& headers, const Value& data, Value& result) override {                                 \
    return Post(Url(kResource##Stem.service, kResource##Stem.base), headers, data, result);                        \
  }                                                                                                                \
  Status Del##Stem##ById(Headers& headers, const std::string& id, Value& result) override {                        \
    return Delete(Url(kResource##Stem.service, Join(kResource##Stem.base, {id})), headers, result);                \
  }                                                                                                                \
  Status Update##Stem##ById(Headers& headers, const std::string& id, const Value& data, Value& result) override {  \
    return Patch(Url(kResource##Stem.service, Join(kResource##Stem.base, {id})), headers, data, result);           \
  }                                                                                                                \
  Status Replace##Stem##ById(Headers& headers, const std::string& id, const Value& data, Value& result) override { \
    return Put(Url(kResource##Stem.service, Join(kResource##Stem.base, {id})), headers, data, result);             \
  }
// Adds the read by id to the five. It is separate because FlowTask takes only the five: its
// FindFlowTaskById returns a StatusResult and is written by hand below.
#define MORVATH_API_DEFINE_SIX(Stem)                                                                  \
  MORVATH_API_DEFINE_FIVE(Stem)                                                                       \
  Status Find##Stem##ById(Headers& headers, const std::string& id, Value& result) override {          \
    return Get(Url(kResource##Stem.service, Join(kResource##Stem.read_base, {id})), headers, result); \
  }

  MORVATH_API_SIX_OPERATION_RESOURCES(MORVATH_API_DEFINE_SIX)
  MORVATH_API_DEFINE_FIVE(FlowTask)

#undef MORVATH_API_DEFINE_SIX
#undef MORVATH_API_DEFINE_FIVE

  // --- the members that differ -----------------------------------------------------------

  StatusResult FindFlowTaskById(Headers& headers, const std::string& id, Value& result) override {
    auto response = Request("GET", Url(kResourceFlowTask.service, Join(kResourceFlowTask.read_base, {id})), headers,
                            nullptr, result);
    // 400 stands for a request that got no usable answer, such as a failed token read or exchange.
    // Otherwise the service's own status is returned, with the verdict of Judge beside it.
    if (!response) return {400, Fail(response.error())};
    return {response->status, Judge(*response)};
  }

  Status FindTagsById(Headers& headers, const std::string& id, Value& result) override {
    return Get(Url(kResourceNode.service, Join("core/node/tag", {id})), headers, result);
  }
  Status FindGatewayByType(Headers& headers, const std::string& type, Value& result) override {
    return Get(Url(kResourceGateway.service, Join("gateway/gateway/type", {type})), headers, result);
  }
  Status FindDepartmentById(Headers& headers, const std::string& id, Value& result) override {
    return Get(Url(kResourceDepartment.service, Join(kResourceDepartment.read_base, {id})), headers, result);
  }

  Status FindWarnQuery(Headers& headers, bool archive, const Value& query, Value& result) override {
    return QueryOp(kResourceWarn, kResourceWarn.base, {{"archive", ArchiveText(archive)}}, headers, query, result);
  }
  Status FindWarnById(Headers& headers, const std::string& id, bool archive, Value& result) override {
    return Get(WarnUrl(&id, archive), headers, result);
  }
  Status SaveWarn(Headers& headers, const Value& data, bool archive, Value& result) override {
    return Post(WarnUrl(nullptr, archive), headers, data, result);
  }
  Status DelWarnById(Headers& headers, const std::string& id, bool archive, Value& result) override {
    return Delete(WarnUrl(&id, archive), headers, result);
  }
  Status UpdateWarnById(Headers& headers, const std::string& id, bool archive, const Value& data,
                        Value& result) override {
    return Patch(WarnUrl(&id, archive), headers, data, result);
  }
  Status ReplaceWarnById(Headers& headers, const std::string& id, bool archive, const Value& data,
                         Value& result) override {
    return Put(WarnUrl(&id, archive), headers, data, result);
  }

  Status FindExtQuery(Headers& headers, const std::string& table, const Value& query, Value& result) override {
    return QueryOp(kResourceExt, Join(kResourceExt.base, {table}), {}, headers, query, result);
  }
  Status FindExtById(Headers& headers, const std::string& table, const std::string& id, Value& result) override {
    return Get(Url(Service::kCore, Join(kResourceExt.base, {table, id})), headers, result);
  }
  Status SaveExt(Headers& headers, const std::string& table, const Value& data, Value& result) override {
    return Post(Url(Service::kCore, Join(kResourceExt.base, {table})), headers, data, result);
  }
  // Saving many puts "many" after the table (core/ext/t1/many), while UpdateManyExt and DelManyExt
  // put it before (core/ext/many/t1).
  Status SaveManyExt(Headers& headers, const std::string& table, const Value& data, Value& result) override {
    return Post(Url(Service::kCore, Join(kResourceExt.base, {table}) + "/many"), headers, data, result);
  }
  Status DelExtById(Headers& headers, const std::string& table, const std::string& id, Value& result) override {
    return Delete(Url(Service::kCore, Join(kResourceExt.base, {table, id})), headers, result);
  }
  Status DelExtAll(Headers& headers, const Value& table, Value& result) override {
    // Tested before get_ref, which requires the value to hold a string. A wrong type is thus
    // refused before a token is read or the caller's headers are touched.
    if (!table.is_string()) return Failf("表名必须是字符串: {}", table.type_name());
    return Delete(Url(Service::kCore, Join(kResourceExt.base, {table.get_ref<const std::string&>()})), headers, result);
  }
  Status UpdateExtById(Headers& headers, const std::string& table, const std::string& id, const Value& data,
                       Value& result) override {
    return Patch(Url(Service::kCore, Join(kResourceExt.base, {table, id})), headers, data, result);
  }
  Status ReplaceExtById(Headers& headers, const std::string& table, const std::string& id, const Value& data,
                        Value& result) override {
    return Put(Url(Service::kCore, Join(kResourceExt.base, {table, id})), headers, data, result);
  }
  Status UpdateManyExt(Headers& headers, const std::string& table, const Value& query, const Value& data,
                       Value& result) override {
    // Not done through QueryOp, which sends no body: here the query selects the rows from the URL
    // while `data` travels as the body.
    auto text = EncodeQuery(query);
    if (!text) return Fail(text.error());
    return Patch(Url(Service::kCore, Join("core/ext/many", {table}), {{"query", *text}}), headers, data, result);
  }
  Status DelManyExt(Headers& headers, const std::string& table, const Value& query, Value& result) override {
    return QueryOp(kResourceExt, Join("core/ext/many", {table}), {}, headers, query, result, "DELETE");
  }

  Status ChangeCommand(Headers& headers, const std::string& id, const Value& data, Value& result) override {
    return Post(Url(Service::kDriver, Join(kResourceDriver.base, {id}) + "/command"), headers, data, result);
  }

  Result<std::string> DriverConfig(Headers& headers, const std::string& driver_id,
                                   const std::string& service_id) override {
    // Skips Request because the body is returned as raw text, without JSON decoding, and because
    // the precedence of the headers is reversed. The project is still taken from the caller's
    // headers, or "default" is written there.
    auto token = FindToken(ProjectOf(headers));
    if (!token) return Fail(token.error());
    // Here the client's own headers win over the caller's.
    for (const auto& [name, value] : headers_) headers[name] = value;
    // Set last, so that the token replaces any Authorization already in the map.
    SetAuthorization(headers, **token);
    auto response = Send({.method = "GET",
                          .url = Url(Service::kDriver, Join(kResourceDriver.base, {driver_id, service_id}) + "/config"),
                          .headers = &headers,
                          .body = std::nullopt,
                          .timeout = Limit(),
                          .ctx = ctx_,
                          .ca_file = cfg_.CAFile});
    if (!response) return Fail(response.error());
    // Stricter than Judge: an answer of 201 or 204 is an error here as well, because the caller
    // needs the body.
    if (response->status != 200) {
      return Failf("请求状态:{},响应:{}", response->status, TrimSpace(response->body));
    }
    return std::move(response->body);
  }

  StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds limit, const Value& query,
                                Value& result) override {
    auto text = EncodeQuery(query);
    if (!text) return {400, Fail(text.error())};
    std::string url = Url(Service::kProject, kResourceProject.base, {{"query", *text}});
    // The base token is used instead of a project's. ProjectOf and Prepare are both bypassed, so
    // neither the default project nor the client's own headers are added; apart from Authorization
    // the caller's headers go out as given.
    auto token = FindToken(std::string(kBaseToken));
    if (!token) {
      // No base token in Redis counts as an empty answer, not a failure: no request is sent and
      // `result` is left untouched.
      if (redisdb::IsNil(token.error())) return {200, Ok()};
      return {400, Fail(token.error())};
    }
    SetAuthorization(headers, **token);
    // `limit` replaces the configured timeout and covers this exchange only, not the token read
    // before it.
    auto response = Exchange("GET", url, headers, nullptr, result, limit);
    // 500 covers an exchange without an answer and a JSON body that cannot be decoded; 400 is kept
    // for failures before the request is sent.
    if (!response) return {500, Fail(response.error())};
    if (response->status == 200) return {200, Ok()};
    return {response->status, Fail(TrimSpace(response->body))};
  }

 private:
  std::string Addr(Service service) const {
    // A configured Host serves all services, and the separate addresses are then ignored.
    if (!cfg_.Host.empty()) return cfg_.Host;
    switch (service) {
      case Service::kCore:
        return cfg_.Services.Core;
      case Service::kDriver:
        return cfg_.Services.Driver;
      case Service::kEvent:
        return cfg_.Services.Event;
      case Service::kWarning:
        return cfg_.Services.Warning;
      case Service::kGateway:
        return cfg_.Services.Gateway;
      case Service::kFlow:
        return cfg_.Services.Flow;
      case Service::kProject:
        return cfg_.Services.Project;
    }
    return cfg_.Services.Core;
  }

  // scheme://addr/path?k=v&… with the parameters in key order.
  std::string Url(Service service, std::string_view path, const Params& params = {}) const {
    // Params is an ordered map, so equal parameters give the same URL. A warning query, for
    // example, ends in "?archive=true&query=" and the escaped JSON. `path` is inserted unescaped
    // and must already come from Join or a literal.
    std::string url = fmt::format("{}://{}/{}", cfg_.Schema, Addr(service), path);
    char sep = '?';
    for (const auto& [key, value] : params) {
      url += sep;
      url += EscapeQuery(key);
      url += '=';
      url += EscapeQuery(value);
      sep = '&';
    }
    return url;
  }

  // A null `id` addresses the whole collection, as SaveWarn needs, and otherwise the single
  // warning. The archive flag is sent in both cases, also when it is false.
  std::string WarnUrl(const std::string* id, bool archive) const {
    std::string path = id ? Join(kResourceWarn.base, {*id}) : std::string(kResourceWarn.base);
    return Url(kResourceWarn.service, path, {{"archive", ArchiveText(archive)}});
  }

  // A request whose query document travels as the URL parameter "query" (JSON text).
  Status QueryOp(const Resource& resource, std::string_view path, Params params, Headers& headers, const Value& query,
                 Value& result, std::string_view method = "GET") {
    // Encoding comes first, so a query that cannot be encoded fails before the token is read and
    // the headers are changed.
    auto text = EncodeQuery(query);
    if (!text) return Fail(text.error());
    params["query"] = std::move(*text);
    return Call(method, Url(resource.service, path, params), headers, nullptr, result);
  }

  std::chrono::milliseconds Limit() const {
    // The setting is in seconds: 60 becomes 60000 ms.
    return cfg_.Timeout > 0 ? std::chrono::milliseconds(cfg_.Timeout * 1000) : std::chrono::milliseconds(0);
  }

  // The project of a request; "default" is written into the caller's map when it has none.
  static std::string ProjectOf(Headers& headers) {
    auto it = headers.find(std::string(kProjectHeader));
    // The insertion is visible to the caller, so a header map used again keeps "default" as its
    // project.
    if (it == headers.end()) it = headers.emplace(std::string(kProjectHeader), std::string(kDefaultProject)).first;
    return it->second;
  }

  static void SetAuthorization(Headers& headers, const AuthToken& token) {
    headers["Authorization"] = fmt::format("{} {}", token.TokenType, token.AccessToken);
  }

  // Project, token, the client's headers where the caller has none, Authorization.
  Status Prepare(Headers& headers) {
    // Comes first because a failure must end the request early; the caller's map has then gained
    // at most the project header.
    auto token = FindToken(ProjectOf(headers));
    if (!token) return Fail(token.error());
    // emplace leaves an existing name alone, so the caller's value wins. Authorization is
    // different: it is overwritten each time, so a map used for several requests does not keep an
    // old token.
    for (const auto& [name, value] : headers_) headers.emplace(name, value);
    SetAuthorization(headers, **token);
    return Ok();
  }

  // One exchange, decoding a 2xx (not 204) JSON answer into `result`.
  Result<Response> Exchange(std::string_view method, const std::string& url, Headers& headers, const Value* data,
                            Value& result, std::chrono::milliseconds limit) {
    // The request only points to the caller's headers, so the map must stay alive and unchanged
    // until Send returns.
    HttpRequest request{.method = std::string(method),
                        .url = url,
                        .headers = &headers,
                        .body = std::nullopt,
                        .timeout = limit,
                        .ctx = ctx_,
                        .ca_file = cfg_.CAFile};
    if (data != nullptr) {
      // A string is sent as its raw bytes, without JSON quotes, so text that is already encoded is
      // not encoded twice. Binary values are copied as they are, and objects and arrays are
      // encoded. Null, numbers and booleans are refused before anything is sent.
      if (data->is_string()) {
        request.body = data->get_ref<const std::string&>();
      } else if (data->is_binary()) {
        const auto& bytes = data->get_binary();
        request.body = std::string(bytes.begin(), bytes.end());
      } else if (data->is_object() || data->is_array()) {
        auto text = json::Marshal(*data);
        if (!text) return Fail(text.error());
        request.body = std::move(*text);
      } else {
        return Failf("请求体类型不支持: {}", data->type_name());
      }
    }
    auto response = Send(request);
    if (!response) return response;
    // Other answers, such as an HTML page or an error status, leave `result` untouched and are not
    // errors here; judging the status is left to the callers.
    if (response->status >= 200 && response->status < 300 && response->status != 204 &&
        IsJsonMediaType(response->Header("Content-Type"))) {
      // Decoded into a local value first, so a malformed body returns an error without destroying
      // what `result` held.
      Value decoded;
      if (auto st = json::Unmarshal(response->body, decoded); !st) return Fail(st.error());
      result = std::move(decoded);
    }
    return response;
  }

  Result<Response> Request(std::string_view method, const std::string& url, Headers& headers, const Value* data,
                           Value& result) {
    if (auto st = Prepare(headers); !st) return Fail(st.error());
    return Exchange(method, url, headers, data, result, Limit());
  }

  // Discards the response and keeps only the verdict on its status; callers that need the status
  // or the headers use Request.
  Status Call(std::string_view method, const std::string& url, Headers& headers, const Value* data, Value& result) {
    auto response = Request(method, url, headers, data, result);
    if (!response) return Fail(response.error());
    return Judge(*response);
  }

  // Must stay the first member: the two references below are initialized from it and stay valid
  // because it keeps the shared state alive.
  const std::shared_ptr<Shared> shared_;
  const Context ctx_;       // every token read and exchange of this client runs under it
  const Headers& headers_;  // shared_->headers
  const Config& cfg_;       // shared_->cfg
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  // Each call creates its own Shared, so two clients made here do not share tokens, even over the
  // same Redis client; only views made by With do.
  return std::make_shared<HttpClient>(std::make_shared<Shared>(std::move(cli), std::move(cfg)), Context::Background());
}

}  // namespace morvath::api
