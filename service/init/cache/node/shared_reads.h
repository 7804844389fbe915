// Shared asset record reads: concurrent reads of one (project, asset) record, from jobs and
// from live messages, are one read of the stores (GetManyByDB's road: Redis, then MongoDB on
// a miss). A record read that finds one in flight waits for that one instead of starting
// its own; nothing is kept once a read has ended (the next call reads again).
//
// A read runs on the thread of the caller that starts it, under that caller's context:
// a warm read costs no hop to another thread. The ids one call starts are read together
// (one HMGET round trip for the Redis copies), and each id's record is handed to its
// waiters as soon as it is known, so a record Redis holds never waits for another's
// MongoDB read.
//   - a waiter leaves at its own deadline or cancel, with "context deadline exceeded" (or
//     "context canceled") for its ids, and fails no one else;
//   - when the caller running a read leaves before the answer while others still wait, one
//     of them reads again under its own context (a re-read, counted in ReadsStarted): no
//     caller is held past its own budget by another's, and no read runs for nobody;
//   - a cancel wakes a waiter at once; nothing looks at a context on an interval.
//
// Decoded records are remembered by their text (GetNodes, GetNode): a record read again
// unchanged is handed out as decoded before, without decoding it again. The memory holds
// at most kMemoSlots records (one per slot, chosen by project and id; a record of another
// asset in the same slot replaces it), so it stays small whatever the number of assets.
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/init/cache/entity/node.h"
#include "service/init/cache/node/node.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/client.h"
#include "service/metrics/metrics.h"
#include "service/util/context.h"
#include "service/util/mutex.h"
#include "service/util/result.h"
#include "service/util/single_flight.h"

namespace morvath::cache::node {

class SharedReads {
 public:
  // `metrics` null: reads are not counted.
  SharedReads(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<mongodb::Client> mongo,
              std::shared_ptr<metrics::Metrics> metrics);
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // The JSON texts of records `ids` of `project` (table "node"), one result per id in the
  // order asked, as GetManyByDB gives them, each shared with the concurrent reads of it.
  std::vector<Result<std::string>> GetManyText(const Context& ctx, const std::string& project,
                                               const std::vector<std::string>& ids);

  // As node::GetMany and node::Get, decoded the same way, through the shared reads.
  template <class T = entity::Node>
  std::vector<Result<T>> GetMany(const Context& ctx, const std::string& project, const std::vector<std::string>& ids) {
    return DecodeRecords<T>(GetManyText(ctx, project, ids), metrics_.get());
  }
  template <class T = entity::Node>
  Status Get(const Context& ctx, const std::string& project, const std::string& id, T& result) {
    return DecodeRecord(GetManyText(ctx, project, {id})[0], result, metrics_.get());
  }

  // An asset record as decoded by DecodeRecord, shared by every caller that read the same text.
  using SharedNode = std::shared_ptr<const Result<entity::Node>>;
  // As GetMany<entity::Node> and Get<entity::Node>, with the same results and counts (a
  // record that cannot be decoded is counted at each read), decoded once per text.
  std::vector<SharedNode> GetNodes(const Context& ctx, const std::string& project, const std::vector<std::string>& ids);
  SharedNode GetNode(const Context& ctx, const std::string& project, const std::string& id);

  // Records held by the memory of decoded records.
  static constexpr std::size_t kMemoSlots = 1024;

  // Store reads started so far (a read again after a passed deadline counts anew): what
  // the sharing saves shows here.
  uint64_t ReadsStarted() const;
  // Calls waiting for their records now.
  std::size_t Waiting() const;

 private:
  const std::shared_ptr<redisdb::Client> redis_;
  const std::shared_ptr<mongodb::Client> mongo_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  // Keyed by project + '\0' + id.
  SingleFlight<std::string, Result<std::string>> flights_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<uint64_t> reads_started_{0};  // store reads: one per batch, one per read again

  // One remembered decoding: the text and what it decoded to.
  struct MemoSlot {
    Mutex mu;
    std::string text ABSL_GUARDED_BY(mu);
    SharedNode node ABSL_GUARDED_BY(mu);
  };
  SharedNode Decode(const std::string& project, const std::string& id, Result<std::string> text);
  const std::unique_ptr<MemoSlot[]> memo_;
};

}  // namespace morvath::cache::node
