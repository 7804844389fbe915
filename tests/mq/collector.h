// Test helper: a thread-safe record of the messages a subscriber received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/mq/mq.h"

namespace morvath::mq::testing {

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Collector {
 public:
  Handler AsHandler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
      std::lock_guard lock(mu_);
      got_.push_back({topic, parts, std::string(payload)});
      cv_.notify_all();
    };
  }
  // Waits until `n` messages are in (or a generous safety limit passes) and returns them.
  std::vector<Received> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return got_;
  }
  // Waits for a message whose payload is `payload`; true when it arrived.
  bool WaitForPayload(std::string_view payload) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& r : got_) {
        if (r.payload == payload) return true;
      }
      return false;
    });
  }
  std::vector<Received> Snapshot() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

}  // namespace morvath::mq::testing
