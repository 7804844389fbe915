// The memory back-end of the window store (window_store.h): one process's windows in a
// TagValCache, kept as they have always been. Nothing is shared and nothing is claimed: a
// miss is looked up by every job that has it (concurrent jobs share the lookup itself,
// lookup_batch.h) and the first window stored wins.
#pragma once

#include <atomic>
#include <memory>

#include "internal/app/config/tag_cache.h"
#include "internal/app/windows/window_store.h"

namespace morvath::app::windows {

// The live windows keep this many values.
inline constexpr std::size_t kWindowSize = 3;

class MemoryStore final : public WindowStore {
 public:
  // `windows` must not be null.
  explicit MemoryStore(std::shared_ptr<config::TagValCache> windows);

  std::string_view Name() const override { return "memory"; }
  // The window, or kMiss with an empty claim.
  std::vector<TagWindow> ReadOrClaim(const Context& ctx, std::string_view project,
                                     std::span<const WindowTag> tags) override;
  // Never waits: the window, or kMiss.
  TagWindow WaitFilled(const Context& ctx, std::string_view project, const WindowTag& tag) override;
  // Stores the rows' window unless a window exists (it wins: no live value is overwritten)
  // or live data is stopped (then the rows' own window, kept nowhere).
  Window Complete(const Context& ctx, std::string_view project, const WindowTag& tag, const std::string& claim,
                  std::span<const Row> rows) override;
  void Release(const Context&, std::string_view, const WindowTag&, const std::string&) override {}
  // TagValCache::AppendEach; the time is not read (values land in arrival order).
  std::size_t Apply(std::string_view project, std::string_view asset, int64_t time,
                    std::span<const std::pair<std::string_view, Value>> values) override;
  // Stopped: drops every window and keeps none until live data resumes. Resumed: drops the
  // windows jobs stored meanwhile from lookups made before the loss, then keeps them again.
  // Returns the windows dropped.
  std::optional<std::size_t> OnLiveDataState(bool consuming, std::string_view reason) override;

  config::TagValCache& Windows() const { return *windows_; }

 private:
  const std::shared_ptr<config::TagValCache> windows_;
  std::atomic<bool> live_down_{false};
};

}  // namespace morvath::app::windows
