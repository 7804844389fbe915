#include "service/init/cache/node/node.h"

#include <fmt/format.h>

namespace morvath::cache::node {
namespace {

// One guarded write: HSETNX "<data_key>/lock" id "0", and HMSET `data_key` id `text` only
// when that created the marker. When the data write fails, the marker this call created is
// removed again (best effort): a marker without its data would send every later read of
// the record to MongoDB and forbid every later write of it for good.
Status WriteOnce(const Context& ctx, redisdb::Client& cli, const std::string& data_key, const std::string& id,
                 const std::string& text, std::string_view lock_error, std::string_view write_error) {
  const std::string marker_key = data_key + "/lock";
  auto created = cli.HSetNX(ctx, marker_key, id, Value(0));
  if (!created) return Fail(fmt::format(fmt::runtime(lock_error), created.error().Text()));
  if (!*created) return Ok();
  auto written = cli.HMSet(ctx, data_key, {Value(id), Value(text)});
  if (written && *written) return Ok();
  (void)cli.HDel(ctx, marker_key, {id});
  if (!written) return Fail(fmt::format(fmt::runtime(write_error), written.error().Text()));
  return Fail("保存数据未成功");
}

// Set for a record already written as JSON `text`.
Status SetText(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
               const std::string& id, const std::string& text) {
  entity::Node node;
  if (auto st = json::Unmarshal(text, node); !st) return Failf("解序列化错误, {}", st.error().Text());

  if (auto st = WriteOnce(ctx, cli, fmt::format("{}/{}", project, tableName), id, text, "增加缓存锁错误, {}",
                          "更新缓存数据错误, {}");
      !st) {
    return st;
  }
  // The model and parent indexes share their error texts.
  auto write_index = [&](const std::string& key) {
    return WriteOnce(ctx, cli, key, id, text, "增加缓存数据锁错误, {}", "更新缓存模型资产数据错误, {}");
  };
  if (auto st = write_index(fmt::format("{}/{}/model", project, node.Model)); !st) return st;
  for (const auto& parent : node.Parent) {
    if (auto st = write_index(fmt::format("{}/{}/parent", project, parent)); !st) return st;
  }
  return Ok();
}

// The MongoDB path of a record Redis does not hold: read it, write it with Set, return its text.
Result<std::string> FillFromDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo,
                               const std::string& project, const std::string& tableName, const std::string& id) {
  Value doc = Value::object();
  auto found = mongodb::FindByID(ctx, mongo.Collection(project, tableName), doc, id);
  if (!found && !mongodb::IsNoDocuments(found.error())) return Fail(found.error());
  auto text = json::Marshal(doc);
  if (!text) return Fail(text.error());
  // A missing asset is answered as an empty record but not cached (see node.h).
  if (!found) return std::move(*text);
  if (auto st = SetText(ctx, cli, project, tableName, id, *text); !st) {
    return Failf("更新缓存数据错误, {}", st.error().Text());
  }
  return std::move(*text);
}

// Counts one MongoDB read of an asset record, or its failure.
Result<std::string> Counted(Result<std::string> read, metrics::Metrics* metrics) {
  if (metrics != nullptr) (read ? metrics->asset_reads_mongodb : metrics->asset_read_errors).Inc();
  return read;
}

}  // namespace

Status Set(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
           const std::string& id, const Value& data) {
  auto text = json::Marshal(data);
  if (!text) return Failf("序列化数据错误, {}", text.error().Text());
  return SetText(ctx, cli, project, tableName, id, *text);
}

Result<std::string> GetByDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo,
                            const std::string& project, const std::string& tableName, const std::string& id,
                            metrics::Metrics* metrics) {
  auto cached = cli.HGet(ctx, fmt::format("{}/{}", project, tableName), id);
  if (cached) {
    if (metrics != nullptr) metrics->asset_reads_redis.Inc();
    return std::move(*cached);
  }
  if (!redisdb::IsNil(cached.error())) {
    if (metrics != nullptr) metrics->asset_read_errors.Inc();
    return Fail(cached.error());
  }
  return Counted(FillFromDB(ctx, cli, mongo, project, tableName, id), metrics);
}

void EachByDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo, const std::string& project,
              const std::string& tableName, const std::vector<std::string>& ids, metrics::Metrics* metrics,
              const std::function<void(std::size_t, Result<std::string>)>& each) {
  if (ids.empty()) return;
  auto cached = cli.HMGet(ctx, fmt::format("{}/{}", project, tableName), ids);
  if (!cached) {
    if (metrics != nullptr) metrics->asset_read_errors.Inc(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) each(i, Fail(cached.error()));
    return;
  }
  std::vector<std::size_t> misses;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Value* text = i < cached->size() ? &(*cached)[i] : nullptr;
    if (text != nullptr && text->is_string()) {
      if (metrics != nullptr) metrics->asset_reads_redis.Inc();
      each(i, std::move(text->get_ref<std::string&>()));
    } else {
      misses.push_back(i);
    }
  }
  for (std::size_t i : misses) each(i, Counted(FillFromDB(ctx, cli, mongo, project, tableName, ids[i]), metrics));
}

std::vector<Result<std::string>> GetManyByDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo,
                                             const std::string& project, const std::string& tableName,
                                             const std::vector<std::string>& ids, metrics::Metrics* metrics) {
  std::vector<Result<std::string>> out(ids.size(), Result<std::string>(std::string()));
  EachByDB(ctx, cli, mongo, project, tableName, ids, metrics,
           [&](std::size_t i, Result<std::string> r) { out[i] = std::move(r); });
  return out;
}

}  // namespace morvath::cache::node
