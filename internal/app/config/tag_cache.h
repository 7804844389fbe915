// Tag value windows: the last values of each asset tag, per project, in memory.
//
// A two-level map: project id -> (window key "asset|tag" -> window). A window holds at
// most three values, oldest first. Readers get their own copy; writers change a window
// under its shard's exclusive lock: Store and Update replace it, Append and AppendEach add
// a value in place (dropping the oldest of a full window). Windows are removed all at once
// by Clear (when the live data that keeps them current is lost) and, under a ceiling, one
// by one by eviction.
//
// Thread-safe: any number of tasks read and write at once; reads of different keys do
// not serialise on one lock. Update and StoreIfAbsent are atomic per window key, so two
// concurrent updates of one window never lose a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "service/util/json/json.h"

namespace morvath::app::config {

using Window = std::vector<Value>;
// The stored values of a window, read in place (valid only while `build` runs).
using WindowView = std::span<const Value>;

// The two-level window store. The process uses one (GlobalTagValCache); tests and
// benchmarks may build their own. Neither copied nor moved; all methods are thread-safe.
//
// Lookups take a shared lock on the project level and a shared lock on one of 64
// shards of the project's windows, so readers of different (or the same) keys run in
// parallel; a writer holds one shard exclusively. The windows of one asset (keys
// "asset|tag") share a shard. Project maps are created on first
// store and never removed, so they outlive every call.
//
// Ceiling (max_windows; 0 means none): when a new window would take the store past it,
// one window is evicted first, chosen by a CLOCK (second chance) per shard: Load, and
// StoreIfAbsent finding a window, mark it read; the shard's hand clears the marks it passes
// and evicts the first window not read since it last passed (so a window read after the
// previous turn of the hand survives the next one). Windows are only ever marked by those
// reads: live appends (Append, AppendEach, Update) and Store do not keep a window. The
// victim comes from the inserting shard, unless that shard holds less than half the
// average shard's windows (a small project's shard), then from another shard whose lock
// is free at once. Guarantees: the count check, the eviction and the insert happen under
// the inserting shard's lock, so the store passes the ceiling only by concurrent inserts
// into different shards, by at most one window per shard (64 shards per project) and
// briefly: each later insert evicts up to two windows while the store is above the
// ceiling. An evicted window is absent, as if never stored; eviction happens under the
// victim's shard lock like any write, so no update of a window that stays is lost.
class TagValCache {
 public:
  TagValCache();
  explicit TagValCache(std::size_t max_windows);
  ~TagValCache();
  TagValCache(const TagValCache&) = delete;
  TagValCache& operator=(const TagValCache&) = delete;

  void Store(std::string_view project, std::string_view key, Window val);
  std::optional<Window> Load(std::string_view project, std::string_view key) const;
  // `build` runs under the window's shard lock: it must not call back into this cache.
  bool Update(std::string_view project, std::string_view key, const std::function<Window(WindowView)>& build);
  Window StoreIfAbsent(std::string_view project, std::string_view key, Window val);
  // Appends `value` to an existing window, first dropping its oldest value when it holds
  // `full` values or more (so a window never grows past `full` by appending). Atomic per key
  // like Update, and without building a new window. False, and nothing changes, when there
  // is no window under `key`.
  bool Append(std::string_view project, std::string_view key, const Value& value, std::size_t full);
  // Append of each (tag, value) of `values` to the window "<asset>|<tag>" (each window
  // updated atomically on its own; tags without a window are skipped). Returns how many
  // windows took a value.
  std::size_t AppendEach(std::string_view project, std::string_view asset,
                         std::span<const std::pair<std::string_view, Value>> values, std::size_t full);

  // Drops every window of every project (shard by shard: a concurrent store may land in a
  // shard already cleared); returns how many were dropped.
  std::size_t Clear();

  // Counts (each takes every lock in turn; for tests, benchmarks and diagnostics).
  std::size_t ProjectCount() const;
  std::size_t WindowCount() const;

  // The ceiling on the number of windows over all projects; 0: none. Set by the assembly
  // before use; a lowered ceiling is reached by the evictions of later inserts.
  void SetMaxWindows(std::size_t max_windows);
  std::size_t MaxWindows() const;
  // Windows evicted under the ceiling so far (Clear's drops are not counted).
  std::uint64_t Evictions() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The one process-wide store, created empty at first use.
TagValCache& GlobalTagValCache();

// Stores `val` under `key` in `projectName`'s map, replacing any earlier window.
void StoreWithProjectInterface(std::string_view projectName, std::string_view key, Window val, TagValCache& data);

// A copy of the window under `key`, or nullopt when the project or key has none.
std::optional<Window> LoadWithProject(std::string_view projectName, std::string_view key, const TagValCache& data);

// Atomically replaces an existing window by `build(current)`. Returns false, and calls
// nothing, when there is no window under `key` (an update never creates a window).
// `build` runs while the window's shard is locked: it must not call into `data`.
bool UpdateWithProject(std::string_view projectName, std::string_view key,
                       const std::function<Window(WindowView)>& build, TagValCache& data);

// TagValCache::Append on `data`.
bool AppendWithProject(std::string_view projectName, std::string_view key, const Value& value, std::size_t full,
                       TagValCache& data);

// Stores `val` only when no window exists under `key`; returns the window that is
// stored afterwards (the existing one, or `val`).
Window StoreIfAbsentWithProject(std::string_view projectName, std::string_view key, Window val, TagValCache& data);

}  // namespace morvath::app::config
