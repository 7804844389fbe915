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
// - Waking is per caller: a call's answer wakes only the callers waiting for that key, and
//   a caller waiting for several keys sleeps once, until all of them are answered (or one
//   lost its runner, or its context ends).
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
// lock held. Lock order: mu_, then a flight's mu, then a waiting caller's sleep.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/semaphore.h"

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
    if (!started.empty()) RunBatch(ctx, keys, started, flights, answers, hook);
    std::vector<std::size_t> joined;
    joined.reserve(keys.size() - started.size());
    for (std::size_t i = 0, next = 0; i < keys.size(); ++i) {
      if (next < started.size() && started[next] == i) {
        ++next;
        continue;
      }
      joined.push_back(i);
    }
    // Keys whose runner left them while this caller still waits run again here.
    AwaitAll(ctx, flights, joined, answers,
             [&](std::span<const std::size_t> orphans) { RunBatch(ctx, keys, orphans, flights, answers, hook); });
    return answers;
  }

  // `start(work)`: hands `work` to where it runs; false when refused. `call(ctx, key)`: the
  // call of one key under the call's own context (an empty value: no answer), copied to
  // each work item. `unclaimed(value)`: runs on the call's thread when its answer came
  // after its last waiter left (nobody takes it).
  template <class Start, class Call, class Unclaimed>
  Answers RunOn(const Context& ctx, std::span<const Key> keys, std::chrono::nanoseconds limit, Start&& start, Call call,
                Unclaimed unclaimed) {
    std::vector<std::size_t> started;
    std::vector<FlightPtr> flights = Join(keys, started, limit);
    std::vector<std::function<void()>> here;
    for (std::size_t i : started) {
      std::function<void()> work = [this, flight = flights[i], call, unclaimed] {
        std::optional<Value> value = call(flight->ctx, flight->key);
        if (Publish(flight, value, /*runner_waits=*/false) == 0 && value) unclaimed(*value);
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
    std::vector<std::size_t> all(keys.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    // A call of RunOn has no runner among its waiters: it is never left to them.
    AwaitAll(ctx, flights, all, answers, [](std::span<const std::size_t>) {});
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

  // One caller's wait over all its keys, on its own stack; flights it waits for point to
  // it while it is registered with them. Its sleep lives apart, shared with the publisher
  // that wakes it: the publisher posts after letting go of every lock (so the caller never
  // wakes into a held lock), when the caller may already have returned. A post the caller
  // no longer needs only makes it look at its keys once more.
  // Lock order: a flight's mu, then the sleep's.
  struct Sleep {
    Mutex mu;
    Semaphore wake;
    std::size_t pending ABSL_GUARDED_BY(mu) = 0;  // registered flights not yet answered
    bool orphaned ABSL_GUARDED_BY(mu) = false;    // one of them lost its runner
    bool sleeping ABSL_GUARDED_BY(mu) = false;
  };
  struct Waiter {
    explicit Waiter(Answers& a) : answers(a) {}
    Answers& answers;  // where a publisher writes the answer of a key it waits for
    std::shared_ptr<Sleep> sleep;
  };

  struct Flight {
    Flight(Key k, Context c, std::function<void()> stop)
        : key(std::move(k)), ctx(std::move(c)), cancel(std::move(stop)) {}

    const Key key;
    const Context ctx;                   // RunOn: the call's own context
    const std::function<void()> cancel;  // RunOn: cancels `ctx` (idempotent); empty for RunHere
    Mutex mu;
    State state ABSL_GUARDED_BY(mu) = State::kRunning;
    // Callers that will take the answer: the waiting ones and, for RunHere, the runner.
    std::size_t waiters ABSL_GUARDED_BY(mu) = 0;
    // Registered waits: the caller and the index of this flight's key in its answers.
    std::vector<std::pair<Waiter*, std::size_t>> sleepers ABSL_GUARDED_BY(mu);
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

  // Runs the calls of keys[i], i in `which` (ascending), on this thread through `hook`, as
  // their runner: each answer is handed to the key's waiters and to answers[i] as it comes;
  // a key the hook never answers is handed on empty.
  template <class BatchHook>
  void RunBatch(const Context& ctx, std::span<const Key> keys, std::span<const std::size_t> which,
                const std::vector<FlightPtr>& flights, Answers& answers, BatchHook& hook) {
    // The keys, copied only when they are not all of them.
    std::vector<Key> copied;
    std::span<const Key> batch = keys;
    if (which.size() != keys.size()) {
      copied.reserve(which.size());
      for (std::size_t i : which) copied.push_back(keys[i]);
      batch = copied;
    }
    std::vector<bool> delivered(batch.size(), false);
    auto deliver = [&](std::size_t j, std::optional<Value> value) {
      if (j >= batch.size() || delivered[j]) return;
      delivered[j] = true;
      Publish(flights[which[j]], value, /*runner_waits=*/true);
      answers[which[j]] = std::move(value);
    };
    hook(ctx, batch, deliver);
    const std::optional<Value> none;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      if (!delivered[j]) Publish(flights[which[j]], none, /*runner_waits=*/true);
    }
  }

  // Waits for the flights `flights[i]`, i in `wanted`, until each is answered (into
  // answers[i]) or `ctx` ends (this caller then leaves those left). Flights that lose their
  // runner meanwhile are handed to `rerun` (as indexes), which runs them on this thread.
  template <class Rerun>
  void AwaitAll(const Context& ctx, const std::vector<FlightPtr>& flights, std::vector<std::size_t> wanted,
                Answers& answers, Rerun&& rerun) {
    Waiter waiter(answers);
    std::vector<std::size_t> registered, orphans;
    if (wanted.empty()) return;
    waiter.sleep = std::make_shared<Sleep>();
    Sleep& sleep = *waiter.sleep;
    while (!wanted.empty()) {
      registered.clear();
      orphans.clear();
      const bool live = !ctx.Done();
      for (std::size_t i : wanted) {
        Flight& f = *flights[i];
        MutexLock flock(f.mu);
        if (f.state == State::kDone) {
          answers[i] = f.value;
        } else if (f.state == State::kOrphaned && live) {
          f.state = State::kRunning;  // this caller runs it now, still one of its waiters
          orphans.push_back(i);
        } else if (live) {
          f.sleepers.emplace_back(&waiter, i);
          MutexLock wlock(sleep.mu);
          ++sleep.pending;
          registered.push_back(i);
        } else {
          flock.Unlock();
          Leave(flights[i]);
        }
      }
      if (!orphans.empty()) {
        reruns_.fetch_add(orphans.size(), std::memory_order_relaxed);
        rerun(std::span<const std::size_t>(orphans));
      }
      if (registered.empty()) break;
      if (orphans.empty()) {
        // A cancel posts too, so it ends the sleep at once.
        std::stop_callback on_cancel(ctx.StopToken(), [&sleep] { sleep.wake.Post(); });
        MutexLock wlock(sleep.mu);
        while (sleep.pending > 0 && !sleep.orphaned && !ctx.Done()) {
          sleep.sleeping = true;
          wlock.Unlock();
          sleep.wake.WaitUntil(ctx.DeadlineOr());
          wlock.Lock();
          sleep.sleeping = false;
        }
        // Every flight it waited for wrote its answer and let go of it: nothing to undo.
        if (sleep.pending == 0 && !sleep.orphaned) break;
      }
      // Off every flight again, then look at each anew: answered, left by its runner, or
      // (on this caller's end) left.
      wanted.clear();
      for (std::size_t i : registered) {
        Flight& f = *flights[i];
        MutexLock flock(f.mu);
        std::erase(f.sleepers, std::pair<Waiter*, std::size_t>(&waiter, i));
        if (f.state == State::kDone) {
          answers[i] = f.value;
        } else {
          wanted.push_back(i);
        }
      }
      MutexLock wlock(sleep.mu);
      sleep.pending = 0;
      sleep.orphaned = false;
    }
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
  // the waiters left to take the answer; they get a copy of `value` (none: no copy), which
  // stays with the caller.
  std::size_t Publish(const FlightPtr& flight, const std::optional<Value>& value, bool runner_waits) {
    // The sleeps to wake, signalled once no lock is held.
    std::vector<std::shared_ptr<Sleep>> wake;
    std::size_t left = 0;
    {
      MutexLock lock(mu_);
      MutexLock flock(flight->mu);
      if (runner_waits) --flight->waiters;
      const bool done = value || flight->waiters == 0 || !runner_waits;
      if (done) {
        flight->state = State::kDone;
        if (flight->waiters > 0) flight->value = value;
        Forget(flight);
      } else {
        flight->state = State::kOrphaned;
      }
      // The flight's state is settled and it is off the map: joiners need mu_ no longer.
      lock.Unlock();
      // A registered caller is alive while it is among the sleepers: it leaves them only
      // under the flight's lock, held here.
      for (auto [w, i] : flight->sleepers) {
        Sleep& sleep = *w->sleep;
        MutexLock wlock(sleep.mu);
        if (done) {
          w->answers[i] = flight->value;
          --sleep.pending;
        } else {
          sleep.orphaned = true;
        }
        if (sleep.sleeping && (sleep.pending == 0 || sleep.orphaned)) wake.push_back(w->sleep);
      }
      flight->sleepers.clear();
      left = flight->waiters;
    }
    for (const auto& sleep : wake) sleep->wake.Post();
    return left;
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
