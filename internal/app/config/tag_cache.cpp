// Tag value windows.
//
// Memory is the main cost of this store (one window per asset tag asked for), so a window
// is one 48-byte record: up to three doubles in place (the usual window: history values and
// numeric live values), the key in place when it has at most 23 bytes, and one byte saying
// which form each part takes. Records live in per-shard blocks and the shard's hash table
// holds 4-byte record numbers, so no window has an allocation, or an allocator header, of
// its own. Windows holding anything but double-precision numbers (or more than three
// values) keep an exact heap copy of their values instead; longer keys keep a heap copy of
// the key.
//
// The optional ceiling is a CLOCK (second chance) per shard: a job's read of a window sets
// the window's reference flag (a relaxed atomic store under the shared lock the read holds
// anyway); a new window stored while the store is at its ceiling first evicts one window,
// found by the shard's hand, which clears the flags it passes and takes the first window
// whose flag is clear.
#include "internal/app/config/tag_cache.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "service/util/mutex.h"

namespace morvath::app::config {
namespace {

std::size_t HashKey(std::string_view key) { return absl::Hash<std::string_view>{}(key); }

// True when `values` can be held as plain doubles and read back identical (kind included).
bool AllDoubles(WindowView values) {
  if (values.size() > 3) return false;
  return std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_number_float(); });
}

// One window and its key. Trivially copyable; the heap parts (a general window, a long key)
// are owned by the record and released by Release.
struct Record {
  static constexpr std::size_t kInlineKey = 23;
  static constexpr std::uint8_t kKeyMask = 0x1F;  // low 5 bits of meta: key length or a tag
  static constexpr std::uint8_t kHeapKey = 31;
  static constexpr std::uint8_t kFree = 30;
  static constexpr std::uint8_t kGeneral = 0x80;  // values_ holds a Window*
  static constexpr int kCountShift = 5;           // bits 5-6: number of inline doubles

  union {
    double nums[3];
    Window* general;
  } values;
  char key[kInlineKey];
  std::uint8_t meta;

  bool Free() const { return (meta & kKeyMask) == kFree; }
  bool General() const { return (meta & kGeneral) != 0; }
  std::size_t Count() const { return (meta >> kCountShift) & 3; }

  std::string_view Key() const {
    const std::uint8_t code = meta & kKeyMask;
    if (code != kHeapKey) return {key, code};
    const char* heap;
    std::size_t size;
    std::memcpy(&heap, key, sizeof heap);
    std::memcpy(&size, key + sizeof heap, sizeof size);
    return {heap, size};
  }

  void SetKey(std::string_view k) {
    if (k.size() <= kInlineKey) {
      std::memcpy(key, k.data(), k.size());
      meta = static_cast<std::uint8_t>(k.size());
      return;
    }
    char* heap = new char[k.size()];
    std::memcpy(heap, k.data(), k.size());
    const std::size_t size = k.size();
    std::memcpy(key, &heap, sizeof heap);
    std::memcpy(key + sizeof heap, &size, sizeof size);
    meta = kHeapKey;
  }

  // Replaces the values (the key stays).
  void SetValues(Window&& w) {
    DropValues();
    const std::uint8_t key_code = meta & kKeyMask;
    if (AllDoubles(w)) {
      for (std::size_t i = 0; i < w.size(); ++i) values.nums[i] = w[i].get<double>();
      meta = static_cast<std::uint8_t>(key_code | (w.size() << kCountShift));
      return;
    }
    values.general = new Window(std::move(w));
    meta = static_cast<std::uint8_t>(key_code | kGeneral);
  }

  // Appends `v`, first dropping the oldest value when `full` or more are held.
  void Append(const Value& v, std::size_t full) {
    if (!General()) {
      std::size_t n = Count();
      if (v.is_number_float() && (n < 3 || full <= 3)) {
        if (n >= full && n > 0) {
          std::memmove(values.nums, values.nums + 1, (n - 1) * sizeof(double));
          --n;
        }
        if (n < 3) {
          values.nums[n] = v.get<double>();
          meta = static_cast<std::uint8_t>((meta & kKeyMask) | ((n + 1) << kCountShift));
          return;
        }
      }
    }
    Window w = Copy();
    if (w.size() >= full && !w.empty()) w.erase(w.begin());
    w.push_back(v);
    SetValues(std::move(w));  // back to doubles in place when the window allows it
  }

