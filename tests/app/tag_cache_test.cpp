#include "internal/app/config/tag_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace morvath::app::config {
namespace {

Window Nums(std::initializer_list<double> values) {
  Window w;
  for (double v : values) w.emplace_back(v);
  return w;
}

// Appends the successor of the newest value and keeps the last three: the counter
// window used to detect lost updates (a lost update leaves the newest value short).
Window AppendNext(WindowView current) {
  Window next(current.size() >= 3 ? current.begin() + 1 : current.begin(), current.end());
  next.emplace_back(current.empty() ? 1.0 : current.back().get<double>() + 1.0);
  return next;
}

TEST(TagValCacheTest, LoadOfUnknownProjectOrKeyIsNotFound) {
  TagValCache cache;
  EXPECT_FALSE(LoadWithProject("p1", "a1|t1", cache).has_value());
  StoreWithProjectInterface("p1", "a1|t1", Nums({1}), cache);
  EXPECT_FALSE(LoadWithProject("p2", "a1|t1", cache).has_value());
  EXPECT_FALSE(LoadWithProject("p1", "a1|t2", cache).has_value());
  // A failed lookup creates nothing.
  EXPECT_EQ(cache.ProjectCount(), 1u);
  EXPECT_EQ(cache.WindowCount(), 1u);
}

TEST(TagValCacheTest, StoresKeepOtherWindowsAndReplaceWholeWindow) {
  TagValCache cache;
  StoreWithProjectInterface("p1", "a1|t1", Nums({1, 2, 3}), cache);
  StoreWithProjectInterface("p1", "a1|t2", Nums({7}), cache);
  EXPECT_EQ(LoadWithProject("p1", "a1|t1", cache), Nums({1, 2, 3}));
  EXPECT_EQ(LoadWithProject("p1", "a1|t2", cache), Nums({7}));

  // A reader's copy taken before a replacement stays as it was.
  std::optional<Window> before = LoadWithProject("p1", "a1|t1", cache);
  StoreWithProjectInterface("p1", "a1|t1", Nums({9}), cache);
  EXPECT_EQ(LoadWithProject("p1", "a1|t1", cache), Nums({9}));
  EXPECT_EQ(before, Nums({1, 2, 3}));
  EXPECT_EQ(cache.WindowCount(), 2u);
}

TEST(TagValCacheTest, EmptyWindowIsFound) {
  TagValCache cache;
  StoreWithProjectInterface("p1", "a1|t1", {}, cache);
  std::optional<Window> got = LoadWithProject("p1", "a1|t1", cache);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // A full window replaced by an empty one loses every value.
  StoreWithProjectInterface("p1", "a1|t2", Nums({1, 2, 3}), cache);
  StoreWithProjectInterface("p1", "a1|t2", {}, cache);
  EXPECT_EQ(LoadWithProject("p1", "a1|t2", cache), Window{});
}

TEST(TagValCacheTest, SameKeyInTwoProjectsIsTwoWindows) {
  TagValCache cache;
  StoreWithProjectInterface("p1", "a1|t1", Nums({1}), cache);
  StoreWithProjectInterface("p2", "a1|t1", Nums({2}), cache);
  EXPECT_TRUE(UpdateWithProject("p2", "a1|t1", AppendNext, cache));
  EXPECT_EQ(LoadWithProject("p1", "a1|t1", cache), Nums({1}));
  EXPECT_EQ(LoadWithProject("p2", "a1|t1", cache), Nums({2, 3}));
  EXPECT_EQ(cache.ProjectCount(), 2u);
}

TEST(TagValCacheTest, KeysArePlainConcatenations) {
  TagValCache cache;
  std::string asset_with_bar = std::string("a|b") + "|" + "c";
  std::string tag_with_bar = std::string("a") + "|" + "b|c";
  StoreWithProjectInterface("p1", asset_with_bar, Nums({1}), cache);
  StoreWithProjectInterface("p1", tag_with_bar, Nums({2}), cache);
  EXPECT_EQ(LoadWithProject("p1", asset_with_bar, cache), Nums({2}));
  EXPECT_EQ(cache.WindowCount(), 1u);
}

// Keys around the in-place limit, long keys, an empty key and bytes that a C string
// would cut: every one must name its own window and come back exactly.
TEST(TagValCacheTest, KeysOfAnyLengthAndByte) {
  const std::vector<std::string> keys = {
      "",
      "a|t",
      "asset123456|tag12",
      std::string(22, 'k'),
      std::string(23, 'k'),
      std::string(24, 'k'),
      std::string(200, 'k') + "|tag",
      std::string("a\0b|t", 5),
      std::string("a\0c|t", 5),
      "资产一|温度",
  };
  TagValCache cache;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    StoreWithProjectInterface("p1", keys[i], Nums({static_cast<double>(i)}), cache);
  }
  EXPECT_EQ(cache.WindowCount(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(LoadWithProject("p1", keys[i], cache), Nums({static_cast<double>(i)}));
  }
  EXPECT_FALSE(LoadWithProject("p1", std::string(25, 'k'), cache).has_value());
}

// Live values are stored as the message carried them, so a window mixes kinds; the
// store also keeps a list longer than three as it is.
TEST(TagValCacheTest, ValuesOfAnyKindAndLength) {
  const std::vector<Window> windows = {
      {Value("on"), Value(true), Value(nullptr)},
      {Value::array({1, "x"}), Value::object({{"k", 2.5}}), Value(-0.0)},
      Nums({1, 2, 3, 4, 5}),
      {Value(std::string(100, 's'))},
  };
  TagValCache cache;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    StoreWithProjectInterface("p1", fmt::format("k{}", i), windows[i], cache);
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(LoadWithProject("p1", fmt::format("k{}", i), cache), windows[i]);
  }
  // A long window replaced by a short one and back.
  StoreWithProjectInterface("p1", "k2", Nums({8}), cache);
  EXPECT_EQ(LoadWithProject("p1", "k2", cache), Nums({8}));
  StoreWithProjectInterface("p1", "k2", Nums({1, 2, 3, 4}), cache);
  EXPECT_EQ(LoadWithProject("p1", "k2", cache), Nums({1, 2, 3, 4}));
}

