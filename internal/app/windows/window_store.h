// The window store: where jobs read and fill the windows of their tags, and where live
// data applies its values. Two back-ends:
//   - memory (memory_store.h): one process's windows in TagValCache (tag_cache.h), as
//     they have always been kept; no claims, nothing shared;
//   - Redis (redis_store.h): the windows of a fleet, shared by every instance and ordered
//     by the values' times (docs/fleet.md).
//
// A job reads its tags' windows at once (ReadOrClaim). A tag found is answered from its
// window. A tag missed is looked up in history and completed (Complete) or, when the
// lookup fails or nobody waits for it any more, released (Release). A tag whose fill is
// under way elsewhere is waited for (WaitFilled). A tag the store cannot keep now is looked
// up and answered from its rows, and nothing is kept.
//
// Thread-safe: every method may be called from any thread at once. Every call that may
// wait on the network runs under its caller's context and ends with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/config/tag_cache.h"
#include "service/util/context.h"
#include "service/util/json/json.h"

namespace morvath::app::windows {

// A window, oldest first, at most three values (what jobs pick positions from).
using Window = config::Window;

// One history row as a fill takes it: the value and its time in milliseconds since the
// epoch (0: not known; a store that orders by time then keeps nothing of the fill and
// answers from the rows).
struct Row {
  Value value;
  int64_t ms = 0;
};

// One tag of a call, by view: the texts belong to the caller and must outlive the call.
struct WindowTag {
  std::string_view asset;
  std::string_view tag;
};

enum class Found {
  kWindow,   // `window` is the tag's window: answer from it
  kMiss,     // look up history, then Complete with `claim` (or Release it)
  kPending,  // a fill of it is under way (another job or instance): WaitFilled
  kNoKeep,   // the store cannot keep it now: look up history and answer from the rows
};

struct TagWindow {
  Found found = Found::kNoKeep;
  Window window;      // kWindow
  std::string claim;  // kMiss: what Complete and Release take (empty in memory mode)
};

class WindowStore {
 public:
  virtual ~WindowStore() = default;

  // "memory" or "redis": for /readyz, --check and logs.
  virtual std::string_view Name() const = 0;

  // One entry per tag of `tags`, in order (a tag given twice gets the same entry). A miss
  // is claimed for this caller.
  virtual std::vector<TagWindow> ReadOrClaim(const Context& ctx, std::string_view project,
                                             std::span<const WindowTag> tags) = 0;

  // Waits until the fill under way of one tag ends: kWindow once it is filled; kMiss (a
  // claim of this caller's) when the other fill was given up; kNoKeep when the store fails
  // or `ctx` ends first.
  virtual TagWindow WaitFilled(const Context& ctx, std::string_view project, const WindowTag& tag) = 0;

  // Completes the fill `claim` of a kMiss with its history rows (newest first, as the
  // lookup returns them). Returns the window to answer from: the one kept, or, when the
  // claim no longer holds or the store fails, the rows' own window.
  virtual Window Complete(const Context& ctx, std::string_view project, const WindowTag& tag, const std::string& claim,
                          std::span<const Row> rows) = 0;

  // Gives the claim of a kMiss up: its lookup failed, or nobody waits for it any more.
  // Runs under a short context of its own, so that a caller whose context has ended still
  // gives its claim up at once (instead of leaving it to expire).
  virtual void Release(const Context& ctx, std::string_view project, const WindowTag& tag,
                       const std::string& claim) = 0;

  // Applies one live message's values (tag, value) of `asset`; `time` is the message's
  // time as sent (0: none). Tags without a window are skipped. Returns how many windows
  // took a value.
  virtual std::size_t Apply(std::string_view project, std::string_view asset, int64_t time,
                            std::span<const std::pair<std::string_view, Value>> values) = 0;

  // Live data stopped (false) or resumed (true). While it is stopped, windows may have
  // missed values: none of them is served as current. Returns how many windows this call
  // dropped when the store counts them (memory), nullopt when it invalidates them at
  // once without counting (Redis: the generation moves).
  virtual std::optional<std::size_t> OnLiveDataState(bool consuming, std::string_view reason) = 0;

  // The intake of a divided live stream (fleet mode) reports here; the defaults do nothing.
  //
  // This instance's subscription is in place (true), or was ended on purpose (false: a clean
  // stop, or deliveries paused) after what it had received was applied.
  virtual void OnSubscribed(bool /*subscribed*/) {}
  // One message of `asset` was dropped unapplied (overload, a failed or late asset check):
  // its windows may miss a value. Never waits: called on the transport's thread.
  virtual void OnLiveLost(std::string_view /*project*/, std::string_view /*asset*/) {}
  // The broker lost messages that nobody will receive (it restarted). Never waits.
  virtual void OnStreamLost(std::string_view /*reason*/) {}
  // Whether the store can take live values now (fleet mode: the fleet holds a generation).
  // No I/O.
  virtual bool Usable() const { return true; }
};

}  // namespace morvath::app::windows