  Window Copy() const {
    if (General()) return *values.general;
    Window w;
    w.reserve(Count());
    for (std::size_t i = 0; i < Count(); ++i) w.emplace_back(values.nums[i]);
    return w;
  }

  void DropValues() {
    if (General()) delete values.general;
    meta &= kKeyMask;
  }

  void Release() {
    DropValues();
    if ((meta & kKeyMask) == kHeapKey) delete[] Key().data();
    meta = kFree;
  }
};
static_assert(sizeof(Record) == 48);
static_assert(std::is_trivially_copyable_v<Record>);

// The records of one shard, numbered from 0; a record keeps its address until Reset. Blocks
// double in size (16, 32, 64, ... records) so that a small shard costs little and a large
// one has few blocks; a block's memory is touched only as its records come into use. Each
// record has a reference flag beside it (set by reads under a shared lock, so atomic).
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { Reset(); }

  Record& At(std::uint32_t i) const {
    auto [b, off] = Locate(i);
    return reinterpret_cast<Record*>(blocks_[b])[off];
  }
  std::atomic<std::uint8_t>& Ref(std::uint32_t i) const {
    auto [b, off] = Locate(i);
    return reinterpret_cast<std::atomic<std::uint8_t>*>(blocks_[b] + BlockRecords(b) * sizeof(Record))[off];
  }

  // A free record (its flag clear), reusing a released one first.
  std::uint32_t Take() {
    if (!free_.empty()) {
      const std::uint32_t i = free_.back();
      free_.pop_back();
      Ref(i).store(0, std::memory_order_relaxed);
      return i;
    }
    const std::uint32_t i = used_++;
    auto [b, off] = Locate(i);
    if (off == 0) {
      const std::size_t n = BlockRecords(b);
      // calloc: the flags start clear, and untouched pages of a large block stay unbacked.
      blocks_[b] = static_cast<unsigned char*>(std::calloc(n, sizeof(Record) + 1));
      if (blocks_[b] == nullptr) throw std::bad_alloc();
    }
    new (&Ref(i)) std::atomic<std::uint8_t>(0);
    return i;
  }
  void Give(std::uint32_t i) {
    At(i).Release();
    free_.push_back(i);
  }

  // Records handed out so far (live or free); live ones are those not Free().
  std::uint32_t Used() const { return used_; }

  // Releases every record and block.
  void Reset() {
    for (std::uint32_t i = 0; i < used_; ++i) {
      if (!At(i).Free()) At(i).Release();
    }
    for (unsigned char*& block : blocks_) {
      std::free(block);
      block = nullptr;
    }
    used_ = 0;
    free_.clear();
    free_.shrink_to_fit();
  }

 private:
  static constexpr std::size_t kFirstBlock = 16;
  static std::size_t BlockRecords(std::size_t b) { return kFirstBlock << b; }
  // Block b holds records [16 * (2^b - 1), 16 * (2^(b+1) - 1)).
  static std::pair<std::size_t, std::size_t> Locate(std::uint32_t i) {
    const std::size_t q = i / kFirstBlock + 1;
    const std::size_t b = std::bit_width(q) - 1;
    return {b, i - kFirstBlock * ((std::size_t{1} << b) - 1)};
  }

  std::array<unsigned char*, 29> blocks_{};
  std::uint32_t used_ = 0;
  std::vector<std::uint32_t> free_;
};

