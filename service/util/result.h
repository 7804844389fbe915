// Errors as values: every fallible call returns Result<T>.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace morvath {

// What a caller may need to recognise about an error. Most errors are kGeneric and
// are only ever shown as text.
enum class ErrorKind {
  kGeneric,
  kRedisNil,          // a Redis GET/HGET of a missing key or field ("redis: nil")
  kMongoNoDocuments,  // the driver found no document ("mongo: no documents in result")
  kDeadlineExceeded,  // a context deadline passed ("context deadline exceeded")
  kCanceled,          // a context was cancelled ("context canceled")
  kClaimLost,         // a fleet window's claim token no longer holds (expired, replaced or gone)
};

// An error: its exact text plus a kind. Cheap to copy.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric) : text_(std::move(text)), kind_(kind) {}

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // A new error whose text is `prefix` followed by this error's text; the kind is kept,
  // so a wrapped nil reply is still recognisable.
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, kind_); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

template <class T>
using Result = std::expected<T, Error>;

// A result that carries no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Fail with a fmt-formatted text.
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

}  // namespace morvath

// fmt support: an Error prints as its text.
template <>
struct fmt::formatter<morvath::Error> : fmt::formatter<std::string_view> {
  auto format(const morvath::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
