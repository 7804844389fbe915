/*
 * Runs PickPositions over a table of windows and requested position words, and compares the whole
 * object returned. Positions count back from the newest value, while windows are stored oldest
 * first. Words that are unknown, or that the window is too short for, leave no key.
 */
#include "internal/app/bll/positions.h"

#include <gtest/gtest.h>

namespace morvath::app::bll {
namespace {

TEST(PickPositionsTest, Table) {
  const std::vector<std::string> all = {"first", "second", "third"};
  struct Case {
    const char* name;
    std::vector<Value> window;  // oldest first
    std::vector<std::string> pre_type;
    Value want;
  };
  // With [10, 20, 30], first is 30, second 20 and third 10. A two-value window is the exception:
  // second doesn't step back to 1.0 but repeats the newest, 2.0.
  const std::vector<Case> cases = {
      {"empty window", {}, all, Value::object()},
      {"one value", {Value(1.0)}, all, {{"first", 1.0}}},
      {"two values: second is the newer", {Value(1.0), Value(2.0)}, all, {{"first", 2.0}, {"second", 2.0}}},
      {"three values",
       {Value(10.0), Value(20.0), Value(30.0)},
       all,
       {{"first", 30.0}, {"second", 20.0}, {"third", 10.0}}},
      {"only third of three", {Value(10.0), Value(20.0), Value(30.0)}, {"third"}, {{"third", 10.0}}},
      {"unknown word only", {Value(1.0), Value(2.0), Value(3.0)}, {"fourth"}, Value::object()},
      {"words are exact", {Value(1.0), Value(2.0), Value(3.0)}, {"First", " second", "third "}, Value::object()},
      {"unknown words between known", {Value(1.0), Value(2.0), Value(3.0)}, {"x", "first", ""}, {{"first", 3.0}}},
      {"named twice, answered once",
       {Value(1.0), Value(2.0), Value(3.0)},
       {"first", "third", "first"},
       {{"first", 3.0}, {"third", 1.0}}},
      {"no positions asked", {Value(1.0)}, {}, Value::object()},
      // Live values keep their kind; a null value is given, not left out.
      {"mixed kinds",
       {Value("x"), Value(true), Value(nullptr)},
       all,
       {{"first", nullptr}, {"second", true}, {"third", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = PickPositions(c.window, c.pre_type);
    // Even with nothing picked the result must be an empty object, not null.
    EXPECT_TRUE(got.is_object());
    EXPECT_EQ(got, c.want) << got.dump();
  }
}

}  // namespace
}  // namespace morvath::app::bll
