// Context: a deadline, cancellation and request-scoped values passed through calls.
//
// A Context is an immutable, cheaply copyable handle (a shared pointer to a chain of
// nodes). Derived contexts inherit the parent's values, deadline and cancellation.
// Thread-safe: any number of tasks may read one Context and derive from it at once.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/util/result.h"

namespace morvath {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // An empty context: no values, no deadline, never cancelled.
  Context();
  static Context Background() { return Context(); }

  // A child that carries `value` under `key` (later values hide earlier ones of the same key).
  Context WithValue(std::string key, std::any value) const;
  // A child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child and the function that cancels it (and its descendants). The function is
  // idempotent and safe to call from any task.
  std::pair<Context, std::function<void()>> WithCancel() const;

  // The value under `key`, or nullptr.
  const std::any* Value(std::string_view key) const;
  // The value under `key` when it holds a T; nullptr otherwise.
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  std::optional<TimePoint> Deadline() const;
  // Success while the context is live; "context deadline exceeded" or "context canceled" after.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }
  // Time left before the deadline (never negative), or `fallback` when there is none.
  std::chrono::milliseconds RemainingOr(std::chrono::milliseconds fallback) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

Error DeadlineExceededError();
Error CanceledError();

// A Context cannot wake a thread blocked in a system call. A wait on outside I/O that
// must end when its caller is cancelled waits in slices no longer than this and looks at
// the context between them.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{100};

}  // namespace morvath