// Hash and equality of record numbers by their records' keys, usable with a string_view so
// that lookups build no key.
struct RecordHash {
  using is_transparent = void;
  const Arena* arena;
  std::size_t operator()(std::string_view k) const { return HashKey(k); }
  std::size_t operator()(std::uint32_t i) const { return HashKey(arena->At(i).Key()); }
};
struct RecordEq {
  using is_transparent = void;
  const Arena* arena;
  std::string_view View(std::string_view k) const { return k; }
  std::string_view View(std::uint32_t i) const { return arena->At(i).Key(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return View(a) == View(b);
  }
};
using Index = absl::flat_hash_set<std::uint32_t, RecordHash, RecordEq>;

// Hash and equality of project names, usable with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return HashKey(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

constexpr std::size_t kShardBits = 6;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

// One shard of a project's windows. Cache-line aligned so that the locks of neighbouring
// shards do not share a line.
struct alignas(64) Shard {
  Shard() : index(0, RecordHash{&arena}, RecordEq{&arena}) {}

  mutable SharedMutex mu;
  Arena arena ABSL_GUARDED_BY(mu);
  Index index ABSL_GUARDED_BY(mu);
  std::uint32_t hand ABSL_GUARDED_BY(mu) = 0;  // the CLOCK's next record

  std::size_t Size() const ABSL_SHARED_LOCKS_REQUIRED(mu) { return index.size(); }

  const Record* Find(std::string_view key) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &arena.At(*it);
  }
  Record* Find(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &arena.At(*it);
  }
  // Marks the window read (the CLOCK gives it a second chance). Written only when clear, so
  // repeated reads of a hot window do not keep dirtying its line.
  void Touch(std::uint32_t i) const ABSL_SHARED_LOCKS_REQUIRED(mu) {
    std::atomic<std::uint8_t>& ref = arena.Ref(i);
    if (ref.load(std::memory_order_relaxed) == 0) ref.store(1, std::memory_order_relaxed);
  }

  // The window under `key`, creating an empty one when absent.
  Record& FindOrInsert(std::string_view key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = index.lazy_emplace(key, [&](const Index::constructor& ctor) {
      mu.AssertHeld();  // runs inside lazy_emplace, under this function's hold
      const std::uint32_t i = arena.Take();
      Record& r = arena.At(i);
      r.SetKey(key);
      r.values.nums[0] = 0;
      ctor(i);
    });
    return arena.At(*it);
  }

  // Evicts one window: the first at or after the hand whose flag is clear, clearing the
  // flags passed on the way (so it ends within two turns). The shard must hold a window.
  void EvictOne() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const std::uint32_t used = arena.Used();
    for (;;) {
      if (hand >= used) hand = 0;
      const std::uint32_t i = hand++;
      Record& r = arena.At(i);
      if (r.Free()) continue;
      std::atomic<std::uint8_t>& ref = arena.Ref(i);
      if (ref.load(std::memory_order_relaxed) != 0) {
        ref.store(0, std::memory_order_relaxed);
        continue;
      }
      index.erase(r.Key());
      arena.Give(i);
      return;
    }
  }

  std::size_t Clear() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const std::size_t dropped = index.size();
    index = Index(0, RecordHash{&arena}, RecordEq{&arena});
    arena.Reset();
    hand = 0;
    return dropped;
  }
};

// The windows of one project. Projects form a list (newest first) that is only ever
// prepended to, so it can be walked without a lock.
struct ProjectWindows {
  std::array<Shard, kShards> shards;
  ProjectWindows* next = nullptr;  // set before the project is published, then constant

  // A key's shard is chosen by its text up to the first "|" (the asset of "asset|tag"), so
  // that the windows of one asset share a shard and a live message's updates take one lock;
  // by the top bits of that text's hash, while the shard's own table indexes by the low bits
  // of the whole key's hash, so the two choices stay independent.
  static std::size_t ShardOf(std::string_view key) {
    return HashKey(key.substr(0, key.find('|'))) >> (64 - kShardBits);
  }
  Shard& For(std::string_view key) { return shards[ShardOf(key)]; }
  const Shard& For(std::string_view key) const { return shards[ShardOf(key)]; }
};

}  // namespace

class TagValCache::Impl {
 public:
  const ProjectWindows* Find(std::string_view project) const {
    ReaderLock lock(mu_);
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
    WriterLock lock(mu_);
    auto [it, inserted] = projects_.try_emplace(std::string(project));
    if (inserted) {
      it->second = std::make_unique<ProjectWindows>();
      it->second->next = head_.load(std::memory_order_relaxed);
      head_.store(it->second.get(), std::memory_order_release);
      project_count_.fetch_add(1, std::memory_order_relaxed);
    }
    return *it->second;
  }