TEST(TagValCacheTest, UpdateChangesOnlyExistingWindows) {
  TagValCache cache;
  int calls = 0;
  auto build = [&](WindowView w) {
    ++calls;
    return AppendNext(w);
  };
  EXPECT_FALSE(UpdateWithProject("p1", "a1|t1", build, cache));  // no project
  StoreWithProjectInterface("p1", "a1|t2", {}, cache);
  EXPECT_FALSE(UpdateWithProject("p1", "a1|t1", build, cache));  // no key
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(LoadWithProject("p1", "a1|t1", cache).has_value());

  EXPECT_TRUE(UpdateWithProject("p1", "a1|t2", build, cache));
  EXPECT_EQ(LoadWithProject("p1", "a1|t2", cache), Nums({1}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(UpdateWithProject("p1", "a1|t2", build, cache));
  EXPECT_EQ(LoadWithProject("p1", "a1|t2", cache), Nums({2, 3, 4}));
  EXPECT_EQ(calls, 4);
}

// Append keeps the same windows as an Update that drops the oldest value of a full window
// and appends, for windows of every length, stored inline or on the heap.
TEST(TagValCacheTest, AppendMatchesUpdateOnEveryWindowLength) {
  struct Case {
    const char* name;
    Window start;
    std::size_t full;
    Window want;
  };
  const Case cases[] = {
      {"empty", {}, 3, Nums({9})},
      {"one", Nums({1}), 3, Nums({1, 9})},
      {"two", Nums({1, 2}), 3, Nums({1, 2, 9})},
      {"full", Nums({1, 2, 3}), 3, Nums({2, 3, 9})},
      {"longer than full", Nums({1, 2, 3, 4, 5}), 3, Nums({2, 3, 4, 5, 9})},
      {"full of one", Nums({1, 2}), 1, Nums({2, 9})},
      {"grows past the inline values", Nums({1, 2, 3}), 5, Nums({1, 2, 3, 9})},
      {"full on the heap", Nums({1, 2, 3, 4, 5}), 5, Nums({2, 3, 4, 5, 9})},
      {"mixed kinds", Window{Value("on"), Value(nullptr), Value::array({1, 2})}, 3,
       Window{Value(nullptr), Value::array({1, 2}), Value(9.0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagValCache appended, updated;
    StoreWithProjectInterface("p1", "a1|t1", c.start, appended);
    StoreWithProjectInterface("p1", "a1|t1", c.start, updated);
    EXPECT_TRUE(AppendWithProject("p1", "a1|t1", Value(9.0), c.full, appended));
    EXPECT_EQ(LoadWithProject("p1", "a1|t1", appended), c.want);
    // The same step through Update, as the live intake did it before.
    EXPECT_TRUE(UpdateWithProject(
        "p1", "a1|t1",
        [&](WindowView w) {
          Window next(w.size() >= c.full ? w.begin() + 1 : w.begin(), w.end());
          next.emplace_back(9.0);
          return next;
        },
        updated));
    EXPECT_EQ(LoadWithProject("p1", "a1|t1", updated), c.want);
    // Stored again from the loaded copy, the window reads back the same.
    StoreWithProjectInterface("p1", "a1|t1", *LoadWithProject("p1", "a1|t1", appended), appended);
    EXPECT_EQ(LoadWithProject("p1", "a1|t1", appended), c.want);
  }
}

TEST(TagValCacheTest, AppendNeverCreatesAWindow) {
  TagValCache cache;
  EXPECT_FALSE(AppendWithProject("p1", "a1|t1", Value(1.0), 3, cache));  // no project
  StoreWithProjectInterface("p1", "a1|t2", Nums({4}), cache);
  EXPECT_FALSE(AppendWithProject("p1", "a1|t1", Value(1.0), 3, cache));  // no key
  EXPECT_FALSE(LoadWithProject("p1", "a1|t1", cache).has_value());
  EXPECT_EQ(LoadWithProject("p1", "a1|t2", cache), Nums({4}));
  EXPECT_EQ(cache.WindowCount(), 1u);
}

// AppendEach reaches the windows that Load and Store name "<asset>|<tag>", also when the
// asset or the tag holds "|", and skips tags without a window.
TEST(TagValCacheTest, AppendEachUpdatesTheWindowsOfTheAssetsTags) {
  for (const char* asset : {"a1", "a|b", "", "|"}) {
    SCOPED_TRACE(asset);
    TagValCache cache;
    std::vector<std::pair<std::string_view, Value>> values;
    std::vector<std::string> tags;
    for (int t = 0; t < 40; ++t) tags.push_back(t % 7 == 3 ? fmt::format("t|{}", t) : fmt::format("t{}", t));
    for (int t = 0; t < 40; ++t) {
      if (t % 5 != 4) StoreWithProjectInterface("p1", fmt::format("{}|{}", asset, tags[t]), Nums({1, 2, 3}), cache);
      values.emplace_back(tags[t], Value(100.0 + t));
    }
    EXPECT_EQ(cache.AppendEach("p1", asset, values, 3), 32u);
    for (int t = 0; t < 40; ++t) {
      auto w = LoadWithProject("p1", fmt::format("{}|{}", asset, tags[t]), cache);
      if (t % 5 == 4) {
        EXPECT_FALSE(w.has_value()) << t;
      } else {
        EXPECT_EQ(w, Nums({2, 3, 100.0 + t})) << t;
      }
    }
    EXPECT_EQ(cache.AppendEach("p2", asset, values, 3), 0u);  // no such project
    EXPECT_EQ(cache.WindowCount(), 32u);
  }
}

TEST(TagValCacheTest, StoreIfAbsentKeepsTheFirstWindow) {
  TagValCache cache;
  EXPECT_EQ(StoreIfAbsentWithProject("p1", "a1|t1", Nums({1, 2}), cache), Nums({1, 2}));
  EXPECT_EQ(StoreIfAbsentWithProject("p1", "a1|t1", Nums({5}), cache), Nums({1, 2}));
  EXPECT_EQ(LoadWithProject("p1", "a1|t1", cache), Nums({1, 2}));
}

TEST(TagValCacheTest, ClearDropsEveryWindowOfEveryProject) {
  TagValCache cache;
  StoreWithProjectInterface("p1", "a1|t1", Nums({1, 2, 3}), cache);
  StoreWithProjectInterface("p1", "a2|t1", Nums({4}), cache);
  StoreWithProjectInterface("p2", "a1|t1", Nums({5}), cache);
  EXPECT_EQ(cache.Clear(), 3u);
  EXPECT_EQ(cache.WindowCount(), 0u);
  EXPECT_FALSE(LoadWithProject("p1", "a1|t1", cache).has_value());
  // Updates find nothing to update; stores work as before.
  EXPECT_FALSE(UpdateWithProject("p2", "a1|t1", AppendNext, cache));
  StoreWithProjectInterface("p2", "a1|t1", Nums({6}), cache);
  EXPECT_EQ(LoadWithProject("p2", "a1|t1", cache), Nums({6}));
  EXPECT_EQ(cache.Clear(), 1u);
  EXPECT_EQ(cache.Clear(), 0u);
}

TEST(TagValCacheTest, GlobalCacheIsOneInstance) { EXPECT_EQ(&GlobalTagValCache(), &GlobalTagValCache()); }

// Values come back with the kind they were stored with (an integer stays an integer, a double
// a double, -0.0 keeps its sign), whether the window holds plain doubles or other kinds, and
// as a window changes between the two through appends.
TEST(TagValCacheTest, WindowsKeepEveryValueKindExactly) {
  struct Case {
    const char* name;
    Window start;
    std::vector<Value> appends;
    Window want;
  };
  const Case cases[] = {
      {"doubles", Nums({1.5, -0.0, 3}), {}, Nums({1.5, -0.0, 3})},
      {"integers", Window{Value(1), Value(2u), Value(-3)}, {}, Window{Value(1), Value(2u), Value(-3)}},
      {"an integer appended to doubles", Nums({1, 2, 3}), {Value(4)}, Window{Value(2.0), Value(3.0), Value(4)}},
      {"doubles push out the last other kind",
       Window{Value("x"), Value(1.0)},
       {Value(2.0), Value(3.0)},
       Nums({1, 2, 3})},
      {"a string among doubles", Nums({1, 2}), {Value("on")}, Window{Value(1.0), Value(2.0), Value("on")}},
      {"large and tiny doubles", Nums({1e308, 5e-324, -1.0 / 3}), {}, Nums({1e308, 5e-324, -1.0 / 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagValCache cache;
    StoreWithProjectInterface("p1", "a1|t1", c.start, cache);
    for (const Value& v : c.appends) EXPECT_TRUE(AppendWithProject("p1", "a1|t1", v, 3, cache));
    std::optional<Window> got = LoadWithProject("p1", "a1|t1", cache);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      SCOPED_TRACE(i);
      // Value's == treats 2 and 2.0 as equal: compare the kind and the written form too.
      EXPECT_EQ((*got)[i].type(), c.want[i].type());
      EXPECT_EQ((*got)[i].dump(), c.want[i].dump());
      if (c.want[i].is_number_float()) {
        EXPECT_EQ(std::signbit((*got)[i].get<double>()), std::signbit(c.want[i].get<double>()));
      }
    }
  }
}

// ---- the ceiling ----

// Keys of one asset share a shard, so the CLOCK's order is the whole store's.
std::string OneAssetKey(int i) { return fmt::format("asset|tag{}", i); }
// Keys spread over many assets (and so over every shard).
std::string SpreadKey(int i) { return fmt::format("asset{}|tag{}", i / 3, i % 3); }

TEST(TagValCacheCeilingTest, ZeroMeansNoCeiling) {
  TagValCache cache(0);
  for (int i = 0; i < 3000; ++i) StoreWithProjectInterface("p", SpreadKey(i), Nums({1}), cache);
  EXPECT_EQ(cache.WindowCount(), 3000u);
  EXPECT_EQ(cache.Evictions(), 0u);
}

// Windows read since the hand last passed survive a pass of inserts; unread ones go first,
// oldest first.
TEST(TagValCacheCeilingTest, LeastRecentlyReadGoFirst) {
  constexpr int kMax = 100;
  TagValCache cache(kMax);
  for (int i = 0; i < kMax; ++i) StoreIfAbsentWithProject("p", OneAssetKey(i), Nums({double(i)}), cache);
  ASSERT_EQ(cache.Evictions(), 0u);
  // Read every fourth window; StoreIfAbsent finding a window counts as a read too.
  for (int i = 0; i < kMax; i += 4) {
    if (i % 8 == 0) {
      ASSERT_TRUE(LoadWithProject("p", OneAssetKey(i), cache).has_value());
    } else {
      EXPECT_EQ(StoreIfAbsentWithProject("p", OneAssetKey(i), Nums({-1}), cache), Nums({double(i)}));
    }
  }
  // As many new windows as there are unread ones: every unread original goes, every read
  // one stays.
  constexpr int kNew = kMax * 3 / 4;
  for (int i = kMax; i < kMax + kNew; ++i) StoreIfAbsentWithProject("p", OneAssetKey(i), Nums({double(i)}), cache);
  EXPECT_EQ(cache.WindowCount(), static_cast<std::size_t>(kMax));
  EXPECT_EQ(cache.Evictions(), static_cast<std::uint64_t>(kNew));
  for (int i = 0; i < kMax; ++i) {
    EXPECT_EQ(LoadWithProject("p", OneAssetKey(i), cache).has_value(), i % 4 == 0) << i;
  }
  for (int i = kMax; i < kMax + kNew; ++i) {
    EXPECT_EQ(LoadWithProject("p", OneAssetKey(i), cache), Nums({double(i)})) << i;
  }
  // An evicted window is simply absent: a live value for it is skipped, a store brings it back.
  EXPECT_FALSE(AppendWithProject("p", OneAssetKey(1), Value(5.0), 3, cache));
  EXPECT_EQ(StoreIfAbsentWithProject("p", OneAssetKey(1), Nums({7}), cache), Nums({7}));
  EXPECT_EQ(cache.WindowCount(), static_cast<std::size_t>(kMax));
}

// Live appends and replacing stores do not count as reads: a window only written to goes
// before one that a job read.
TEST(TagValCacheCeilingTest, WritesDoNotKeepAWindow) {
  TagValCache cache(2);
  StoreWithProjectInterface("p", OneAssetKey(0), Nums({0}), cache);
  StoreWithProjectInterface("p", OneAssetKey(1), Nums({1}), cache);
  ASSERT_TRUE(LoadWithProject("p", OneAssetKey(1), cache).has_value());
  EXPECT_TRUE(AppendWithProject("p", OneAssetKey(0), Value(5.0), 3, cache));
  StoreWithProjectInterface("p", OneAssetKey(0), Nums({6}), cache);  // a replacement, not a new window
  EXPECT_EQ(cache.Evictions(), 0u);
  StoreWithProjectInterface("p", OneAssetKey(2), Nums({2}), cache);
  EXPECT_EQ(cache.Evictions(), 1u);
  EXPECT_FALSE(LoadWithProject("p", OneAssetKey(0), cache).has_value());
  EXPECT_EQ(LoadWithProject("p", OneAssetKey(1), cache), Nums({1}));
  EXPECT_EQ(LoadWithProject("p", OneAssetKey(2), cache), Nums({2}));
}

// Over many shards and projects, one inserting task keeps the store exactly at the ceiling;
// every window held has its own values.
TEST(TagValCacheCeilingTest, CountStaysAtTheCeilingOverShardsAndProjects) {
  constexpr int kMax = 500;
  constexpr int kStores = 5000;
  TagValCache cache(kMax);
  for (int i = 0; i < kStores; ++i) {
    StoreIfAbsentWithProject(i % 2 ? "p1" : "p2", SpreadKey(i), Nums({double(i), 0.5}), cache);
    if (i % 97 == 0) ASSERT_EQ(cache.WindowCount(), static_cast<std::size_t>(std::min(i + 1, kMax))) << i;
  }
  EXPECT_EQ(cache.WindowCount(), static_cast<std::size_t>(kMax));
  EXPECT_EQ(cache.Evictions(), static_cast<std::uint64_t>(kStores - kMax));
  int held = 0;
  for (int i = 0; i < kStores; ++i) {
    if (auto w = LoadWithProject(i % 2 ? "p1" : "p2", SpreadKey(i), cache)) {
      EXPECT_EQ(*w, Nums({double(i), 0.5})) << i;
      ++held;
    }
  }
  EXPECT_EQ(held, kMax);
  // Clear drops everything and is not counted as eviction; the ceiling holds again afterwards.
  EXPECT_EQ(cache.Clear(), static_cast<std::size_t>(kMax));
  EXPECT_EQ(cache.WindowCount(), 0u);
  EXPECT_EQ(cache.Evictions(), static_cast<std::uint64_t>(kStores - kMax));
  for (int i = 0; i < kMax + 10; ++i) StoreWithProjectInterface("p1", SpreadKey(i), Nums({1}), cache);
  EXPECT_EQ(cache.WindowCount(), static_cast<std::size_t>(kMax));
  EXPECT_EQ(cache.Evictions(), static_cast<std::uint64_t>(kStores - kMax + 10));
}

// A small project's new windows are not evicted by its own next inserts while a large
// project holds nearly all of the ceiling: the large one gives them room.
TEST(TagValCacheCeilingTest, SmallProjectIsNotStarvedByALargeOne) {
  constexpr int kMax = 4000;
  TagValCache cache(kMax);
  for (int i = 0; i < kMax; ++i) StoreWithProjectInterface("large", SpreadKey(i), Nums({1}), cache);
  for (int i = 0; i < 50; ++i) StoreIfAbsentWithProject("small", SpreadKey(i), Nums({double(i)}), cache);
  EXPECT_EQ(cache.WindowCount(), static_cast<std::size_t>(kMax));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(LoadWithProject("small", SpreadKey(i), cache), Nums({double(i)})) << i;
}

// Many tasks storing the first windows of one new project at once: every window lands
// in the one project map.
TEST(TagValCacheConcurrencyTest, FirstStoresOfANewProjectAllLand) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  TagValCache cache;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        StoreWithProjectInterface("new", fmt::format("a{}|t{}", t, i), Nums({static_cast<double>(t)}), cache);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.ProjectCount(), 1u);
  EXPECT_EQ(cache.WindowCount(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(LoadWithProject("new", fmt::format("a{}|t{}", t, kPerThread - 1), cache), Nums({static_cast<double>(t)}));
  }
}

// Appends to one window from many threads at once: none is lost (the window keeps every
// value when it may hold them all) and each thread's values stay in its own order.
TEST(TagValCacheConcurrencyTest, ConcurrentAppendsLoseNoValue) {
  constexpr int kWriters = 8;
  constexpr int kAppendsPerWriter = 500;
  TagValCache cache;
  StoreWithProjectInterface("p", "a|t", {}, cache);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kAppendsPerWriter; ++i) {
        AppendWithProject("p", "a|t", Value(t * 10000 + i), kWriters * kAppendsPerWriter, cache);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  const Window w = *LoadWithProject("p", "a|t", cache);
  ASSERT_EQ(w.size(), static_cast<std::size_t>(kWriters * kAppendsPerWriter));
  std::vector<int> next(kWriters, 0);
  for (const Value& v : w) {
    const int n = v.get<int>();
    ASSERT_EQ(n % 10000, next[n / 10000]) << "writer " << n / 10000;
    ++next[n / 10000];
  }
}

// Updates of one window, and of many windows, from many threads at once, with readers
// alongside: no update is lost and no reader sees a torn window.
TEST(TagValCacheConcurrencyTest, ConcurrentUpdatesLoseNoValue) {
  struct Case {
    const char* name;
    int windows;
  };
  for (const Case& c : {Case{"one window", 1}, Case{"many windows", 97}}) {
    SCOPED_TRACE(c.name);
    constexpr int kWriters = 8;
    constexpr int kUpdatesPerWriter = 2000;
    TagValCache cache;
    for (int w = 0; w < c.windows; ++w) StoreWithProjectInterface("p", fmt::format("a|t{}", w), {}, cache);

    std::atomic<bool> go{false};
    std::atomic<bool> writers_done{false};
    std::atomic<int> anomalies{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kUpdatesPerWriter; ++i) {
          int w = (t * 31 + i * 7) % c.windows;
          // The yield widens the gap between reading and storing a window, where an
          // update that is not atomic would let another writer in.
          auto slow_append = [](WindowView current) {
            std::this_thread::yield();
            return AppendNext(current);
          };
          if (!UpdateWithProject("p", fmt::format("a|t{}", w), slow_append, cache)) anomalies++;
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&, r] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; !writers_done.load(); ++i) {
          std::this_thread::yield();  // leaves the writers room: readers take precedence
          std::optional<Window> got = LoadWithProject("p", fmt::format("a|t{}", (i + r) % c.windows), cache);
          if (!got || got->size() > 3) {
            anomalies++;
            continue;
          }
          for (std::size_t k = 1; k < got->size(); ++k) {
            if ((*got)[k].get<double>() != (*got)[k - 1].get<double>() + 1) anomalies++;
          }
        }
      });
    }
    go = true;
    for (int t = 0; t < kWriters; ++t) threads[t].join();
    writers_done = true;
    for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(anomalies.load(), 0);
    // Each writer's window choice is deterministic, so the expected count per window is too.
    std::vector<int> expected(c.windows, 0);
    for (int t = 0; t < kWriters; ++t) {
      for (int i = 0; i < kUpdatesPerWriter; ++i) expected[(t * 31 + i * 7) % c.windows]++;
    }
    long total = 0;
    for (int w = 0; w < c.windows; ++w) {
      std::optional<Window> got = LoadWithProject("p", fmt::format("a|t{}", w), cache);
      ASSERT_TRUE(got.has_value());
      double n = expected[w];
      ASSERT_EQ(*got, n >= 3   ? Nums({n - 2, n - 1, n})
                      : n == 2 ? Nums({1, 2})
                      : n == 1 ? Nums({1})
                               : Nums({}))
          << "window " << w;
      total += static_cast<long>(got->empty() ? 0 : got->back().get<double>());
    }
    EXPECT_EQ(total, kWriters * kUpdatesPerWriter);
  }
}

}  // namespace
}  // namespace morvath::app::config

