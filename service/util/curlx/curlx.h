// libcurl handles and set-up shared by the HTTP clients (API client, OAuth token source).
// Header-only: it is used only by targets that link libcurl themselves.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "service/util/result.h"

namespace morvath::curlx {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// An easy handle added to a multi handle for as long as it lives; both must outlive it.
class MultiAttach {
 public:
  MultiAttach(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy), rc_(curl_multi_add_handle(multi, easy)) {}
  MultiAttach(const MultiAttach&) = delete;
  MultiAttach& operator=(const MultiAttach&) = delete;
  ~MultiAttach() {
    if (rc_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
  }
  // The outcome of curl_multi_add_handle.
  CURLMcode rc() const { return rc_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  CURLMcode rc_;
};

// curl_global_init, run once per process; every later call returns its outcome.
inline Status GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Failf("curl: global init failed: {}", curl_easy_strerror(rc));
  return Ok();
}

// CURLOPT_WRITEFUNCTION that appends the body to the std::string given as CURLOPT_WRITEDATA.
inline size_t AppendToString(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace morvath::curlx
