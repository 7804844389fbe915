// Helpers of the gateway client tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

extern char** environ;

namespace morvath::zeebe::testing {

// Clears every ZEEBE_* variable for the test's lifetime and puts the old values back after.
class ZeebeEnv {
 public:
  ZeebeEnv() {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("ZEEBE_", 0) != 0) continue;
      auto eq = entry.find('=');
      saved_[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : saved_) unsetenv(name.c_str());
  }
  ~ZeebeEnv() {
    for (const auto& [name, value] : set_) unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set_[name] = value;
  }

 private:
  std::map<std::string, std::string> saved_;
  std::map<std::string, std::string> set_;
};

// Holds handlers until the test lets them go; counts how many run at once.
class Gate {
 public:
  // Called by a handler: waits for a permit.
  void Pass() {
    std::unique_lock lock(mu_);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || open_; });
    if (!open_) --permits_;
    --running_;
    cv_.notify_all();
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until exactly `n` handlers are held (up to `timeout`).
  bool WaitRunning(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == n; });
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int max_running_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

}  // namespace morvath::zeebe::testing
