// The memory back-end of the window store (memory_store.h).
#include "internal/app/windows/memory_store.h"

#include <string>
#include <utility>

namespace morvath::app::windows {

MemoryStore::MemoryStore(std::shared_ptr<config::TagValCache> windows) : windows_(std::move(windows)) {}

std::vector<TagWindow> MemoryStore::ReadOrClaim(const Context& /*ctx*/, std::string_view project,
                                                std::span<const WindowTag> tags) {
  std::vector<TagWindow> found(tags.size());
  std::string key;  // one buffer for every "asset|tag" key of the call
  for (std::size_t i = 0; i < tags.size(); ++i) {
    key.assign(tags[i].asset).append("|").append(tags[i].tag);
    if (auto window = windows_->Load(project, key)) {
      found[i].found = Found::kWindow;
      found[i].window = std::move(*window);
    } else {
      found[i].found = Found::kMiss;
    }
  }
  return found;
}

TagWindow MemoryStore::WaitFilled(const Context& ctx, std::string_view project, const WindowTag& tag) {
  return std::move(ReadOrClaim(ctx, project, std::span<const WindowTag>(&tag, 1)).front());
}

Window MemoryStore::Complete(const Context& /*ctx*/, std::string_view project, const WindowTag& tag,
                             const std::string& /*claim*/, std::span<const Row> rows) {
  // The rows come newest first; windows keep the oldest first.
  Window fetched;
  fetched.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) fetched.push_back(it->value);
  // While live data is stopped no window is kept: it would not move.
  if (live_down_.load()) return fetched;
  std::string key;
  key.reserve(tag.asset.size() + 1 + tag.tag.size());
  key.append(tag.asset).append("|").append(tag.tag);
  return config::StoreIfAbsentWithProject(project, key, std::move(fetched), *windows_);
}

std::size_t MemoryStore::Apply(std::string_view project, std::string_view asset, int64_t /*time*/,
                               std::span<const std::pair<std::string_view, Value>> values) {
  return windows_->AppendEach(project, asset, values, kWindowSize);
}

std::optional<std::size_t> MemoryStore::OnLiveDataState(bool consuming, std::string_view /*reason*/) {
  if (!consuming) {
    live_down_ = true;
    return windows_->Clear();
  }
  // A job that looked its window up before the loss may have stored it since: drop those
  // too, then let jobs store windows again.
  const std::size_t late = windows_->Clear();
  live_down_ = false;
  return late;
}

}  // namespace morvath::app::windows
