// The time and number helpers of the history lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace morvath {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets the process's time zone for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

sys_seconds Utc(year_month_day day, seconds time_of_day = 0s) { return sys_days(day) + time_of_day; }

TEST(Timex, DayStartSevenDaysAgoIsLocalMidnight) {
  struct Case {
    const char* zone;
    sys_seconds now;
    sys_seconds want;
  };
  const Case cases[] = {
      // 15 March 10:30 local -> 8 March 00:00 local.
      {"Asia/Shanghai", Utc(2021y / 3 / 15, 2h + 30min), Utc(2021y / 3 / 7, 16h)},
      // Year end.
      {"Asia/Shanghai", Utc(2021y / 1 / 3, 1h), Utc(2020y / 12 / 26, 16h)},
      // The local date (6 March, 04:00) counts, not the UTC date (5 March).
      {"Asia/Shanghai", Utc(2021y / 3 / 5, 20h), Utc(2021y / 2 / 26, 16h)},
      // Across the start of daylight saving time: midnight before it is at UTC-5.
      {"America/New_York", Utc(2021y / 3 / 15, 14h), Utc(2021y / 3 / 8, 5h)},
      // Leap year month end.
      {"UTC", Utc(2024y / 3 / 6, 12h), Utc(2024y / 2 / 28)},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    auto got = timex::DayStartDaysAgo(c.now, 7);
    ASSERT_TRUE(got);
    EXPECT_EQ(time_point_cast<seconds>(*got), c.want) << c.zone << " " << c.now.time_since_epoch().count();
  }
}

TEST(Timex, UnitsOfTheBound) {
  auto t = system_clock::time_point(Utc(2021y / 3 / 8));
  EXPECT_EQ(timex::UnixMilli(t), 1615161600000);
  EXPECT_EQ(timex::UnixNano(t), 1615161600000000000);
}

TEST(Timex, RowTimeTextsAreReadAsLocalTime) {
  ZoneGuard zone("Asia/Shanghai");
  struct Case {
    const char* text;
    sys_time<milliseconds> want;  // the text read in UTC+8, its Z or offset ignored
  };
  const auto base = Utc(2021y / 3 / 7, 17h + 2min + 3s);  // 2021-03-08T01:02:03 at UTC+8
  const Case cases[] = {
      {"2021-03-08T01:02:03Z", base},
      {"2021-03-08T01:02:03.1Z", base + 100ms},
      {"2021-03-08T01:02:03.12Z", base + 120ms},
      {"2021-03-08T01:02:03.123Z", base + 123ms},
      {"2021-03-08T01:02:03", base},
      {"2021-03-08T01:02:03+08:00", base},
      {"2021-03-08T01:02:03-05:00", base},
      {"2021-03-08T01:02:03.5+00:00", base + 500ms},
      {"2021-03-08T01:02:03.123+08:00", base + 123ms},
      {"2024-02-29T00:00:00", Utc(2024y / 2 / 28, 16h)},
  };
  for (const auto& c : cases) {
    auto got = timex::ParseRowTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(time_point_cast<milliseconds>(*got), c.want) << c.text;
  }
}

TEST(Timex, UnreadableRowTimesFail) {
  for (const char* text : {
           "2021-03-08",                   // date only
           "2021-03-08 01:02:03",          // blank instead of T
           "2021-03-08T01:02:03.1234Z",    // four fraction digits
           "2021-03-08T01:02:03+0800",     // 24 characters without Z
           "2021-03-08T01:02:03.x+08:00",  // fraction not a number
           "2021-03-08T01:02:03Zab",       // 22 characters, no fraction point
           "2021-02-29T00:00:00",          // not a leap year
           "2021-13-01T00:00:00",          // month
           "2021-04-31T00:00:00",          // day
           "2021-03-08T24:00:00",          // hour
           "2021-03-08T01:60:00",          // minute
           "2021-03-08T01:02:60",          // second
           "",                             // empty
       }) {
    auto got = timex::ParseRowTime(text);
    EXPECT_FALSE(got) << text;
    if (!got) {
      EXPECT_NE(got.error().Text().find("parsing time"), std::string::npos) << got.error().Text();
    }
  }
}

TEST(Numberx, GetFloatNumber) {
  struct Case {
    Value value;
    std::optional<double> want;
    const char* error;
  };
  const Case cases[] = {
      {Value(1.5), 1.5, ""},
      {Value(2.0), 2.0, ""},
      {Value(static_cast<int64_t>(-3)), -3.0, ""},
      {Value(static_cast<int32_t>(7)), 7.0, ""},
      {Value(nullptr), std::nullopt, "该字段值为空"},
      {Value(static_cast<uint64_t>(3)), std::nullopt, "该字段不是数字"},
      {Value("1.5"), std::nullopt, "该字段不是数字"},
      {Value(true), std::nullopt, "该字段不是数字"},
      {Value::array({1}), std::nullopt, "该字段不是数字"},
      {Value::object(), std::nullopt, "该字段不是数字"},
  };
  for (const auto& c : cases) {
    auto got = numberx::GetFloatNumber(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << c.value.dump();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.value.dump();
      EXPECT_EQ(got.error().Text(), c.error) << c.value.dump();
    }
  }
}

}  // namespace
}  // namespace morvath