  std::size_t ProjectCount() const {
    ReaderLock lock(mu_);
    return projects_.size();
  }

  template <class F>
  void ForEachProject(F&& f) const {
    for (const ProjectWindows* p = head_.load(std::memory_order_acquire); p != nullptr; p = p->next) f(*p);
  }
  template <class F>
  void ForEachProject(F&& f) {
    for (ProjectWindows* p = head_.load(std::memory_order_acquire); p != nullptr; p = p->next) f(*p);
  }

  // Stores `val` under `key` in `shard` when absent (making room under the ceiling first),
  // or, when `replace`, over the present window. Returns the window.
  Record& Put(Shard& shard, std::string_view key, Window&& val, bool replace) ABSL_EXCLUSIVE_LOCKS_REQUIRED(shard.mu) {
    if (Record* found = shard.Find(key)) {
      if (replace) found->SetValues(std::move(val));
      return *found;
    }
    MakeRoom(shard);
    Record& r = shard.FindOrInsert(key);
    r.SetValues(std::move(val));
    count_.fetch_add(1, std::memory_order_relaxed);
    return r;
  }

  std::size_t Clear() {
    std::size_t dropped = 0;
    ForEachProject([&](ProjectWindows& windows) {
      // The project map stays (entries are never removed); only its windows go.
      for (Shard& shard : windows.shards) {
        WriterLock lock(shard.mu);
        const std::size_t n = shard.Clear();
        count_.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        dropped += n;
      }
    });
    return dropped;
  }

  std::atomic<std::size_t> max_{0};
  std::atomic<std::uint64_t> evictions_{0};