namespace morvath::app::config {
namespace {

// Live appends to windows that stay lose nothing while other tasks insert new windows past
// the ceiling and evict; the count stays within the allowance (one window per concurrently
// inserting shard) and every eviction is counted.
TEST(TagValCacheConcurrencyTest, EvictionLosesNoUpdateOfAWindowThatStays) {
  constexpr int kMax = 2048;
  constexpr int kInserters = 2;
  constexpr int kInsertsPerThread = 3000;
  constexpr int kAppends = 3000;
  TagValCache cache(kMax);
  // "hot": eight windows of one asset, in a shard of their own project; "cold": the rest of
  // the ceiling, spread so that each of its shards holds well over half the average and
  // evicts its own windows for its own inserts. Writers append to hot and cold windows.
  std::vector<std::pair<std::string, std::string>> written;
  for (int t = 0; t < 8; ++t) written.emplace_back("hot", fmt::format("h|t{}", t));
  for (int t = 0; t < 8; ++t) written.emplace_back("cold", SpreadKey(t));
  for (const auto& [project, key] : written) StoreWithProjectInterface(project, key, {}, cache);
  for (int i = 8; i < kMax - 8; ++i) StoreWithProjectInterface("cold", SpreadKey(i), Nums({1}), cache);
  ASSERT_EQ(cache.WindowCount(), static_cast<std::size_t>(kMax));

  std::atomic<bool> go{false};
  std::atomic<int> over_allowance{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < written.size(); ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      const auto& [project, key] = written[w];
      for (int i = 1; i <= kAppends; ++i) {
        AppendWithProject(project, key, Value(double(i)), 3, cache);
        LoadWithProject(project, key, cache);
      }
    });
  }
  for (int t = 0; t < kInserters; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kInsertsPerThread; ++i) {
        StoreIfAbsentWithProject("cold", fmt::format("new{}-{}|t", t, i), Nums({2}), cache);
        if (i % 100 == 0 && cache.WindowCount() > static_cast<std::size_t>(kMax + 64)) over_allowance.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();

  EXPECT_EQ(over_allowance.load(), 0);
  const std::size_t count = cache.WindowCount();
  EXPECT_GE(count, static_cast<std::size_t>(kMax));
  EXPECT_LE(count, static_cast<std::size_t>(kMax + kInserters));
  EXPECT_EQ(cache.Evictions(), static_cast<std::uint64_t>(kMax + kInserters * kInsertsPerThread) - count);
  int stayed = 0;
  for (const auto& [project, key] : written) {
    std::optional<Window> w = LoadWithProject(project, key, cache);
    if (project == "hot") {
      ASSERT_TRUE(w.has_value()) << key;
    }
    if (!w) continue;  // an evicted cold window: nothing to check
    ++stayed;
    EXPECT_EQ(*w, Nums({kAppends - 2, kAppends - 1, kAppends})) << project << " " << key;
  }
  EXPECT_GE(stayed, 8);
}

}  // namespace
}  // namespace morvath::app::config
