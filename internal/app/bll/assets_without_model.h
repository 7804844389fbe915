// The assets recently found without a model: a live message of one of them is dropped as
// no_model without reading the stores again, so a stream of messages of an asset no store
// knows costs the stores one read per asset per `keep` (10 s), not one per message.
//
// Bounded: at most `capacity` assets (project, asset) are remembered. Every entry lives
// `keep` from when it was remembered, so the oldest entry is also the first to expire;
// when the memory is full, the oldest entry leaves first. Asset ids come from broker
// topics: a flood of distinct ids turns the memory over, it never grows beyond `capacity`
// (about 0.1 KB + the ids' length per entry).
//
// Thread-safe: Remember and Remembered may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/util/mutex.h"

namespace morvath::app::bll {

class AssetsWithoutModel {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity` 0 remembers nothing. `now` null: Clock::now.
  AssetsWithoutModel(std::size_t capacity, std::chrono::milliseconds keep, std::function<Clock::time_point()> now)
      : capacity_(capacity), keep_(keep), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

  void Remember(std::string_view project, std::string_view asset) {
    if (capacity_ == 0) return;
    std::string key = Key(project, asset);
    const Clock::time_point until = now_() + keep_;
    MutexLock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    while (index_.size() >= capacity_) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{key, until});
    index_.emplace(std::move(key), std::prev(order_.end()));
  }

  // True while the asset is remembered (an expired entry is forgotten here).
  bool Remembered(std::string_view project, std::string_view asset) {
    if (capacity_ == 0) return false;
    const std::string key = Key(project, asset);
    const Clock::time_point now = now_();
    MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    if (now < it->second->until) return true;
    order_.erase(it->second);
    index_.erase(it);
    return false;
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return index_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string key;
    Clock::time_point until;
  };
  static std::string Key(std::string_view project, std::string_view asset) {
    std::string key;
    key.reserve(project.size() + 1 + asset.size());
    key.append(project).push_back('\0');
    key.append(asset);
    return key;
  }

  const std::size_t capacity_;
  const std::chrono::milliseconds keep_;
  const std::function<Clock::time_point()> now_;
  mutable Mutex mu_;
  std::list<Entry> order_ ABSL_GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ ABSL_GUARDED_BY(mu_);
};

}  // namespace morvath::app::bll
