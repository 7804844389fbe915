#include "internal/app/config/tag_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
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
