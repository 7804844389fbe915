// Tag value windows.
//
// Memory is the main cost of this store (one window per asset tag ever asked for, never
// evicted), so each window lives in one map node holding a compact key and the values
// inline. WindowKey is written here rather than using std::string because the usual
// keys ("asset123456|tag12", 17 to 23 chars) exceed std::string's 15-char inline
// buffer and would cost a second heap block each; StoredWindow keeps up to three values
// inline for the same reason.
#include "internal/app/config/tag_cache.h"

#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace morvath::app::config {
namespace {

// A window key: up to kInline bytes stored in place, longer keys in one heap block.
// Any bytes are allowed (the length is kept, not a terminator).
class WindowKey {
 public:
  static constexpr std::size_t kInline = 23;

  explicit WindowKey(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(bytes_, s.data(), s.size());
      bytes_[kInline] = static_cast<unsigned char>(s.size());
      return;
    }
    char* heap = new char[s.size()];
    std::memcpy(heap, s.data(), s.size());
    std::size_t size = s.size();
    std::memcpy(bytes_, &heap, sizeof heap);
    std::memcpy(bytes_ + sizeof heap, &size, sizeof size);
    bytes_[kInline] = kHeapTag;
  }
  WindowKey(const WindowKey& other) : WindowKey(other.view()) {}
  WindowKey(WindowKey&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[kInline] = 0;  // leaves `other` an empty inline key
  }
  WindowKey& operator=(WindowKey other) noexcept {
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~WindowKey() {
    if (OnHeap()) delete[] HeapData();
  }

  std::string_view view() const {
    if (!OnHeap()) return {reinterpret_cast<const char*>(bytes_), bytes_[kInline]};
    std::size_t size;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
    return {HeapData(), size};
  }

 private:
  static constexpr unsigned char kHeapTag = 0xFF;

  bool OnHeap() const { return bytes_[kInline] == kHeapTag; }
  char* HeapData() const {
    char* heap;
    std::memcpy(&heap, bytes_, sizeof heap);
    return heap;
  }

  // Inline: bytes [0, size) hold the key, byte kInline its size. On the heap: the
  // pointer, then the size, and kHeapTag in byte kInline.
  alignas(8) unsigned char bytes_[kInline + 1];
};
static_assert(sizeof(WindowKey) == 24);

// Hash and equality over a key's bytes (a WindowKey, or a std::string of the project
// level), usable with a string_view so that lookups build no key.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
  std::size_t operator()(const WindowKey& k) const { return (*this)(k.view()); }
};
struct KeyEq {
  using is_transparent = void;
  static std::string_view View(std::string_view s) { return s; }
  static std::string_view View(const WindowKey& k) { return k.view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return View(a) == View(b);
  }
};

// One stored window: up to three values in place, a longer list (which this system's
// writers never make, but the store accepts) in a heap vector.
class StoredWindow {
 public:
  explicit StoredWindow(Window&& values) { Assign(std::move(values)); }

  void Assign(Window&& values) {
    if (values.size() <= inline_.size()) {
      overflow_.reset();
      for (std::size_t i = 0; i < inline_.size(); ++i) {
        inline_[i] = i < values.size() ? std::move(values[i]) : Value();
      }
      size_ = static_cast<std::uint8_t>(values.size());
      return;
    }
    inline_.fill(Value());
    overflow_ = std::make_unique<Window>(std::move(values));
    size_ = 0;
  }

  // Appends `value`, first dropping the oldest value when `full` or more are held.
  void Append(const Value& value, std::size_t full) {
    if (overflow_) {
      if (overflow_->size() >= full) overflow_->erase(overflow_->begin());
      overflow_->push_back(value);
      return;
    }
    std::size_t size = size_;
    if (size >= full && size > 0) {
      std::move(inline_.begin() + 1, inline_.begin() + size, inline_.begin());
      --size;
    }
    if (size < inline_.size()) {
      inline_[size] = value;
      size_ = static_cast<std::uint8_t>(size + 1);
      return;
    }
    Window grown = Copy();  // a `full` above three: the values move to the heap
    grown.push_back(value);
    Assign(std::move(grown));
  }

