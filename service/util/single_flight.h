// SingleFlight: concurrent calls of one key share one call.
//
// Contract:
// - A caller asks for a batch of keys. For a key whose call is in flight it joins that call;
//   the keys with none start new calls, together (the batch hook of RunHere receives all of
//   them at once, so that one store round trip can answer them).
// - Each caller waits until its keys are answered or its own context ends (a cancel wakes
//   it at once; the deadline bounds its sleep). It receives one entry per key: the call's
//   value, or nullopt for a key it left before the answer. Leaving fails no one else.
// - A call ends when its last waiter leaves: nobody's work is done for nobody.
// - Waking is per key: a call's answer wakes only the waiters of that key.
// - A finished call is forgotten at once: the next caller of its key starts a new one.
//
// Where a call runs is the caller's policy:
// - RunHere: on the thread of the caller that starts it, under that caller's context, with
//   no hop to another thread. When that caller's context ends before the answer (the hook
//   leaves the key's entry empty) while others still wait, one of them runs the call again
//   under its own context (a re-run, counted in Stats). So no call runs past the context of
//   the waiter running it, and a short-lived caller never holds a long-lived one up, nor
//   the other way round.
// - RunOn: each new key's call is handed to `start` (a thread pool) and runs there under a
//   context of its own, limited to `limit` from its start and cancelled when its last
//   waiter leaves, so no waiter's departure ends it for the others. A call `start` refuses
//   runs on the starting caller's thread.
//
// Thread-safety: every member may be called from any thread at once. The hooks run with no
// lock held. Lock order: mu_, then a flight's mu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/util/context.h"
#include "service/util/mutex.h"

namespace morvath {

template <class Key, class Value, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>>
class SingleFlight {
 public:
  using Answers = std::vector<std::optional<Value>>;

  struct Stats {
    uint64_t calls = 0;   // calls started
    uint64_t reruns = 0;  // calls run again for a waiter after the runner left (RunHere)
  };

  // `hook(ctx, keys, deliver)`: runs the calls of `keys` under `ctx` and hands each answer
  // to `deliver(j, value)` (j: its index in `keys`) as soon as it has it, so that the
  // waiters of one key never wait for another key's answer. An empty value, or a key never
  // delivered, means the call ended with `ctx` and has no answer.
  template <class BatchHook>
  Answers RunHere(const Context& ctx, std::span<const Key> keys, BatchHook&& hook) {
    std::vector<std::size_t> started;
    std::vector<FlightPtr> flights = Join(keys, started);
    Answers answers(keys.size());
    if (!started.empty()) {
      std::vector<Key> batch;
      batch.reserve(started.size());
      for (std::size_t i : started) batch.push_back(keys[i]);
      std::vector<bool> delivered(batch.size(), false);
      auto deliver = [&](std::size_t j, std::optional<Value> value) {
        if (j >= batch.size() || delivered[j]) return;
        delivered[j] = true;
        answers[started[j]] = value;
        Publish(flights[started[j]], std::move(value), /*runner_waits=*/true);
      };
      hook(ctx, std::span<const Key>(batch), deliver);
      for (std::size_t j = 0; j < batch.size(); ++j) {
        if (!delivered[j]) Publish(flights[started[j]], std::nullopt, /*runner_waits=*/true);
      }
    }
    std::size_t next_started = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (next_started < started.size() && started[next_started] == i) {
        ++next_started;
        continue;
      }
      if (Await(ctx, flights[i], answers[i]) != Outcome::kTakeOver) continue;
      // Its runner left it while this caller still waits: run it again here.
      bool delivered = false;
      auto deliver = [&](std::size_t j, std::optional<Value> value) {
        if (j != 0 || delivered) return;
        delivered = true;
        answers[i] = value;
        Publish(flights[i], std::move(value), /*runner_waits=*/true);
      };
      hook(ctx, std::span<const Key>(&keys[i], 1), deliver);
      if (!delivered) Publish(flights[i], std::nullopt, /*runner_waits=*/true);
    }
    return answers;
  }

  // `start(work)`: hands `work` to where it runs; false when refused. `call(ctx, key)`: the
  // call of one key under the call's own context (an empty value: no answer), copied to
  // each work item. `unclaimed(value)`: runs on the call's thread when its answer came
  // after its last waiter left (nobody takes it).
  template <class Start, class Call, class Unclaimed>
  Answers RunOn(const Context& ctx, std::span<const Key> keys, std::chrono::nanoseconds limit, Start&& start,
                Call call, Unclaimed unclaimed) {
    std::vector<std::size_t> started;
    std::vector<FlightPtr> flights = Join(keys, started, limit);
    std::vector<std::function<void()>> here;
    for (std::size_t i : started) {
      std::function<void()> work = [this, flight = flights[i], call, unclaimed] {
        std::optional<Value> value = call(flight->ctx, flight->key);
        if (value && Publish(flight, *value, /*runner_waits=*/false) == 0) {
          unclaimed(*value);
        } else if (!value) {
          Publish(flight, std::nullopt, /*runner_waits=*/false);
        }
        flight->cancel();  // lets the call's context go
      };
      if (!start(work)) here.push_back(std::move(work));
    }
    // Refused calls run here, one after another, while this caller still waits.
    for (auto& work : here) {
      if (ctx.Done()) break;
      work();
    }
    Answers answers(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) Await(ctx, flights[i], answers[i]);
    return answers;
  }

