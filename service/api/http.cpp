#include "service/api/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>

#include "service/util/curlx/curlx.h"
#include "service/util/textx/textx.h"

namespace morvath::api {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool HoldsBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Collects the headers of the last response: a new status line (after a redirect or an
// interim 1xx answer) starts the collection afresh.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    (*headers)[TrimSpace(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
  }
  return size * n;
}

std::string MethodWord(std::string_view method) {
  // "Get", "Post", …: the form used in transport error texts.
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(std::tolower(word[i]));
  return word;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string EscapePathSegment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return textx::PercentEncode(text);
}

std::string EscapeQuery(std::string_view text) { return textx::PercentEncode(text, true); }

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (textx::EqualFold(key, name)) return value;
  }
  return "";
}

Result<Response> Send(const HttpRequest& request) { return Send(request, nullptr); }

Result<Response> Send(const HttpRequest& request, ExchangeTrace* trace) {
  if (auto st = curlx::GlobalInit(); !st) return Fail(st.error());
  auto transport_error = [&request](const std::string& detail, ErrorKind kind) {
    return Fail(Error(fmt::format("{} \"{}\": {}", MethodWord(request.method), request.url, detail), kind));
  };
  if (auto ended = request.ctx.Err(); !ended) return transport_error(ended.error().Text(), ended.error().Kind());
  // The exchange's limit: the smaller of the request's own and what the caller has left
  // (at least 1 ms: 0 would mean no limit to libcurl).
  std::chrono::milliseconds limit = request.timeout;
  if (request.ctx.Deadline()) {
    const auto left = std::max(request.ctx.RemainingOr({}), std::chrono::milliseconds(1));
    limit = limit.count() > 0 ? std::min(limit, left) : left;
  }

  // Header lines are checked before anything is set up: a line break would let a value
  // (for example a project id taken from process variables) add headers of its own.
  curlx::SlistPtr list;
  auto append = [&list](const std::string& line) -> Status {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Fail("curl: out of memory for the header list");
    list.release();
    list.reset(next);
    return Ok();
  };
  bool has_expect = false;
  if (request.headers != nullptr) {
    for (const auto& [name, value] : *request.headers) {
      if (name.empty() || name.find(':') != std::string::npos || HoldsBreak(name)) {
        return Failf("请求头无效: 名称 \"{}\" 不可用", name);
      }
      if (HoldsBreak(value)) return Failf("请求头无效: {} 的值含有换行符或空字符", name);
      if (textx::EqualFold(name, "Expect")) has_expect = true;
      // "Name;" is libcurl's way to send a header with an empty value.
      if (auto st = append(value.empty() ? name + ";" : name + ": " + value); !st) return Fail(st.error());
    }
  }
  // libcurl would announce larger bodies with "Expect: 100-continue" and wait; plain
  // requests are wanted.
  if (!has_expect) {
    if (auto st = append("Expect:"); !st) return Fail(st.error());
  }

  curlx::EasyPtr h(curl_easy_init());
  if (!h) return Fail("curl: cannot create a handle");

  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, ""));
  set(curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())));
  set(curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &curlx::AppendToString));
  set(curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &response.body));
  set(curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &WriteHeader));
  set(curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &response.headers));
  // libcurl verifies the peer and its name by default; only the authorities change here.
  if (!request.ca_file.empty()) set(curl_easy_setopt(h.get(), CURLOPT_CAINFO, request.ca_file.c_str()));
  if (request.method == "GET") {
    set(curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L));
  } else if (request.method != "POST") {
    set(curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (request.body) {
    set(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
    set(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body->data()));
  } else if (request.method == "POST") {
    set(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    set(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, ""));
  }
  if (rc != CURLE_OK) return Failf("curl: setting up {} {}: {}", request.method, request.url, curl_easy_strerror(rc));

  // A multi handle of this exchange alone (its DNS and connection caches die with it), so
  // that the wait can be woken from another thread by a cancel.
  curlx::MultiPtr multi(curl_multi_init());
  if (!multi) return Fail("curl: cannot create a multi handle");
  curlx::MultiAttach attach(multi.get(), h.get());
  if (attach.rc() != CURLM_OK) {
    return Failf("curl: setting up {} {}: {}", request.method, request.url, curl_multi_strerror(attach.rc()));
  }
  // The cancel wakes the wait below (curl_multi_wakeup may be called from any thread). The
  // callback is gone, and a running one has returned, before the multi handle is cleaned
  // up: it is declared after it.
  auto wake = [m = multi.get()]() noexcept { curl_multi_wakeup(m); };
  std::stop_callback<decltype(wake)> on_cancel(request.ctx.StopToken(), wake);
  // The wait's bound: the earlier of the exchange's own limit and the context's deadline.
  // libcurl ends the exchange at its limit itself (CURLOPT_TIMEOUT_MS); the bound only keeps
  // the wait from outliving it.
  const auto now = Context::Clock::now();
  const Context::TimePoint bound =
      request.ctx.DeadlineOr(request.timeout.count() > 0 ? now + request.timeout : Context::TimePoint::max());

  rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return transport_error(curl_multi_strerror(mc), ErrorKind::kGeneric);
    int queued = 0;
    if (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued); msg != nullptr && msg->msg == CURLMSG_DONE) {
      rc = msg->data.result;
      break;
    }
    if (request.ctx.Done()) {
      const Status ended = request.ctx.Err();
      const Error why = ended ? CanceledError() : ended.error();
      return transport_error(why.Text(), why.Kind());
    }
    int wait_ms = std::numeric_limits<int>::max();
    if (bound != Context::TimePoint::max()) {
      // Rounded up and at least 1 ms: a wait of 0 would spin until libcurl's own timer,
      // started a moment later than `bound`, runs out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound - Context::Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 1, std::numeric_limits<int>::max()));
    }
    if (trace != nullptr) {
      long timer_ms = 0;
      const bool untimed = curl_multi_timeout(multi.get(), &timer_ms) == CURLM_OK && timer_ms < 0;
      trace->idle.store(untimed && bound == Context::TimePoint::max());
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (trace != nullptr) {
      trace->idle.store(false);
      trace->wakes.fetch_add(1);
    }
    if (mc != CURLM_OK) return transport_error(curl_multi_strerror(mc), ErrorKind::kGeneric);
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kGeneric;
    return transport_error(detail, kind);
  }
  long status = 0;
  rc = curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK)
    return Failf("curl: reading the status of {} {}: {}", request.method, request.url, curl_easy_strerror(rc));
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace morvath::api