 private:
  // Called before a new window goes into `own`: at the ceiling, evicts one window (two when
  // an earlier insert left the store above it, so that an overshoot drains).
  void MakeRoom(Shard& own) ABSL_EXCLUSIVE_LOCKS_REQUIRED(own.mu) {
    const std::size_t max = max_.load(std::memory_order_relaxed);
    if (max == 0) return;
    for (int i = 0; i < 2; ++i) {
      if (count_.load(std::memory_order_relaxed) < static_cast<std::int64_t>(max)) return;
      if (!EvictFor(own)) return;
      count_.fetch_sub(1, std::memory_order_relaxed);
      evictions_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Evicts one window for an insert into `own`: from `own` when it holds at least half the
  // average shard's windows; otherwise (a small project's shard must not pay for a large
  // one) from the first shard elsewhere that does and whose lock is free at once (try_lock:
  // `own` is held, and waiting for a second shard could deadlock). False when no window
  // could be evicted.
  bool EvictFor(Shard& own) ABSL_EXCLUSIVE_LOCKS_REQUIRED(own.mu) {
    const std::size_t shards = std::max<std::size_t>(1, project_count_.load(std::memory_order_relaxed) * kShards);
    const std::size_t half_average = static_cast<std::size_t>(count_.load(std::memory_order_relaxed)) / shards / 2;
    if (own.Size() > 0 && own.Size() >= half_average) {
      own.EvictOne();
      return true;
    }
    const std::size_t start = hand_.fetch_add(1, std::memory_order_relaxed);
    bool evicted = false;
    for (ProjectWindows* p = head_.load(std::memory_order_acquire); p != nullptr && !evicted; p = p->next) {
      for (std::size_t j = 0; j < kShards && !evicted; ++j) {
        Shard& other = p->shards[(start + j) % kShards];
        if (&other == &own || !other.mu.try_lock()) continue;
        if (other.Size() > 0 && other.Size() >= half_average) {
          other.EvictOne();
          evicted = true;
        }
        other.mu.unlock();
      }
    }
    if (evicted) return true;
    if (own.Size() == 0) return false;
    own.EvictOne();
    return true;
  }

  mutable SharedMutex mu_;
  // Entries are only ever added, and each ProjectWindows stays at its address until the
  // cache is destroyed.
  absl::flat_hash_map<std::string, std::unique_ptr<ProjectWindows>, NameHash, NameEq> projects_ ABSL_GUARDED_BY(mu_);
  std::atomic<ProjectWindows*> head_{nullptr};
  std::atomic<std::size_t> project_count_{0};
  std::atomic<std::int64_t> count_{0};  // windows held, over all projects
  std::atomic<std::size_t> hand_{0};    // where the search for a victim elsewhere starts
};

TagValCache::TagValCache() : impl_(std::make_unique<Impl>()) {}
TagValCache::TagValCache(std::size_t max_windows) : TagValCache() { SetMaxWindows(max_windows); }
TagValCache::~TagValCache() = default;

void TagValCache::SetMaxWindows(std::size_t max_windows) { impl_->max_.store(max_windows, std::memory_order_relaxed); }
std::size_t TagValCache::MaxWindows() const { return impl_->max_.load(std::memory_order_relaxed); }
std::uint64_t TagValCache::Evictions() const { return impl_->evictions_.load(std::memory_order_relaxed); }

void TagValCache::Store(std::string_view project, std::string_view key, Window val) {
  Shard& shard = impl_->FindOrCreate(project).For(key);
  WriterLock lock(shard.mu);
  impl_->Put(shard, key, std::move(val), /*replace=*/true);
}

std::optional<Window> TagValCache::Load(std::string_view project, std::string_view key) const {
  const ProjectWindows* windows = impl_->Find(project);
  if (windows == nullptr) return std::nullopt;
  const Shard& shard = windows->For(key);
  ReaderLock lock(shard.mu);
  auto it = shard.index.find(key);
  if (it == shard.index.end()) return std::nullopt;
  const Record& r = shard.arena.At(*it);
  shard.Touch(*it);
  return r.Copy();
}

bool TagValCache::Update(std::string_view project, std::string_view key,
                         const std::function<Window(WindowView)>& build) {
  ProjectWindows* windows = impl_->Find(project);
  if (windows == nullptr) return false;
  Shard& shard = windows->For(key);
  WriterLock lock(shard.mu);
  Record* r = shard.Find(key);
  if (r == nullptr) return false;
  if (r->General()) {
    r->SetValues(build(*r->values.general));
    return true;
  }
  std::array<Value, 3> current;  // `build` reads the doubles as values
  for (std::size_t i = 0; i < r->Count(); ++i) current[i] = r->values.nums[i];
  r->SetValues(build(WindowView(current.data(), r->Count())));
  return true;
}

bool TagValCache::Append(std::string_view project, std::string_view key, const Value& value, std::size_t full) {
  ProjectWindows* windows = impl_->Find(project);
  if (windows == nullptr) return false;
  Shard& shard = windows->For(key);
  WriterLock lock(shard.mu);
  Record* r = shard.Find(key);
  if (r == nullptr) return false;
  r->Append(value, full);
  return true;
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
      hashes[i] = HashKey(keys[i]);
    }
    WriterLock lock(shard.mu);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = shard.index.find(std::string_view(keys[i]), hashes[i]);
      if (it == shard.index.end()) continue;
      shard.arena.At(*it).Append(values[first + i].second, full);
      ++appended;
    }
  }
  return appended;
}

Window TagValCache::StoreIfAbsent(std::string_view project, std::string_view key, Window val) {
  Shard& shard = impl_->FindOrCreate(project).For(key);
  WriterLock lock(shard.mu);
  if (auto it = shard.index.find(key); it != shard.index.end()) {
    shard.Touch(*it);  // the caller reads the window it finds
    return shard.arena.At(*it).Copy();
  }
  return impl_->Put(shard, key, std::move(val), /*replace=*/false).Copy();
}

std::size_t TagValCache::Clear() { return impl_->Clear(); }

std::size_t TagValCache::ProjectCount() const { return impl_->ProjectCount(); }

std::size_t TagValCache::WindowCount() const {
  std::size_t total = 0;
  impl_->ForEachProject([&](const ProjectWindows& windows) {
    for (const Shard& shard : windows.shards) {
      ReaderLock lock(shard.mu);
      total += shard.Size();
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
