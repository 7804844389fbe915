// Tag value windows: the last values of each asset tag, per project, in memory.
//
// A two-level map: project id -> (window key "asset|tag" -> window). A window holds at
// most three values, oldest first. Stored windows are never changed in place: readers
// get their own copy, writers replace the whole window. Nothing is ever removed.
//
// Thread-safe: any number of tasks read and write at once; reads of different keys do
// not serialise on one lock. Update and StoreIfAbsent are atomic per window key, so two
// concurrent updates of one window never lose a value.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"

namespace morvath::app::config {

using Window = std::vector<Value>;

class TagValCache;

// The one process-wide store, created empty at first use.
TagValCache& GlobalTagValCache();

// Stores `val` under `key` in `projectName`'s map, replacing any earlier window.
void StoreWithProjectInterface(std::string_view projectName, std::string_view key, Window val, TagValCache& data);

// A copy of the window under `key`, or nullopt when the project or key has none.
std::optional<Window> LoadWithProject(std::string_view projectName, std::string_view key, const TagValCache& data);

// Atomically replaces an existing window by `build(current)`. Returns false, and calls
// nothing, when there is no window under `key` (an update never creates a window).
bool UpdateWithProject(std::string_view projectName, std::string_view key,
                       const std::function<Window(const Window&)>& build, TagValCache& data);

// Stores `val` only when no window exists under `key`; returns the window that is
// stored afterwards (the existing one, or `val`).
Window StoreIfAbsentWithProject(std::string_view projectName, std::string_view key, Window val, TagValCache& data);

}  // namespace morvath::app::config
