/*
 * Checks how per-tag position objects are gathered into one result object keyed by asset id. The
 * first tag of an asset creates its entry with a node reference and a timestamp, and later tags
 * join that entry or replace their own earlier value. The last test feeds the merge from
 * PickPositions, the way window values become such an entry.
 */
#include "pkg/utils/merge.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/app/bll/positions.h"

namespace morvath::utils {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(MergeDatPreDataMapTest, EmptyAssetIdAddsNothing) {
  Value result = Value::object();
  MergeDatPreDataMap("", "t1", Value{{"first", 1.0}}, result);
  EXPECT_EQ(result, Value::object());
}

TEST(MergeDatPreDataMapTest, FirstTagCreatesTheAssetEntry) {
  Value result = Value::object();
  // Clock readings on both sides of the call bound the timestamp, since its exact value can't be
  // predicted.
  const std::int64_t before = NowMs();
  MergeDatPreDataMap("a1", "t1", Value{{"first", 3.0}}, result);
  const std::int64_t after = NowMs();

  ASSERT_TRUE(result.contains("a1"));
  const Value& entry = result["a1"];
  // Three members: the tag, "#$node" and "time".
  EXPECT_EQ(entry.size(), 3u) << entry.dump();
  EXPECT_EQ(entry["t1"], (Value{{"first", 3.0}}));
  EXPECT_EQ(entry["#$node"], (Value{{"id", "a1"}, {"_tableName", "node"}}));
  ASSERT_TRUE(entry["time"].is_number_integer());
  EXPECT_GE(entry["time"].get<std::int64_t>(), before);
  EXPECT_LE(entry["time"].get<std::int64_t>(), after);
}

TEST(MergeDatPreDataMapTest, LaterTagsOfAnAssetKeepNodeAndTime) {
  Value result = Value::object();
  MergeDatPreDataMap("a1", "t1", Value{{"first", 1.0}}, result);
  // A copy, not a reference, because the later merges change the same result.
  const Value time = result["a1"]["time"];
  MergeDatPreDataMap("a1", "t2", Value::object(), result);
  MergeDatPreDataMap("a2", "t1", Value{{"first", 5.0}}, result);
  MergeDatPreDataMap("a1", "t1", Value{{"first", 9.0}}, result);  // same tag again: replaced

  EXPECT_EQ(result.size(), 2u);
  const Value& a1 = result["a1"];
  // Two tags plus node and time make four; merging t1 a second time adds no member.
  EXPECT_EQ(a1.size(), 4u) << a1.dump();
  EXPECT_EQ(a1["t1"], (Value{{"first", 9.0}}));
  EXPECT_EQ(a1["t2"], Value::object());
  EXPECT_EQ(a1["#$node"], (Value{{"id", "a1"}, {"_tableName", "node"}}));
  EXPECT_EQ(a1["time"], time);
  EXPECT_EQ(result["a2"]["#$node"]["id"], "a2");
}

// Windows [1, 2, 3] and [7] of tags t1 and t2 of asset a1, positions first and third.
TEST(MergeDatPreDataMapTest, PositionsOfTwoTagsMergeIntoOneAssetEntry) {
  const std::vector<std::string> pre_type = {"first", "third"};
  Value result = Value::object();
  MergeDatPreDataMap("a1", "t1", app::bll::PickPositions({Value(1.0), Value(2.0), Value(3.0)}, pre_type), result);
  MergeDatPreDataMap("a1", "t2", app::bll::PickPositions({Value(7.0)}, pre_type), result);

  Value a1 = result["a1"];
  // The timestamp differs on every run, so it is removed before the exact comparison.
  a1.erase("time");
  // In [1, 2, 3] first is the newest value, 3, and third the oldest, 1. The window [7] has no
  // third value, so t2 gets no such key rather than a null.
  EXPECT_EQ(a1, (Value{{"t1", {{"first", 3.0}, {"third", 1.0}}},
                       {"t2", {{"first", 7.0}}},
                       {"#$node", {{"id", "a1"}, {"_tableName", "node"}}}}));
  EXPECT_EQ(json::Marshal(result["a1"]["#$node"]).value(), R"({"_tableName":"node","id":"a1"})");
}

}  // namespace
}  // namespace morvath::utils
