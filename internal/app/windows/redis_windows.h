// The fleet's windows in Redis: the last three values of each asset tag, per project,
// shared by every instance of a fleet and ordered by the values' times (docs/fleet.md).
//
// One hash per (project, asset) (keys.h) holds the generation its windows belong to, one
// window per tag and the claims of history lookups in progress. Every change is made by
// a Lua script on the node that holds the hash (scripts.h), so concurrent instances never
// lose a value. The invariant the scripts keep: a tag's window is complete (served) only
// while no claim field of it exists; under a claim it holds just the live values that
// arrived since, for the fill to merge with history.
//
// Batched calls (ReadOrClaim, Apply) send one script call per Redis node for all the
// assets they are given, pipelined in one Exec; a group whose keys moved to another node
// since they were grouped is sent again one asset per call. Scripts go by EVALSHA, and by
// EVAL where a node answers NOSCRIPT (a restarted node has an empty script cache).
//
// Thread-safe: the object holds no mutable state. Every call runs under its caller's
// context and fails with the client's error when Redis fails as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/windows/keys.h"
#include "service/init/redisdb/client.h"
#include "service/util/context.h"
#include "service/util/result.h"

namespace morvath::app::windows {

// One value of a window: its own time (ms since the epoch; 0 in an input means the
// node's now) and its JSON text as the shared json helper writes it.
struct TimedValue {
  int64_t ms = 0;
  std::string value;
  bool operator==(const TimedValue&) const = default;
};

// A window, oldest first, at most three values.
using StoredWindow = std::vector<TimedValue>;

struct TagRef {
  std::string asset;
  std::string tag;
};

enum class ReadState {
  kHit,      // `window` is the tag's window
  kClaimed,  // `token` now holds the tag's claim: look up history, then Fill (or Release)
  kPending,  // another live claim holds it: a lookup is under way elsewhere
  kFailed,   // the asset's call failed (`error`); the window is not known
};

struct TagRead {
  ReadState state = ReadState::kFailed;
  StoredWindow window;
  std::string token;
  Error error;
};

// A live value for Apply.
struct LiveValue {
  std::string project;
  std::string asset;
  std::string tag;
  int64_t ms = 0;  // 0: the node's now
  std::string value;
};

enum class ApplyState {
  kSkipped,    // no window and no claim of the tag, or the asset's hash is of an older generation
  kApplied,    // merged into the window
  kDuplicate,  // the same time and text is held
  kOlder,      // older than every value of a full window
  kFailed,     // the asset's call failed; the asset is listed in ApplyReport::failed
};

struct AssetRef {
  std::string project;
  std::string asset;
  bool operator==(const AssetRef&) const = default;
};

struct ApplyReport {
  std::vector<ApplyState> states;  // one per value given, in order
  std::vector<AssetRef> failed;    // assets whose call failed (each once)
  Error first_error;               // the first of their errors
};

struct RedisWindowsOptions {
  std::string prefix = std::string(kDefaultPrefix);
  std::chrono::milliseconds claim{10000};  // how long a claim holds
  std::chrono::seconds ttl{86400};         // an asset hash lives this long after its last read; 0: no expiry
};

// The error text of Fill when its token no longer holds (kind ErrorKind::kClaimLost).
inline constexpr std::string_view kClaimLostText = "windows: claim lost";

class RedisWindows {
 public:
  RedisWindows(std::shared_ptr<redisdb::Client> client, RedisWindowsOptions options);

  // One outcome per entry of `tags`, in order (an (asset, tag) given twice gets the same
  // outcome). An asset hash whose generation is below `gen` is dropped and restarted at
  // `gen` (all its tags miss); a higher one is served. A miss is claimed with a fresh
  // 128-bit token unless a live claim holds it; an expired claim is replaced. Each hash
  // read gets its TTL set anew.
  Result<std::vector<TagRead>> ReadOrClaim(const Context& ctx, int64_t gen, std::string_view project,
                                           std::span<const TagRef> tags) const;

  // Merges `rows` (history) with the live values gathered under the claim, writes the
  // window and drops the claim, while `token` holds the claim and the hash's generation
  // is not below `gen`. Returns the window. Otherwise nothing is written and the error
  // has kind ErrorKind::kClaimLost.
  Result<StoredWindow> Fill(const Context& ctx, int64_t gen, std::string_view project, std::string_view asset,
                            std::string_view tag, std::string_view token, std::span<const TimedValue> rows) const;

  // Drops the claim, and the live values gathered under it, when `token` still holds it.
  // True when it did.
  Result<bool> Release(const Context& ctx, std::string_view project, std::string_view asset, std::string_view tag,
                       std::string_view token) const;

  // Merges live values into the windows and claimed windows they name; see ApplyState.
  Result<ApplyReport> Apply(const Context& ctx, int64_t gen, std::span<const LiveValue> values) const;

  // Deletes the asset's hash.
  Status Invalidate(const Context& ctx, std::string_view project, std::string_view asset) const;

  const RedisWindowsOptions& Options() const { return options_; }

 private:
  std::shared_ptr<redisdb::Client> client_;
  RedisWindowsOptions options_;
};

}  // namespace morvath::app::windows
