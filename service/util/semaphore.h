// Semaphore: a counting semaphore over POSIX sem_t, for one thread's sleep that another
// thread ends.
//
// Why not std::counting_semaphore: libstdc++ 12 builds it on atomic waits whose timed form
// backs off in sleeps of up to 64 ms (a poll), and std::condition_variable costs a third
// futex call per wake-up (the mutex it re-takes is always marked contended). glibc's
// sem_post calls the kernel only when a thread sleeps on the semaphore, and sem_clockwait
// sleeps until a post or the deadline, with nothing in between.
//
// Thread-safe. Post may be called from any thread, also while or after the sleeper has
// left (hold the semaphore in shared ownership when the poster may outlive the sleeper).
#pragma once

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace morvath {

class Semaphore {
 public:
  Semaphore() { ::sem_init(&sem_, /*pshared=*/0, /*value=*/0); }
  ~Semaphore() { ::sem_destroy(&sem_); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one; wakes one sleeper if any.
  void Post() { ::sem_post(&sem_); }

  // Takes one, sleeping until there is one or `deadline` passes (steady clock). False when
  // the deadline passed first; a time_point::max() deadline waits without one.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      while (::sem_wait(&sem_) != 0) {
        if (errno != EINTR) return false;
      }
      return true;
    }
    const auto since_epoch = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec at{
        .tv_sec = static_cast<time_t>(secs.count()),
        .tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count())};
    while (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &at) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

 private:
  sem_t sem_;
};

}  // namespace morvath