  WindowView View() const {
    if (overflow_) return *overflow_;
    return WindowView(inline_.data(), size_);
  }
  Window Copy() const {
    WindowView view = View();
    return Window(view.begin(), view.end());
  }

 private:
  std::array<Value, 3> inline_;
  std::uint8_t size_ = 0;
  std::unique_ptr<Window> overflow_;
};

constexpr std::size_t kShardBits = 6;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

// One shard of a project's windows. Cache-line aligned so that the locks of
// neighbouring shards do not share a line.
struct alignas(64) Shard {
  // mu guards the following.
  mutable std::shared_mutex mu;
  absl::node_hash_map<WindowKey, StoredWindow, KeyHash, KeyEq> windows;
};

// The windows of one project.
struct ProjectWindows {
  std::array<Shard, kShards> shards;

  // A key's shard is chosen by its text up to the first "|" (the asset of "asset|tag"), so
  // that the windows of one asset share a shard and a live message's updates take one lock;
  // by the top bits of that text's hash, while the shard's own table indexes by the low bits
  // of the whole key's hash, so the two choices stay independent.
  static std::size_t ShardOf(std::string_view key) {
    return KeyHash{}(key.substr(0, key.find('|'))) >> (64 - kShardBits);
  }
  Shard& For(std::string_view key) { return shards[ShardOf(key)]; }
  const Shard& For(std::string_view key) const { return shards[ShardOf(key)]; }
};

// Runs `change` on the stored window of `key` while holding its shard exclusively, so that
// reading and rewriting it is one atomic update. False, without calling it, when there is no
// such project (null) or window.
template <class Change>
bool ChangeWindow(ProjectWindows* windows, std::string_view key, Change&& change) {
  if (windows == nullptr) return false;
  Shard& shard = windows->For(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.windows.find(key);
  if (it == shard.windows.end()) return false;
  change(it->second);
  return true;
}

}  // namespace

class TagValCache::Impl {
 public:
  const ProjectWindows* Find(std::string_view project) const {
    std::shared_lock lock(mu_);
    auto it = projects_.find(project);
    return it == projects_.end() ? nullptr : it->second.get();
  }
  ProjectWindows* Find(std::string_view project) {
    return const_cast<ProjectWindows*>(std::as_const(*this).Find(project));
  }

  // The project's windows, created when absent (insert-if-absent: two first stores of
  // one project at once end up in the same map).
  ProjectWindows& FindOrCreate(std::string_view project) {
    if (ProjectWindows* found = Find(project)) return *found;
    std::unique_lock lock(mu_);
    auto [it, inserted] = projects_.try_emplace(std::string(project));
    if (inserted) it->second = std::make_unique<ProjectWindows>();
    return *it->second;
  }

  std::size_t ProjectCount() const {
    std::shared_lock lock(mu_);
    return projects_.size();
  }

  template <class F>
  void ForEachProject(F&& f) const {
    std::shared_lock lock(mu_);
    for (const auto& [name, windows] : projects_) f(std::as_const(*windows));
  }
  template <class F>
  void ForEachProject(F&& f) {
    std::shared_lock lock(mu_);
    for (auto& [name, windows] : projects_) f(*windows);
  }

 private:
  // mu_ guards the following. Entries are only ever added, and each ProjectWindows
  // stays at its address until the cache is destroyed.
  mutable std::shared_mutex mu_;
  absl::node_hash_map<std::string, std::unique_ptr<ProjectWindows>, KeyHash, KeyEq> projects_;
};

TagValCache::TagValCache() : impl_(std::make_unique<Impl>()) {}
TagValCache::~TagValCache() = default;

void TagValCache::Store(std::string_view project, std::string_view key, Window val) {
  Shard& shard = impl_->FindOrCreate(project).For(key);
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.windows.try_emplace(key, std::move(val));
  if (!inserted) it->second.Assign(std::move(val));  // try_emplace left `val` untouched
}

