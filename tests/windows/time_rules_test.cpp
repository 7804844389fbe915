// The time rules of fleet windows: live message times, the stale warning, history row times.
#include "internal/app/windows/time_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/case_name.h"

namespace morvath::app::windows {
namespace {

using ::testing::HasSubstr;

// These tables check how time values become Unix milliseconds and when a live time counts as
// stale. ParseTimeUnit turns a setting into an optional unit, and LiveTimeMillis then uses that
// unit or, without one, chooses by the size of the number. FarBehind compares a time with a given
// clock, and RowTimeMillis reads a history cell that holds text or a number. The two limits here
// feed the saturation and overflow cases. RowTimeTest changes the time zone of the whole process,
// so its SetUp and TearDown must stay a matching pair.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(TimeUnitSetting, NamesTheFourUnitsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<TimeUnit> unit;
  };
  // Empty text is a success that holds no unit, which differs from a failed parse, so the result
  // is checked before the optional inside it. The "MS" row shows that an upper-case spelling is
  // accepted too.
  for (const Case& c : {Case{"", std::nullopt}, Case{"s", TimeUnit::kSeconds}, Case{"ms", TimeUnit::kMillis},
                        Case{"us", TimeUnit::kMicros}, Case{"ns", TimeUnit::kNanos}, Case{"MS", TimeUnit::kMillis}}) {
    auto got = ParseTimeUnit(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.unit) << c.text;
  }
  // Near misses must fail instead of being trimmed or cut to a known prefix: " ms" keeps its
  // leading space and "1ms" its digit. The error has to quote the text unchanged.
  for (const std::string bad : {"sec", "m", "1ms", " ms", "µs"}) {
    auto got = ParseTimeUnit(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(),
              "windows.timeunit: unknown unit \"" + bad + "\" (use s, ms, us or ns, or leave it out)");
  }
}

// An empty unit asks for the choice by magnitude, and an empty ms expects "no time" as the answer.
struct LiveCase {
  const char* name;
  int64_t time;
  std::optional<TimeUnit> unit;
  std::optional<int64_t> ms;
};
// GoogleTest picks this up by argument-dependent lookup, so a failing case shows its name instead
// of the raw bytes of the struct.
void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class LiveTimeTest : public ::testing::TestWithParam<LiveCase> {};

// Both sides are optionals, so a returned 0 does not pass for an expected "no time".
TEST_P(LiveTimeTest, ReadsMilliseconds) { EXPECT_EQ(LiveTimeMillis(GetParam().time, GetParam().unit), GetParam().ms); }

