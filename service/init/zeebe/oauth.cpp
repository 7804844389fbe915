/*
 * Obtains OAuth access tokens with the client-credentials grant and keeps the latest for reuse.
 * Token hands out the kept one until its expiry and otherwise makes a blocking HTTP request
 * through Fetch; Invalidate empties it, so the next Token call fetches again. Expiry is measured
 * on the steady clock, so wall-clock changes do not affect it.
 */
#include "service/init/zeebe/oauth.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "service/util/curlx/curlx.h"
#include "service/util/json/json.h"
#include "service/util/textx/textx.h"

namespace morvath::zeebe {
namespace {

struct TokenResponse {
  std::string access_token;
  int64_t expires_in = 0;
  std::string token_type;
};
MORVATH_JSON_RECORD(TokenResponse, MJF("access_token", access_token), MJF("expires_in", expires_in),
                    MJF("token_type", token_type))

// Tokens are renewed this long before the expiry the server gave.
constexpr std::chrono::seconds kExpiryMargin{30};

}  // namespace

OAuthTokenSource::OAuthTokenSource(OAuthSettings settings) : settings_(std::move(settings)) {}

Result<std::string> OAuthTokenSource::Token() {
  // Held during the fetch too: callers arriving meanwhile wait and, once it succeeds, share the
  // new token.
  MutexLock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < expiry_) return token_;
  std::chrono::steady_clock::time_point expiry;
  auto token = Fetch(expiry);
  // A failed fetch is not remembered, so the next call tries again.
  if (!token) return token;
  token_ = *token;
  expiry_ = expiry;
  return token_;
}

void OAuthTokenSource::Invalidate() {
  MutexLock lock(mu_);
  // expiry_ can keep its old value, since Token tests for an empty token first.
  token_.clear();
}

std::string OAuthTokenSource::Describe() const {
  return fmt::format("oauth {} audience {}", settings_.authorization_server_url, settings_.audience);
}

Result<std::string> OAuthTokenSource::Fetch(std::chrono::steady_clock::time_point& expiry) {
  if (auto st = curlx::GlobalInit(); !st) return Fail(st.error());
  curlx::EasyPtr curl(curl_easy_init());
  if (!curl) return Fail("oauth: cannot create an HTTP handle");
  // libcurl does not copy these bytes, so body must outlive the transfer. Encoding keeps an &
  // inside a value from splitting the form.
  std::string body =
      fmt::format("client_id={}&client_secret={}&audience={}&grant_type=client_credentials",
                  textx::PercentEncode(settings_.client_id), textx::PercentEncode(settings_.client_secret),
                  textx::PercentEncode(settings_.audience));
  curlx::SlistPtr headers;
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}) {
    curl_slist* next = curl_slist_append(headers.get(), h);
    // On failure headers still owns the old list. On success release must precede reset, which
    // would otherwise free nodes that next still uses.
    if (next == nullptr) return Fail("oauth: cannot build request headers");
    (void)headers.release();
    headers.reset(next);
  }
  std::string answer;
  const auto& url = settings_.authorization_server_url;
  CURL* c = curl.get();
  CURLcode rc = CURLE_OK;
  // The first error stays in rc and skips the later options, so one check at the end is enough.
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.c_str());
  set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &curlx::AppendToString);
  set(CURLOPT_WRITEDATA, &answer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  if (rc != CURLE_OK) return Failf("oauth: cannot set up the token request: {}", curl_easy_strerror(rc));

  // Taken before sending, so the request's own duration counts against the token's lifetime.
  auto started = std::chrono::steady_clock::now();
  rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return Failf("oauth: token request to {} failed: {}", url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Failf("oauth: token request to {} answered status {}", url, status);

  TokenResponse response;
  if (auto ok = json::Unmarshal(answer, response); !ok) {
    return Fail(ok.error().Wrap(fmt::format("oauth: bad token answer from {}: ", url)));
  }
  if (response.access_token.empty()) return Failf("oauth: token answer from {} holds no access_token", url);
  if (response.expires_in <= 0) {
    // No lifetime given: the token is kept until the gateway rejects it.
    expiry = std::chrono::steady_clock::time_point::max();
  } else {
    auto lifetime = std::chrono::seconds(response.expires_in);
    // Half the lifetime wins below 60 s: 3600 s is kept for 3570 s, but 40 s for 20 s instead of
    // 10 s.
    expiry = started + std::max(lifetime - kExpiryMargin, lifetime / 2);
  }
  return response.access_token;
}

}  // namespace morvath::zeebe
