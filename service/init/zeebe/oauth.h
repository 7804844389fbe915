// OAuth access tokens (client-credentials grant) for the calls to the gateway.
//
// Written here because no OAuth client library is packaged; the HTTP exchange itself is
// libcurl. A token is fetched on first use and cached in memory until shortly before its
// expiry (or until Invalidate, after the gateway rejected it). Thread-safe: one fetch at a
// time, callers wait for it. The client secret and the token never appear in error texts.
#pragma once

#include <chrono>
#include <string>

#include "service/init/zeebe/settings.h"
#include "service/util/mutex.h"
#include "service/util/result.h"

namespace morvath::zeebe {

class OAuthTokenSource {
 public:
  explicit OAuthTokenSource(OAuthSettings settings);

  // A valid access token, from the cache or freshly fetched.
  Result<std::string> Token();
  // Drops the cached token so that the next Token() fetches a new one.
  void Invalidate();
  // The token endpoint and audience (no secrets), for descriptions.
  std::string Describe() const;

 private:
  Result<std::string> Fetch(std::chrono::steady_clock::time_point& expiry);

  const OAuthSettings settings_;
  Mutex mu_;
  std::string token_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point expiry_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace morvath::zeebe
