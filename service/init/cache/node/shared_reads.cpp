/*
 * Lets callers that want the same asset record at the same time share one read of the stores, and
 * reuses decoded records from a fixed table. GetManyText turns ids into flight keys, reads the
 * keys left to this call through EachByDB and returns the answers in the order asked. GetNodes and
 * GetNode pass those texts to Decode, which locks just the one slot it uses.
 */
#include "service/init/cache/node/shared_reads.h"

#include <functional>
#include <optional>
#include <string_view>

namespace morvath::cache::node {

SharedReads::SharedReads(std::shared_ptr<redisdb::Client> redis, std::shared_ptr<mongodb::Client> mongo,
                         std::shared_ptr<metrics::Metrics> metrics)
    : redis_(std::move(redis)),
      mongo_(std::move(mongo)),
      metrics_(std::move(metrics)),
      memo_(std::make_unique<MemoSlot[]>(kMemoSlots)) {}

uint64_t SharedReads::ReadsStarted() const { return reads_started_.load(std::memory_order_relaxed); }

std::size_t SharedReads::Waiting() const { return waiting_.load(std::memory_order_relaxed); }

std::vector<Result<std::string>> SharedReads::GetManyText(const Context& ctx, const std::string& project,
                                                          const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) {
    std::string key;
    key.reserve(project.size() + 1 + id.size());
    // The NUL keeps project and id apart: without it "ab" + "c" and "a" + "bc" would be one key
    // and share an answer.
    key.append(project).push_back('\0');
    key.append(id);
    keys.push_back(std::move(key));
  }
  waiting_.fetch_add(1, std::memory_order_relaxed);
  auto answers = flights_.RunHere(ctx, std::span<const std::string>(keys),
                                  [&](const Context& run_ctx, std::span<const std::string> batch, auto& deliver) {
                                    reads_started_.fetch_add(1, std::memory_order_relaxed);
                                    std::vector<std::string> batch_ids;
                                    batch_ids.reserve(batch.size());
                                    for (const auto& key : batch) batch_ids.push_back(key.substr(project.size() + 1));
                                    EachByDB(run_ctx, *redis_, *mongo_, project, std::string(kNodeTable), batch_ids,
                                             metrics_.get(), [&](std::size_t j, Result<std::string> r) {
                                               // A read that ended with its runner's context is no answer for the
                                               // others.
                                               const bool ended = !r && run_ctx.Done() &&
                                                                  (r.error().Is(ErrorKind::kDeadlineExceeded) ||
                                                                   r.error().Is(ErrorKind::kCanceled));
                                               // Returning without deliver leaves the key
                                               // unanswered, so a waiter with time left can read
                                               // again instead of inheriting this caller's
                                               // time-out.
                                               if (ended) return;
                                               deliver(j, std::move(r));
                                             });
                                  });
  waiting_.fetch_sub(1, std::memory_order_relaxed);

  std::vector<Result<std::string>> out;
  out.reserve(ids.size());
  for (auto& answer : answers) {
    if (answer) {
      out.push_back(std::move(*answer));
      continue;
    }
    // An id without an answer takes the context's error; should ctx.Err() report none, the
    // deadline error stands in, as Fail needs an error to carry.
    const Status left = ctx.Err();
    out.push_back(Fail(left ? DeadlineExceededError() : left.error()));
  }
  return out;
}

std::vector<SharedReads::SharedNode> SharedReads::GetNodes(const Context& ctx, const std::string& project,
                                                           const std::vector<std::string>& ids) {
  std::vector<Result<std::string>> texts = GetManyText(ctx, project, ids);
  std::vector<SharedNode> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(Decode(project, ids[i], std::move(texts[i])));
  return out;
}

SharedReads::SharedNode SharedReads::GetNode(const Context& ctx, const std::string& project, const std::string& id) {
  return Decode(project, id, std::move(GetManyText(ctx, project, {id})[0]));
}

SharedReads::SharedNode SharedReads::Decode(const std::string& project, const std::string& id,
                                            Result<std::string> text) {
  if (!text) return std::make_shared<const Result<entity::Node>>(Fail(text.error()));
  const std::size_t h = std::hash<std::string_view>{}(project)*31 + std::hash<std::string_view>{}(id);
  // The mask works as a modulo because kMemoSlots is a power of two: a hash of 2050 gives slot 2
  // of 1024.
  MemoSlot& slot = memo_[h & (kMemoSlots - 1)];
  SharedNode node;
  {
    MutexLock lock(slot.mu);
    // Comparing the text is enough even if another asset left it there, since equal texts decode
    // alike. The node test keeps an unused slot, whose text is empty, from matching an empty
    // record.
    if (slot.node && slot.text == *text) node = slot.node;
  }
  if (!node) {
    // Decoded outside the lock, so two threads may both decode one text; the later one's result
    // stays in the slot.
    entity::Node decoded;
    // Counted below, at every read, not here.
    auto st = DecodeRecord(text, decoded, /*metrics=*/nullptr);
    node = st ? std::make_shared<const Result<entity::Node>>(std::move(decoded))
              : std::make_shared<const Result<entity::Node>>(Fail(st.error()));
    MutexLock lock(slot.mu);
    // Moved only after DecodeRecord has read it. Text and node change under one lock so that they
    // stay a pair; a decoding failure is remembered too.
    slot.text = std::move(*text);
    slot.node = node;
  }
  // Counted at each read, as DecodeRecord counts it.
  if (!*node && metrics_) metrics_->asset_read_errors.Inc();
  return node;
}

}  // namespace morvath::cache::node
