// Rate of reads through the connector's pool (its connections see the operation's context:
// a read that waits polls its socket and a cancel event, the driver's read buffer is not
// used) against the same driver calls through a bare libmongoc pool with the driver's own
// connections, on the same server in the same run: the find of one record by "_id" from
// four threads, and a reply of about 1 MB (an aggregation of ten 100 KB documents) from
// one. Prints each rate and its ratio to the bare driver's. The documents are not
// converted on either side.
//
// Needs the MongoDB test server (scripts/stack up mongo). Port: scripts/env.sh variables.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/rate_reporter.h"
#include "service/init/mongodb/mongodb.h"
#include "tests/support/stack_env.h"

namespace {

using namespace morvath;

constexpr const char* kDatabase = "bench_mongo_read";
constexpr const char* kCollection = "node";
constexpr const char* kAsset = "5f9a0c1e2b3d4e5f60718293";
constexpr int kBigDocs = 10;

struct Shared {
  std::shared_ptr<mongodb::Client> client;
  mongoc_client_pool_t* bare = nullptr;
};
Shared* g_shared = nullptr;

mongodb::Collection Coll() { return g_shared->client->Collection(kDatabase, kCollection); }
mongodb::Collection BigColl() { return g_shared->client->Collection(kDatabase, "big"); }

// One read, the same driver calls on either side: the find of one record by "_id" (limit
// 1, single batch), or the aggregation of every document of "big". Returns the documents
// read.
int Read(mongoc_collection_t* coll, bool big) {
  static bson_t* const filter = BCON_NEW("_id", BCON_UTF8(kAsset));
  static bson_t* const find_opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  static bson_t* const pipeline = BCON_NEW("pipeline", "[", "]");
  mongoc_cursor_t* cursor = big ? mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline, nullptr, nullptr)
                                : mongoc_collection_find_with_opts(coll, filter, find_opts, nullptr);
  const bson_t* doc = nullptr;
  int n = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++n;
  mongoc_cursor_destroy(cursor);
  return n;
}

int Want(bool big) { return big ? kBigDocs : 1; }

// Through the connector: a pooled client taken under a 60 s deadline, its connections
// those that see the context.
void ConnectorRead(benchmark::State& state, bool big) {
  const Context ctx = Context().WithTimeout(std::chrono::seconds(60));
  const mongodb::Collection coll = big ? BigColl() : Coll();
  std::size_t errors = 0;
  for (auto _ : state) {
    int n = 0;
    auto st = coll.WithHandle(ctx, [&](mongoc_collection_t* c) -> Status {
      n = Read(c, big);
      return Ok();
    });
    if (!st || n != Want(big)) ++errors;
  }
  if (errors != 0) state.SkipWithError(fmt::format("{} reads failed", errors).c_str());
  state.SetItemsProcessed(state.iterations());
}

// Through a bare libmongoc pool with the driver's own connections.
void DriverRead(benchmark::State& state, bool big) {
  std::size_t errors = 0;
  for (auto _ : state) {
    mongoc_client_t* client = mongoc_client_pool_pop(g_shared->bare);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, kDatabase, big ? "big" : kCollection);
    if (Read(coll, big) != Want(big)) ++errors;
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(g_shared->bare, client);
  }
  if (errors != 0) state.SkipWithError(fmt::format("{} reads failed", errors).c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_DriverFind(benchmark::State& state) { DriverRead(state, false); }
void BM_ConnectorFind(benchmark::State& state) { ConnectorRead(state, false); }
void BM_DriverBigReply(benchmark::State& state) { DriverRead(state, true); }
void BM_ConnectorBigReply(benchmark::State& state) { ConnectorRead(state, true); }

BENCHMARK(BM_DriverFind)->Threads(4)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_ConnectorFind)->Threads(4)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_DriverBigReply)->UseRealTime()->Iterations(200);
BENCHMARK(BM_ConnectorBigReply)->UseRealTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  config::Mongo cfg;
  cfg.Addr = stack::MongoAddr();
  cfg.PoolSize = 4;
  auto built = mongodb::NewMongoDB(cfg);
  if (!built) {
    fmt::print(stderr, "MongoDB at {}: {} (start it with scripts/stack up mongo)\n", cfg.Addr, built.error().Text());
    return 1;
  }
  mongoc_uri_t* uri = mongoc_uri_new(cfg.Addr.c_str());
  Shared shared{built->component, mongoc_client_pool_new(uri)};
  mongoc_uri_destroy(uri);
  mongoc_client_pool_max_size(shared.bare, 4);
  g_shared = &shared;

  const Context ctx = Context().WithTimeout(std::chrono::seconds(60));
  (void)mongodb::DeleteMany(ctx, Coll(), Value::object());
  (void)mongodb::DeleteMany(ctx, BigColl(), Value::object());
  bool stored = static_cast<bool>(mongodb::SaveOne(ctx, Coll(), Value{{"id", kAsset}, {"model", "pump-model"}}));
  for (int i = 0; i < kBigDocs; ++i) {
    stored = stored && mongodb::SaveOne(ctx, BigColl(), Value{{"n", i}, {"filler", std::string(100 * 1024, 'x')}});
  }
  int status = 1;
  if (!stored) {
    fmt::print(stderr, "cannot store the records\n");
  } else {
    bench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* bare) {
      const double base = reporter.rates[bare];
      fmt::print("{:<24} {:>9.0f} ops/s   {:<20} {:>9.0f} ops/s   ratio {:.2f}\n", ours, reporter.rates[ours], bare,
                 base, base > 0 ? reporter.rates[ours] / base : 0.0);
    };
    fmt::print("\n");
    ratio("BM_ConnectorFind", "BM_DriverFind");
    ratio("BM_ConnectorBigReply", "BM_DriverBigReply");
    status = 0;
  }
  (void)mongodb::DeleteMany(ctx, Coll(), Value::object());
  (void)mongodb::DeleteMany(ctx, BigColl(), Value::object());
  mongoc_client_pool_destroy(shared.bare);
  built->release();
  return status;
}
