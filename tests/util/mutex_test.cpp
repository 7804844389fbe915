// The annotated locks: a CondVar wait returns on a notification with the lock held again,
// WaitUntil reports a passed deadline, MutexLock lets go and takes the lock again inside
// its scope, and a WriterLock excludes others while a ReaderLock lets readers share. Also
// run under ThreadSanitizer.
#include "service/util/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace morvath {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take `mu` at this moment.
bool FreeForOthers(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set ABSL_GUARDED_BY(mu) = false;

  void Set() {
    MutexLock lock(mu);
    set = true;
    cv.NotifyAll();
  }
};

TEST(CondVar, WaitAndWaitUntilReturnOnANotificationWithTheLockHeld) {
  for (bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "WaitUntil" : "Wait");
    Flag flag;
    std::thread setter([&] { flag.Set(); });
    {
      MutexLock lock(flag.mu);
      if (with_deadline) {
        // A deadline far away: only the notification ends the wait.
        const auto far = std::chrono::steady_clock::now() + 1h;
        while (!flag.set && flag.cv.WaitUntil(lock, far)) {
        }
      } else {
        while (!flag.set) flag.cv.Wait(lock);
      }
      EXPECT_TRUE(flag.set);
      EXPECT_FALSE(FreeForOthers(flag.mu));  // held again after the wait
    }
    setter.join();
    EXPECT_TRUE(FreeForOthers(flag.mu));
  }
}

TEST(CondVar, WaitUntilAndWaitForReportAPassedDeadlineWithoutANotification) {
  Flag flag;
  MutexLock lock(flag.mu);
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  // Nobody notifies: a wait that returns true woke spuriously and waits again; the first
  // false comes once the deadline has passed.
  while (flag.cv.WaitUntil(lock, deadline)) {
  }
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(flag.cv.WaitFor(lock, 0ms));
  EXPECT_FALSE(flag.set);
  EXPECT_FALSE(FreeForOthers(flag.mu));
}

TEST(MutexLock, UnlockAndLockLetGoAndRetakeInsideTheScope) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();  // the scope ends with nothing held: the destructor lets go of nothing
  }
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(SharedMutex, ReadersShareAndAWriterExcludes) {
  SharedMutex mu;
  auto try_shared = [&mu] {
    return std::async(std::launch::async,
                      [&mu] {
                        if (!mu.try_lock_shared()) return false;
                        mu.unlock_shared();
                        return true;
                      })
        .get();
  };
  auto try_exclusive = [&mu] {
    return std::async(std::launch::async,
                      [&mu] {
                        if (!mu.try_lock()) return false;
                        mu.unlock();
                        return true;
                      })
        .get();
  };
  {
    ReaderLock reader(mu);
    EXPECT_TRUE(try_shared());
    EXPECT_FALSE(try_exclusive());
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(try_shared());
    EXPECT_FALSE(try_exclusive());
  }
  EXPECT_TRUE(try_exclusive());
}

}  // namespace
}  // namespace morvath
