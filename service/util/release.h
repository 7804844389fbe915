// Release functions: what a component constructor hands back to take the component down.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace morvath {

// Releases what was built. Idempotent, never fails (failures inside are logged).
using ReleaseFunc = std::function<void()>;

// A component together with its release function, as returned by the New… factories.
template <class T>
struct Built {
  T component;
  ReleaseFunc release;
};

// Wraps `fn` so that only its first call runs it; later calls (from any thread) do nothing.
inline ReleaseFunc Once(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    if (!done->exchange(true) && fn) fn();
  };
}

}  // namespace morvath