  // Calls in flight now, and the waits on them (a caller waiting for n keys counts n).
  std::size_t InFlight() const {
    MutexLock lock(mu_);
    return flights_.size();
  }
  std::size_t Waiters() const {
    MutexLock lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, flight] : flights_) {
      MutexLock flock(flight->mu);
      n += flight->waiters;
    }
    return n;
  }
  Stats GetStats() const {
    return Stats{.calls = calls_.load(std::memory_order_relaxed), .reruns = reruns_.load(std::memory_order_relaxed)};
  }

 private:
  enum class State { kRunning, kOrphaned, kDone };
  enum class Outcome { kAnswered, kLeft, kTakeOver };

  struct Flight {
    Flight(Key k, Context c, std::function<void()> stop)
        : key(std::move(k)), ctx(std::move(c)), cancel(std::move(stop)) {}

    const Key key;
    const Context ctx;                   // RunOn: the call's own context
    const std::function<void()> cancel;  // RunOn: cancels `ctx` (idempotent); empty for RunHere
    Mutex mu;
    CondVar cv;  // the state changed
    State state ABSL_GUARDED_BY(mu) = State::kRunning;
    // Callers that will take the answer: the waiting ones and, for RunHere, the runner.
    std::size_t waiters ABSL_GUARDED_BY(mu) = 0;
    std::size_t sleeping ABSL_GUARDED_BY(mu) = 0;  // waiters in cv's wait now: none, no wake-up
    std::optional<Value> value ABSL_GUARDED_BY(mu);
  };
  using FlightPtr = std::shared_ptr<Flight>;

  // The flight of each key, joined or new (for RunOn, `limit` gives new ones their own
  // context); `started` receives the indexes of the new ones, ascending.
  std::vector<FlightPtr> Join(std::span<const Key> keys, std::vector<std::size_t>& started,
                              std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    std::vector<FlightPtr> flights;
    flights.reserve(keys.size());
    MutexLock lock(mu_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto [it, fresh] = flights_.try_emplace(keys[i]);
      if (fresh) {
        if (limit) {
          auto [call_ctx, cancel] = Context().WithTimeout(*limit).WithCancel();
          it->second = std::make_shared<Flight>(keys[i], std::move(call_ctx), std::move(cancel));
        } else {
          it->second = std::make_shared<Flight>(keys[i], Context(), nullptr);
        }
        calls_.fetch_add(1, std::memory_order_relaxed);
        started.push_back(i);
      }
      MutexLock flock(it->second->mu);
      ++it->second->waiters;
      flights.push_back(it->second);
    }
    return flights;
  }

  // Waits for `flight` until it is answered (into `answer`), this caller must run it again
  // (it was left by its runner), or `ctx` ends (this caller leaves it).
  Outcome Await(const Context& ctx, const FlightPtr& flight, std::optional<Value>& answer) {
    {
      CancelWake wake(ctx, flight->mu, flight->cv);
      MutexLock lock(flight->mu);
      while (flight->state == State::kRunning && !ctx.Done()) {
        ++flight->sleeping;
        flight->cv.WaitUntil(lock, ctx.DeadlineOr());
        --flight->sleeping;
      }
      if (flight->state == State::kDone) {
        answer = flight->value;
        return Outcome::kAnswered;
      }
      if (flight->state == State::kOrphaned && !ctx.Done()) {
        flight->state = State::kRunning;  // this caller runs it now, still one of its waiters
        reruns_.fetch_add(1, std::memory_order_relaxed);
        return Outcome::kTakeOver;
      }
    }
    Leave(flight);
    return Outcome::kLeft;
  }

  // A waiter leaves a flight that has no answer for it; the last one ends the call.
  void Leave(const FlightPtr& flight) {
    bool last = false;
    {
      MutexLock lock(mu_);
      MutexLock flock(flight->mu);
      if (flight->state == State::kDone) return;
      last = --flight->waiters == 0;
      if (last) Forget(flight);
    }
    if (last && flight->cancel) flight->cancel();
  }

  // The call of `flight` is over: with a value, every waiter takes it; without one (its
  // runner's context ended), a remaining waiter runs it again, or nobody is left.
  // `runner_waits`: the runner is one of the flight's waiters and now leaves it. Returns
  // the waiters left to take the answer.
  std::size_t Publish(const FlightPtr& flight, std::optional<Value> value, bool runner_waits) {
    MutexLock lock(mu_);
    MutexLock flock(flight->mu);
    if (runner_waits) --flight->waiters;
    if (value || flight->waiters == 0 || !runner_waits) {
      flight->state = State::kDone;
      flight->value = std::move(value);
      Forget(flight);
    } else {
      flight->state = State::kOrphaned;
    }
    if (flight->sleeping > 0) flight->cv.NotifyAll();
    return flight->waiters;
  }

  void Forget(const FlightPtr& flight) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (auto it = flights_.find(flight->key); it != flights_.end() && it->second == flight) flights_.erase(it);
  }

  mutable Mutex mu_;
  std::unordered_map<Key, FlightPtr, Hash, Eq> flights_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> reruns_{0};
};

}  // namespace morvath
