// Component assembly: order of construction, release order on a stop, and exactly the
// components built so far released when one cannot be built.
#include "internal/app/injector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/config/tag_cache.h"

namespace morvath::app {
namespace {

// Stands in for the four backends and logs each build and release in order, so a test can compare
// the whole sequence at once. The lambdas it hands out capture `this`, so a Recorder must outlive
// the assembly built from it and that assembly's release.
struct Recorder {
  std::vector<std::string> events;

  template <class T>
  std::function<Result<Built<std::shared_ptr<T>>>()> Provider(std::string name, bool fail = false) {
    return [this, name, fail]() -> Result<Built<std::shared_ptr<T>>> {
      // Logged before the failure check, so a failing component leaves a "build" entry but, having
      // returned no release function, never a "release" one.
      events.push_back("build " + name);
      if (fail) return Fail(name + " is down");
      // The component pointer is null: no server is contacted, and the assembled objects can be
      // inspected but not run against a backend.
      return Built<std::shared_ptr<T>>{nullptr, [this, name] { events.push_back("release " + name); }};
    };
  }

  // `failing` picks by name the one provider that returns an error; a name matching none lets all
  // four succeed.
  Providers Make(const std::string& failing = "") {
    return Providers{.mongo = Provider<mongodb::Client>("mongo", failing == "mongo"),
                     .redis = Provider<redisdb::Client>("redis", failing == "redis"),
                     .zeebe = Provider<zeebe::Client>("zeebe", failing == "zeebe"),
                     .mq = Provider<mq::MQ>("mq", failing == "mq")};
  }
};

TEST(BuildInjector, ReleasesInReverseOrderOnce) {
  Recorder r;
  auto built = BuildInjectorWith(r.Make());
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_NE(built->component.PreDataBll, nullptr);
  // The service is given the process's window store and the shared lookup pool.
  const bll::PreDataOptions& given = built->component.PreDataBll->Options();
  EXPECT_NE(given.api_client, nullptr);
  EXPECT_EQ(given.windows.get(), &config::GlobalTagValCache());
  ASSERT_NE(built->component.Lookups, nullptr);
  EXPECT_EQ(given.lookups, built->component.Lookups);
  EXPECT_EQ(built->component.Lookups->Size(), 16u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"build mongo", "build redis", "build zeebe", "build mq"}));
  // Drops the build entries so that the last comparison sees releases only. It is exact, so a
  // second release() that ran anything again would fail it.
  r.events.clear();
  built->release();
  built->release();
  EXPECT_EQ(r.events, (std::vector<std::string>{"release mq", "release zeebe", "release redis", "release mongo"}));
}

// The assembly hands windows.max to the process's window store; a negative value means none.
TEST(BuildInjector, PassesTheWindowCeilingToTheStore) {
  const int64_t saved = config::C.Windows.Max;
  // Converting -5 straight to size_t would give a huge ceiling, hence the case that expects 0.
  for (const auto& [setting, want] : {std::pair<int64_t, std::size_t>{1000, 1000}, {0, 0}, {-5, 0}}) {
    config::C.Windows.Max = setting;
    Recorder r;
    auto built = BuildInjectorWith(r.Make());
    ASSERT_TRUE(built) << built.error().Text();
    EXPECT_EQ(config::GlobalTagValCache().MaxWindows(), want) << setting;
    built->release();
  }
  config::C.Windows.Max = saved;
  // Restoring the setting alone does not reach the store, which still holds the 0 from the -5
  // round, so the ceiling is set here with the same clamp.
  config::GlobalTagValCache().SetMaxWindows(static_cast<std::size_t>(std::max<int64_t>(0, saved)));
}

TEST(BuildInjector, FailureReleasesExactlyWhatWasBuilt) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"mongo", {"build mongo"}},
      {"redis", {"build mongo", "build redis", "release mongo"}},
      {"zeebe", {"build mongo", "build redis", "build zeebe", "release redis", "release mongo"}},
      {"mq",
       {"build mongo", "build redis", "build zeebe", "build mq", "release zeebe", "release redis", "release mongo"}},
  };
  for (const auto& [failing, want] : cases) {
    Recorder r;
    auto built = BuildInjectorWith(r.Make(failing));
    ASSERT_FALSE(built) << failing;
    EXPECT_EQ(built.error().Text(), failing + " is down");  // the constructor's error, unchanged
    // On failure there is no assembly to call release() on, so these releases must already have
    // run inside BuildInjectorWith. With "zeebe" failing, mq is never built, then redis and mongo
    // are released.
    EXPECT_EQ(r.events, want) << failing;
  }
}

}  // namespace
}  // namespace morvath::app
