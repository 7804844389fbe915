// Context: a deadline, cancellation and request-scoped values passed through calls.
//
// A Context is an immutable, cheaply copyable handle (a shared pointer to a chain of
// nodes). Derived contexts inherit the parent's values, deadline and cancellation.
// Thread-safe: any number of tasks may read one Context and derive from it at once.
//
// Cancellation is a signal, not a flag to look at: a wait that must end with its caller
// registers on the context's stop token (std::stop_callback, or the helpers below) and is
// woken by the cancel itself, and bounds its sleep by the context's deadline. Nothing in
// the service looks at a context on an interval.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "service/util/mutex.h"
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
  // idempotent and safe to call from any task; it runs the callbacks registered on the
  // child's stop token (and its descendants') on the calling thread before it returns.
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
  // The deadline, or TimePoint::max() when there is none; the earlier of it and `limit`.
  TimePoint DeadlineOr(TimePoint limit = TimePoint::max()) const;
  // Success while the context is live; "context deadline exceeded" or "context canceled" after.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }
  bool Cancelled() const { return token_.stop_requested(); }
  // Time left before the deadline (never negative), or `fallback` when there is none.
  std::chrono::milliseconds RemainingOr(std::chrono::milliseconds fallback) const;

  // Stop is requested on this token when the context or an ancestor is cancelled (not when
  // the deadline passes: waits bound themselves by Deadline()). A context no cancel reaches
  // gives a token that can never stop; registering on it costs nothing.
  const std::stop_token& StopToken() const { return token_; }

 private:
  struct Node;
  Context(std::shared_ptr<const Node> node, std::stop_token token) : node_(std::move(node)), token_(std::move(token)) {}
  std::shared_ptr<const Node> node_;
  std::stop_token token_;
};

Error DeadlineExceededError();
Error CanceledError();

// Wakes every waiter of `cv` (a condition waited on under `mu`) when `ctx` is cancelled,
// for as long as it lives. Make it before this thread takes `mu`: a context cancelled
// already runs the wake at once, which takes `mu` briefly. The wake takes `mu` before it
// notifies, so a waiter that saw the context live under `mu` is already waiting when the
// notification comes: none is lost.
//
//   CancelWake wake(ctx, mu_, cv_);
//   MutexLock lock(mu_);
//   while (!ready_ && !ctx.Done()) cv_.WaitUntil(lock, ctx.DeadlineOr());
class CancelWake {
 public:
  CancelWake(const Context& ctx, Mutex& mu, CondVar& cv) : cb_(ctx.StopToken(), Notify{&mu, &cv}) {}
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  struct Notify {
    Mutex* mu;
    CondVar* cv;
    void operator()() const noexcept {
      mu->lock();
      mu->unlock();
      cv->NotifyAll();
    }
  };
  std::stop_callback<Notify> cb_;
};

// A descriptor for poll sets that becomes readable when a context is cancelled: one per
// connection (an eventfd), armed for each wait. Not thread-safe: one wait at a time.
// A default-made event holds no descriptor (fd() is -1) and never fires.
class CancelEvent {
 public:
  CancelEvent() = default;
  // Fails when the process is out of descriptors.
  static Result<CancelEvent> Make();
  CancelEvent(CancelEvent&& other) noexcept;
  CancelEvent& operator=(CancelEvent&& other) noexcept;
  ~CancelEvent();

  int fd() const { return fd_; }

  // While an Armed lives, a cancel of its context makes fd() readable; its end disarms the
  // event and makes it unreadable again, ready for the next wait.
  class Armed {
   public:
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed();
    // Whether fd() belongs in the poll set: false when no cancel can reach the context.
    bool Possible() const { return possible_; }

   private:
    friend class CancelEvent;
    struct Signal {
      CancelEvent* event;
      void operator()() const noexcept;
    };
    Armed(CancelEvent& event, const Context& ctx);
    CancelEvent& event_;
    bool possible_;
    std::optional<std::stop_callback<Signal>> cb_;
  };
  Armed Arm(const Context& ctx) { return Armed(*this, ctx); }

 private:
  explicit CancelEvent(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

}  // namespace morvath