// Each bound belongs to the finer unit: kSecondsBelow - 1 is still seconds and is multiplied by
// 1000, while kSecondsBelow itself is already milliseconds. Flooring differs from C++ division
// below zero: -1'000'001 ns is -1.000001 ms, which gives -2 where plain division would give -1.
// The saturation rows matter because kMax * 1000 does not fit in int64_t.
INSTANTIATE_TEST_SUITE_P(Table, LiveTimeTest,
                         ::testing::Values(
                             // 0 is "no time" in every unit.
                             LiveCase{"zero_by_magnitude", 0, std::nullopt, std::nullopt},
                             LiveCase{"zero_in_ms", 0, TimeUnit::kMillis, std::nullopt},
                             // By magnitude: 2023-11-14T22:13:20.123Z in each unit.
                             LiveCase{"seconds", 1'700'000'000, std::nullopt, 1'700'000'000'000},
                             LiveCase{"millis", 1'700'000'000'123, std::nullopt, 1'700'000'000'123},
                             LiveCase{"micros", 1'700'000'000'123'456, std::nullopt, 1'700'000'000'123},
                             LiveCase{"nanos", 1'700'000'000'123'456'789, std::nullopt, 1'700'000'000'123},
                             // The bounds.
                             LiveCase{"last_seconds", kSecondsBelow - 1, std::nullopt, (kSecondsBelow - 1) * 1000},
                             LiveCase{"first_millis", kSecondsBelow, std::nullopt, kSecondsBelow},
                             LiveCase{"last_millis", kMillisBelow - 1, std::nullopt, kMillisBelow - 1},
                             LiveCase{"first_micros", kMillisBelow, std::nullopt, kMillisBelow / 1000},
                             LiveCase{"last_micros", kMicrosBelow - 1, std::nullopt, (kMicrosBelow - 1) / 1000},
                             LiveCase{"first_nanos", kMicrosBelow, std::nullopt, kMicrosBelow / 1'000'000},
                             LiveCase{"negative_seconds", -5, std::nullopt, -5000},
                             // A named unit wins over the magnitude.
                             LiveCase{"small_in_ns", 1'700'000'000'123, TimeUnit::kNanos, 1'700'000},
                             LiveCase{"small_in_ms", 5, TimeUnit::kMillis, 5},
                             LiveCase{"large_in_s", 1'700'000'000'123, TimeUnit::kSeconds, 1'700'000'000'123'000},
                             // Finer units are floored, also below zero.
                             LiveCase{"negative_micro_floors", -1, TimeUnit::kMicros, -1},
                             LiveCase{"negative_nano_floors", -1'000'001, TimeUnit::kNanos, -2},
                             // Seconds past the range of milliseconds saturate.
                             LiveCase{"seconds_saturate_high", kMax, TimeUnit::kSeconds, kMax},
                             LiveCase{"seconds_saturate_low", kMin, TimeUnit::kSeconds, kMin}),
                         [](const auto& info) { return std::string(info.param.name); });

// Any time between 1973-03-04 and the year 5000, sent in any unit, is read right without one.
TEST(LiveTime, EveryUnitIsRecognisedAcrossTheCenturies) {
  const int64_t day_ms = 86'400'000;
  // The samples run from 1973-03-04 to the start of the year 5000. The ranges do not overlap: the
  // latest sample sent in seconds is 95'617'584'000, still below the earliest one sent in
  // milliseconds, 100'086'400'000.
  for (int64_t ms : {int64_t{100'000'000'000} + day_ms, int64_t{946'684'800'000}, int64_t{1'700'000'000'000},
                     int64_t{4'102'444'800'000}, int64_t{95'617'584'000'000}}) {
    // A time sent in seconds cannot carry a fraction, so the expected value drops it. The present
    // samples are all whole seconds, which makes this equal to ms; a sample with a fraction would
    // still compare correctly.
    const int64_t whole_s = ms / 1000 * 1000;
    EXPECT_EQ(LiveTimeMillis(ms / 1000, std::nullopt), whole_s) << ms;
    EXPECT_EQ(LiveTimeMillis(ms, std::nullopt), ms) << ms;
    // 999 is the largest remainder below one millisecond, so rounding to nearest instead of
    // flooring would give ms + 1.
    EXPECT_EQ(LiveTimeMillis(ms * 1000 + 999, std::nullopt), ms) << ms;
    // Beyond 9'223'372'036'854 ms the product with 1'000'000 overflows int64_t, which is undefined
    // for signed numbers. Only the year 5000 sample is skipped, and the strict comparison leaves
    // room for the added 999'999.
    if (ms < kMax / 1'000'000) {
      EXPECT_EQ(LiveTimeMillis(ms * 1'000'000 + 999'999, std::nullopt), ms) << ms;
    }
  }
}

TEST(LiveTime, FarBehindIsMoreThanSevenDaysBeforeTheClock) {
  const int64_t now = 1'700'000'000'000;
  const int64_t week = 7 * 86'400'000;
  struct Case {
    int64_t time;
    bool behind;
  };
  // The limit is strict: a time exactly 604'800'000 ms old is not behind, one millisecond older
  // is. Times ahead of the clock do not count as behind, however far ahead they are. Here 0 is an
  // ordinary old time, not "no time".
  for (const Case& c : {Case{now - week - 1, true}, Case{now - week, false}, Case{now, false},
                        Case{now + week * 2, false}, Case{kMin, true}, Case{kMax, false}, Case{0, true}}) {
    EXPECT_EQ(FarBehind(c.time, now), c.behind) << c.time;
  }
  // These pairs sit at the ends of the range. kMax - kMin does not fit in int64_t, so a plain
  // difference of clock and time would overflow in the second one.
  EXPECT_FALSE(FarBehind(kMin, kMin + week));
  EXPECT_TRUE(FarBehind(kMin, kMax));
}

// Local time is set to a fixed UTC+8 zone (no daylight saving) for the zone-less forms.
class RowTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX zone texts count the hours to add to local time to reach UTC, so -8 means UTC+8.
    setenv("TZ", "XST-8", 1);
    // The C library has to read TZ again before its local time conversions are sure to use the new
    // zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset TZ must be restored as unset, since an empty TZ does not mean the same as none.
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set before the test; an empty string inside means it was set to nothing.
  std::optional<std::string> saved_;
};

// 2024-02-29T12:34:56Z
constexpr int64_t kInstant = 1'709'210'096'000;

TEST_F(RowTimeTest, TextsApplyTheirZone) {
  struct Case {
    std::string text;
    int64_t ms;
  };
  // The offset is subtracted to reach UTC: 20:34:56+08:00 and 07:04:56-05:30 are both 12:34:56Z,
  // and 00:04:56+11:30 on 1 March falls back to 29 February. Fraction digits count by place, so
  // ".07" is 70 ms, not 7.
  for (const Case& c : {
           Case{"2024-02-29T12:34:56Z", kInstant},
           Case{"2024-02-29T12:34:56.5Z", kInstant + 500},
           Case{"2024-02-29T12:34:56.07Z", kInstant + 70},
           Case{"2024-02-29T12:34:56.123Z", kInstant + 123},
           Case{"2024-02-29T12:34:56+00:00", kInstant},
           Case{"2024-02-29T20:34:56+08:00", kInstant},
           Case{"2024-02-29T07:04:56-05:30", kInstant},
           Case{"2024-03-01T00:04:56.250+11:30", kInstant + 250},
           Case{"2024-02-29T12:34:56.9-00:00", kInstant + 900},
           Case{"2024-02-29T20:34:56", kInstant},  // local: UTC+8
           Case{"1969-12-31T23:59:59Z", -1000},
       }) {
    auto got = RowTimeMillis(Value(c.text), false);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.ms) << c.text;
  }
}

TEST_F(RowTimeTest, MalformedTextsFail) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The layout quoted in each error follows the form the text seems to have, so a "Z" in the
  // middle already selects the "Z" layout. A fraction without a zone is refused as extra text,
  // although the same fraction before a zone is accepted.
  for (const Case& c : {
           Case{"2024-02-29T12:34:56+24:00",
                "parsing time \"2024-02-29T12:34:56+24:00\" as \"YYYY-MM-DDTHH:MM:SS+hh:mm\": zone offset \"+24:00\" "
                "out of range"},
           Case{"2024-02-29T12:34:56 08:00",
                "parsing time \"2024-02-29T12:34:56 08:00\" as \"YYYY-MM-DDTHH:MM:SS+hh:mm\": bad zone offset \" "
                "08:00\""},
           Case{"2024-02-29T12:34:56+0800x",
                "parsing time \"2024-02-29T12:34:56+0800x\" as \"YYYY-MM-DDTHH:MM:SS+hh:mm\": bad zone offset "
                "\"+0800x\""},
           Case{"2024-02-29Z12:34:56x",
                "parsing time \"2024-02-29Z12:34:56x\" as \"YYYY-MM-DDTHH:MM:SSZ\": expected \"Z\""},
           Case{"2023-02-29T12:34:56Z",
                "parsing time \"2023-02-29T12:34:56Z\" as \"YYYY-MM-DDTHH:MM:SSZ\": day out of range"},
           Case{"2024-02-29T12:34:56.x+08:00",
                "parsing time \"2024-02-29T12:34:56.x+08:00\" as \"YYYY-MM-DDTHH:MM:SS.fff+hh:mm\": fraction is not a "
                "number"},
           Case{"2024-02-29T12:34:56.5",
                "parsing time \"2024-02-29T12:34:56.5\" as \"YYYY-MM-DDTHH:MM:SS\": extra text \".5\""},
       }) {
    auto got = RowTimeMillis(Value(c.text), true);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(RowTime, NumbersCountInTheStoresUnit) {
  struct Case {
    const char* name;
    Value cell;
    bool taos;
    int64_t ms;
  };
  // With taos set a number counts milliseconds, otherwise nanoseconds. Unsigned cells and doubles
  // with a whole value are accepted as well, and -1 ns floors to -1 ms instead of becoming 0.
  for (const Case& c : {
           Case{"millis", Value(int64_t{1'700'000'000'123}), true, 1'700'000'000'123},
           Case{"nanos", Value(int64_t{1'700'000'000'123'456'789}), false, 1'700'000'000'123},
           Case{"unsigned_nanos", Value(uint64_t{1'700'000'000'123'456'789}), false, 1'700'000'000'123},
           Case{"whole_double_millis", Value(1.7e12), true, 1'700'000'000'000},
           Case{"negative_nanos_floor", Value(int64_t{-1}), false, -1},
       }) {
    auto got = RowTimeMillis(c.cell, c.taos);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.ms) << c.name;
  }
}

TEST(RowTime, OtherCellsFail) {
  // A boolean is not taken as 0 or 1, and 1.5 is not rounded. 1e300 and 2^63 are whole numbers but
  // lie outside int64_t; 2^63 is just one more than its maximum.
  for (const Value& cell :
       {Value(true), Value(nullptr), Value(1.5), Value(1e300), Value(uint64_t{1} << 63), Value::array({1})}) {
    auto got = RowTimeMillis(cell, true);
    ASSERT_FALSE(got) << cell.dump();
    EXPECT_THAT(got.error().Text(), HasSubstr("row time")) << cell.dump();
  }
}

}  // namespace
}  // namespace morvath::app::windows