std::optional<Window> TagValCache::Load(std::string_view project, std::string_view key) const {
  const ProjectWindows* windows = impl_->Find(project);
  if (windows == nullptr) return std::nullopt;
  const Shard& shard = windows->For(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.windows.find(key);
  if (it == shard.windows.end()) return std::nullopt;
  return it->second.Copy();
}

bool TagValCache::Update(std::string_view project, std::string_view key,
                         const std::function<Window(WindowView)>& build) {
  // `build` reads the stored values in place.
  return ChangeWindow(impl_->Find(project), key,
                      [&build](StoredWindow& stored) { stored.Assign(build(stored.View())); });
}

bool TagValCache::Append(std::string_view project, std::string_view key, const Value& value, std::size_t full) {
  return ChangeWindow(impl_->Find(project), key, [&](StoredWindow& stored) { stored.Append(value, full); });
}

std::size_t TagValCache::AppendEach(std::string_view project, std::string_view asset,
                                    std::span<const std::pair<std::string_view, Value>> values, std::size_t full) {
  ProjectWindows* windows = impl_->Find(project);  // once for all tags
  if (windows == nullptr || values.empty()) return 0;
  // Every "<asset>|<tag>" key has the shard of `asset` (the text up to the first "|" is
  // the same): up to kBatch keys, built and hashed beforehand, are looked up under one hold
  // of the shard's lock.
  Shard& shard = windows->For(asset);
  constexpr std::size_t kBatch = 16;
  std::array<std::string, kBatch> keys;
  std::array<std::size_t, kBatch> hashes;
  std::size_t appended = 0;
  for (std::size_t first = 0; first < values.size(); first += kBatch) {
    const std::size_t n = std::min(kBatch, values.size() - first);
    for (std::size_t i = 0; i < n; ++i) {
      keys[i].assign(asset).append("|").append(values[first + i].first);
      hashes[i] = KeyHash{}(keys[i]);
    }
    std::unique_lock lock(shard.mu);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = shard.windows.find(keys[i], hashes[i]);
      if (it == shard.windows.end()) continue;
      it->second.Append(values[first + i].second, full);
      ++appended;
    }
  }
  return appended;
}

Window TagValCache::StoreIfAbsent(std::string_view project, std::string_view key, Window val) {
  Shard& shard = impl_->FindOrCreate(project).For(key);
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.windows.try_emplace(key, std::move(val));
  return it->second.Copy();
}

std::size_t TagValCache::Clear() {
  std::size_t dropped = 0;
  impl_->ForEachProject([&](ProjectWindows& windows) {
    // The project map stays (entries are never removed); only its windows go.
    for (Shard& shard : windows.shards) {
      std::unique_lock lock(shard.mu);
      dropped += shard.windows.size();
      shard.windows.clear();
    }
  });
  return dropped;
}

std::size_t TagValCache::ProjectCount() const { return impl_->ProjectCount(); }

std::size_t TagValCache::WindowCount() const {
  std::size_t total = 0;
  impl_->ForEachProject([&](const ProjectWindows& windows) {
    for (const Shard& shard : windows.shards) {
      std::shared_lock lock(shard.mu);
      total += shard.windows.size();
    }
  });
  return total;
}

TagValCache& GlobalTagValCache() {
  // Never destroyed: tasks still running while the process exits may use it.
  static TagValCache* const cache = new TagValCache();
  return *cache;
}

void StoreWithProjectInterface(std::string_view projectName, std::string_view key, Window val, TagValCache& data) {
  data.Store(projectName, key, std::move(val));
}

std::optional<Window> LoadWithProject(std::string_view projectName, std::string_view key, const TagValCache& data) {
  return data.Load(projectName, key);
}

bool UpdateWithProject(std::string_view projectName, std::string_view key,
                       const std::function<Window(WindowView)>& build, TagValCache& data) {
  return data.Update(projectName, key, build);
}

bool AppendWithProject(std::string_view projectName, std::string_view key, const Value& value, std::size_t full,
                       TagValCache& data) {
  return data.Append(projectName, key, value, full);
}

Window StoreIfAbsentWithProject(std::string_view projectName, std::string_view key, Window val, TagValCache& data) {
  return data.StoreIfAbsent(projectName, key, std::move(val));
}

}  // namespace morvath::app::config
